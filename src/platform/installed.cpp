#include "platform/installed.hpp"

#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace platform::installed {
namespace fs = std::filesystem;

namespace {

enum class Place { bin, helpers, loose };

struct Where {
    fs::path folder;
    Place place = Place::loose;
};

Where where() {
    Where w{program_directory(), Place::loose};
    if (w.folder.filename() == "bin")
        w.place = Place::bin;
    else if (w.folder.filename() == spotter_package_name && w.folder.parent_path().filename() == "libexec")
        w.place = Place::helpers;
    return w;
}

}  // namespace

fs::path prefix() {
    Where w = where();
    return w.place == Place::helpers ? w.folder.parent_path().parent_path() : w.folder.parent_path();
}

fs::path bin_folder() {
    Where w = where();
    return w.place == Place::helpers ? prefix() / "bin" : w.folder;
}

fs::path helper_folder() {
    Where w = where();
    return w.place == Place::bin ? prefix() / "libexec" / spotter_package_name : w.folder;
}

fs::path program(std::string_view name) { return bin_folder() / name; }

fs::path helper(std::string_view name) { return helper_folder() / name; }

fs::path data(std::string_view product, std::string_view name) { return prefix() / "share" / product / name; }

fs::path receiver_helper() { return helper("morlith-service"); }

}  // namespace platform::installed
