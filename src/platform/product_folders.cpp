/*
 * Derives the product paths by joining fixed names to base folders: per-user state, per-user
 * configuration, machine-wide data and installed data. File paths build on the folder functions,
 * so a change to a folder moves its files with it. The functions keep no state, and the
 * environment variables read directly here count only when they begin with '/'.
 */
#include "platform/product_folders.hpp"

#include <cstdlib>
#include <stdexcept>

#include "platform/folders.hpp"
#include "platform/installed.hpp"
#include "platform/system.hpp"

namespace platform {
namespace fs = std::filesystem;

namespace {

// PROGRAMDATA (absolute, 1 to 259 bytes) or /var/lib: the machine-wide data of both products,
// so that the spotter's folder and the web SDR's are siblings as they are on Windows.
fs::path machine_data() { return platform::os::known_folder("PROGRAMDATA", "/var/lib"); }

}  // namespace

fs::path spotter_state_folder() { return local_data_folder() / spotter_folder_name; }
fs::path spotter_config_folder() { return roaming_data_folder() / spotter_folder_name; }
fs::path spotter_system_config_folder() { return program_data_folder() / spotter_folder_name; }
fs::path spotter_machine_folder() { return machine_data() / spotter_folder_name; }
// An unset, empty or relative XDG_CACHE_HOME falls through to HOME: with HOME=/home/u the result
// is /home/u/.cache/Morlith. With neither usable it throws.
fs::path spotter_cache_folder() {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return fs::path(cache) / spotter_folder_name;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return fs::path(home) / ".cache" / spotter_folder_name;
    throw std::runtime_error("Cannot determine the XDG_CACHE_HOME folder");
}

// Asking for "." and then taking the parent drops only the dot: <prefix>/share/morlith/. becomes
// <prefix>/share/morlith.
fs::path spotter_data_folder() { return installed::data(spotter_package_name, ".").parent_path(); }

fs::path system_country_file() { return "/usr/share/hamradio-files/cty.dat"; }

fs::path decode_log() { return spotter_state_folder() / decode_log_name; }
fs::path control_socket_folder() { return spotter_state_folder() / control_socket_folder_name; }
fs::path remembered_receivers_file() { return spotter_config_folder() / remembered_receivers_name; }
fs::path discovery_report() { return spotter_state_folder() / "discovery.txt"; }
fs::path spotter_logs_folder() { return spotter_state_folder() / "logs"; }
fs::path usb_log_file() { return spotter_logs_folder() / "usb.log"; }
fs::path launcher_log_file() { return spotter_logs_folder() / "launcher.log"; }
// Below the machine-wide folder, unlike the logs above, which are in the user's state folder.
fs::path usb_service_log() { return spotter_machine_folder() / "logs" / "usb-service.txt"; }

fs::path web_sdr_data_folder() { return machine_data() / web_sdr_folder_name; }
fs::path web_sdr_logs_folder() { return web_sdr_data_folder() / "logs"; }

fs::path web_sdr_run_folder() {
    // The sockets must follow a redirected data folder: PROGRAMDATA=/tmp/t gives
    // /tmp/t/Vellix/run, otherwise the folder is /run/Vellix.
    const char* steered = std::getenv("PROGRAMDATA");
    if (steered && steered[0] == '/') return web_sdr_data_folder() / "run";
    return fs::path("/run") / web_sdr_folder_name;
}

fs::path web_sdr_user_folder() { return local_data_folder() / web_sdr_folder_name; }
fs::path web_sdr_config_folder() { return roaming_data_folder() / web_sdr_folder_name; }
fs::path web_sdr_page_folder() { return installed::data(web_sdr_package_name, "www"); }

fs::path web_sdr_settings_file() { return web_sdr_data_folder() / "vellix.json"; }
fs::path web_sdr_owner_file() { return web_sdr_data_folder() / "owner"; }
fs::path stay_on_air_marker() { return web_sdr_data_folder() / "stay-on-air"; }
fs::path web_sdr_service_log() { return web_sdr_logs_folder() / service_log_name; }
fs::path web_sdr_setup_log() { return web_sdr_logs_folder() / "setup.txt"; }
fs::path broker_log() { return web_sdr_user_folder() / broker_log_name; }

fs::path product_registry() {
    // An absolute value is taken whole as the registry path, with no product name added; a
    // relative one is ignored.
    const char* steered = std::getenv("VELLIX_PRODUCTS");
    if (steered && steered[0] == '/') return steered;
    return fs::path("/etc") / web_sdr_folder_name / "products";
}

}  // namespace platform
