// A library a seed-key library needs: its constructor appends a line to
// $BRISA_TEST_MARKER, so a test sees whether it was ever loaded.
#include <cstdio>
#include <cstdlib>

__attribute__((constructor)) static void markLoaded() {
    const char* marker = std::getenv("BRISA_TEST_MARKER");
    if (!marker) return;
    if (std::FILE* f = std::fopen(marker, "a")) {
        std::fputs("dependency loaded\n", f);
        std::fclose(f);
    }
}

extern "C" __attribute__((visibility("default"))) int fake_dep_value() { return 0x21; }
