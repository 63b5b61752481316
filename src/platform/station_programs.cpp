#include "platform/station_programs.hpp"

#include <unistd.h>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

bool runnable(const fs::path& file) {
    std::error_code ec;
    return fs::is_regular_file(file, ec) && ::access(file.c_str(), X_OK) == 0;
}

}  // namespace

fs::path receiver_helper() {
    const fs::path folder = program_directory();
    const fs::path installed = folder.parent_path() / "libexec" / spotter_package_name / "morlith-service";
    if (runnable(installed)) return installed;
    if (runnable(folder / "morlith-service")) return folder / "morlith-service";
    return installed;
}

fs::path engine_program() {
    const fs::path folder = program_directory();
    // Beside the program, or in <prefix>/bin for a helper in <prefix>/libexec/morlith.
    for (const fs::path& candidate : {folder / "morlith", folder.parent_path().parent_path() / "bin" / "morlith"})
        if (runnable(candidate)) return candidate;
    return folder / "morlith";
}

}  // namespace platform
