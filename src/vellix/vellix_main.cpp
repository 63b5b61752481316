// The web SDR's service program.
#include "platform/service.hpp"
#include "vellix/service/service.hpp"
#include "vellix/setup/setup.hpp"

int main(int argc, char** argv) { return platform::os::run(argc, argv, vellix::service, vellix::setup::setup_command); }
