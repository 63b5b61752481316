// vellix-settings: the station owner's window onto the Vellix service's settings.
#include "vellix/settings/program.hpp"

int main(int argc, char** argv) { return vellix::settings_program(argc, argv); }
