// morlith-gui: the desktop program, with its built-in self-tests.
#include <cstdio>
#include <exception>

#include "gui/selftest/switches.hpp"
#include "gui/shell/entry.hpp"

// Whatever escapes the program is said as its sentence, never as an abort.
int main(int argc, char** argv) {
    try {
        return gui_main(argc, argv, selftest::switches());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Launcher: %s\n", e.what());
        return 1;
    }
}
