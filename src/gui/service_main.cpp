// morlith-service: what a per-user receiver unit runs.
#include <filesystem>

#include "gui/support/user_service.hpp"
#include "platform/program.hpp"

int main(int argc, char** argv) {
    std::filesystem::path folder = platform::program_directory();
    return user_service::run_receiver(argc, argv, folder.empty() ? "morlith" : (folder / "morlith").string());
}
