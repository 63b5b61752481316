// morlith-service: what a per-user receiver unit runs.
#include "gui/support/user_service.hpp"
#include "platform/installed.hpp"

int main(int argc, char** argv) {
    return user_service::run_receiver(argc, argv, platform::installed::program("morlith").string());
}
