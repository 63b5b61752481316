#include "platform/places.hpp"

#include <cstdlib>

#include "platform/folders.hpp"
#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"

namespace vellix::os {
namespace fs = std::filesystem;

namespace {

fs::path run_folder() {
    const char* steered = std::getenv("PROGRAMDATA");
    if (steered && steered[0] == '/') return fs::path(program_data()) / "run";
    return "/run/Vellix";
}

}  // namespace

std::string text(const fs::path& path) { return path.string(); }

ServicePlaces service_places() {
    fs::path data = program_data();
    return ServicePlaces{text(data / "vellix.json"), text(platform::installed::data("vellix", "www")),
                         text(data / "owner"), text(run_folder() / "broker.sock"),
                         text(run_folder() / "settings.sock")};
}

BrokerPlaces broker_places() {
    fs::path local = platform::local_data_folder();
    fs::path roaming = platform::roaming_data_folder();
    fs::path base = local / "Vellix";
    return BrokerPlaces{text(base),      text(base / "control"), text(base / "audio"), text(local), text(roaming),
                        text(platform::installed::program("morlithw")), "/dev/null"};
}

std::string settings_socket() { return service_places().settings_socket; }

std::string opus_library() { return "libopus.so.0"; }

std::vector<RtlDongle> rtl_dongles() { return {}; }

}  // namespace vellix::os
