// morlith-gui: the desktop program.
#include "gui/shell/entry.hpp"

int main(int argc, char** argv) { return gui_main(argc, argv); }
