// A library that does something the moment it is loaded: its constructor
// appends a line to $BRISA_TEST_MARKER. It has no GenerateKeyEx on purpose.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void markLoaded() {
    const char* marker = std::getenv("BRISA_TEST_MARKER");
    if (!marker) return;
    if (std::FILE* f = std::fopen(marker, "a")) {
        std::fputs("loaded\n", f);
        std::fclose(f);
    }
}
