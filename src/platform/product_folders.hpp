#pragma once
// The one place that spells the station's product folders and the names of the files and
// sockets two programs share. Every program and every test takes them from here, so that
// no two can spell one folder apart: Linux names are case-sensitive, and a folder Windows
// spells two ways ("Morlith" and "morlith") would be two folders here.
//
// The per-user and machine-wide bases are those of folders.hpp and system.hpp: the
// Windows variables (LOCALAPPDATA, APPDATA, PROGRAMDATA) when they hold an absolute path,
// else the XDG folders, /etc and /var/lib. Each function below throws the base's own
// "Cannot determine the <VARIABLE> folder" when its base cannot be found; none creates
// anything.
#include <filesystem>

namespace platform {

// The product folder names, one spelling each.
inline constexpr const char spotter_folder_name[] = "Morlith";
inline constexpr const char web_sdr_folder_name[] = "Vellix";
// Names inside the spotter's folders that a reader with its own base joins itself.
inline constexpr const char decode_log_name[] = "ALL.TXT";
inline constexpr const char control_socket_folder_name[] = "audio-control";
inline constexpr const char remembered_receivers_name[] = "receivers.conf";
// In the configuration folder: the lock the desktop program's one window holds.
inline constexpr const char one_window_lock_name[] = "morlith-gui.lock";
// The installed data folders under <prefix>/share, as Debian names them: the package names.
inline constexpr const char spotter_package_name[] = "morlith";
inline constexpr const char web_sdr_package_name[] = "vellix";

// ---- The spotter: the engines and the desktop program ----

// The per-user state folder: logs, ALL.TXT, databases, control sockets, engine profiles.
std::filesystem::path spotter_state_folder();
// The per-user configuration folder: morlith.conf, the desktop program's session files.
std::filesystem::path spotter_config_folder();
// The machine-wide configuration folder (PROGRAMDATA, else /etc): the system morlith.conf.
std::filesystem::path spotter_system_config_folder();
// The machine-wide data folder (PROGRAMDATA, else /var/lib): the USB service's logs.
std::filesystem::path spotter_machine_folder();
// The per-user cache folder (XDG_CACHE_HOME, else ~/.cache): what can be made again.
std::filesystem::path spotter_cache_folder();
// The installed data (cty.dat, radios.conf, firmware): <prefix>/share/morlith of this copy
// (platform::installed).
std::filesystem::path spotter_data_folder();

// The country file Debian's hamradio-files package ships: what the engines and the
// statistics read while the state folder has no downloaded cty.dat.
std::filesystem::path system_country_file();

// The decode log the engines append to and the broker and the statistics read.
std::filesystem::path decode_log();
// Where the desktop program's engines keep their control sockets; the broker looks there.
std::filesystem::path control_socket_folder();
// The desktop program's receiver list (its remembered receivers); the broker reads models.
std::filesystem::path remembered_receivers_file();
// The report of the last receiver listing, written after each listing.
std::filesystem::path discovery_report();
// The per-user logs folder and the files in it.
std::filesystem::path spotter_logs_folder();
std::filesystem::path usb_log_file();
std::filesystem::path launcher_log_file();
// The USB service's log, where the spotter's service is installed to write it.
std::filesystem::path usb_service_log();

// ---- The web SDR: the service, the broker and the settings program ----

// The machine-wide data folder: settings, owner record, markers, logs.
std::filesystem::path web_sdr_data_folder();
std::filesystem::path web_sdr_logs_folder();
// The folder of the service's two sockets: /run/Vellix, or the data folder's "run" when
// PROGRAMDATA steers the data folder.
std::filesystem::path web_sdr_run_folder();
// The broker's own per-user folder (control and audio sockets, lock, log).
std::filesystem::path web_sdr_user_folder();
// The per-user configuration folder of the settings program (window and diagnostics
// state) and of the broker's legacy settings file.
std::filesystem::path web_sdr_config_folder();
// The installed listener page: <prefix>/share/vellix/www of this copy.
std::filesystem::path web_sdr_page_folder();

// Shared files of the web SDR.
std::filesystem::path web_sdr_settings_file();  // vellix.json
std::filesystem::path web_sdr_owner_file();     // the station owner record
std::filesystem::path stay_on_air_marker();     // present while the station stays on the air
std::filesystem::path web_sdr_service_log();    // the service's log when it runs as the service
std::filesystem::path web_sdr_setup_log();      // what the setup verbs wrote
std::filesystem::path broker_log();             // the broker's log when it has no terminal
// The copies of the service program the products installed (VELLIX_PRODUCTS steers it).
std::filesystem::path product_registry();

// The log file names the service and the broker give the log redirection.
inline constexpr const char service_log_name[] = "vellix.log";
inline constexpr const char broker_log_name[] = "broker.log";

}  // namespace platform
