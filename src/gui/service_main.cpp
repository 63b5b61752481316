// morlith-service: what a per-user receiver unit runs.
#include "gui/support/user_service.hpp"
#include "platform/station_programs.hpp"

int main(int argc, char** argv) { return user_service::run_receiver(argc, argv, platform::engine_program().string()); }
