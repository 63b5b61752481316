/*
 * Turns the product folder rules into plain strings for the service and its broker, computed
 * afresh on each call with nothing kept between calls.
 */
#include "platform/places.hpp"

#include "platform/folders.hpp"
#include "platform/installed.hpp"
#include "platform/product_folders.hpp"

namespace platform::os {
namespace fs = std::filesystem;

std::string text(const fs::path& path) { return path.string(); }

ServicePlaces service_places() {
    fs::path run = platform::web_sdr_run_folder();
    return ServicePlaces{text(platform::web_sdr_settings_file()), text(platform::web_sdr_page_folder()),
                         text(platform::web_sdr_owner_file()), text(run / "broker.sock"),
                         text(run / "settings.sock")};
}

BrokerPlaces broker_places() {
    fs::path base = platform::web_sdr_user_folder();
    return BrokerPlaces{text(base),
                        text(base / "control"),
                        text(base / "audio"),
                        text(platform::local_data_folder()),
                        text(platform::roaming_data_folder()),
                        text(platform::installed::program("morlithw")),
                        "/dev/null"};
}

// Builds every service place to return one, so it throws when any of those folders cannot be
// found, not just the run folder.
std::string settings_socket() { return service_places().settings_socket; }

// A bare name leaves the folder to the dynamic loader's search.
std::string opus_library() { return "libopus.so.0"; }

std::vector<RtlDongle> rtl_dongles() { return {}; }

}  // namespace platform::os
