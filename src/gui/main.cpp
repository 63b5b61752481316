// morlith-gui: the desktop program, with its built-in self-tests.
#include "gui/selftest/switches.hpp"
#include "gui/shell/entry.hpp"

int main(int argc, char** argv) { return gui_main(argc, argv, selftest::switches()); }
