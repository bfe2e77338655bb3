// Linked into every test program: suites must not write into the user's own
// files. The flash history is off unless a test names a file of its own
// (children inherit this; a test that passes BRISA_HISTORY wins).
#include <cstdlib>

namespace {

[[maybe_unused]] const bool historyOff = [] { return ::setenv("BRISA_HISTORY", "off", 0) == 0; }();

}  // namespace
