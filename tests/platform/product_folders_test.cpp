// The one place that spells the product folders: every folder and shared file as a user's
// system has it, and as the Windows variables steer it. Packages, units and the owner's
// own notes rely on these paths, so they are written out here, and only here.
#include "platform/product_folders.hpp"

#include <gtest/gtest.h>

#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// One row of the table. The function is kept as a pointer and called inside the test, so each path
// is worked out under the environment set at that moment and not when the table is built.
struct Case {
    const char* name;
    fs::path (*where)();
    const char* usual;    // HOME=/home/ham and nothing else set
    const char* steered;  // LOCALAPPDATA=/l, APPDATA=/r, PROGRAMDATA=/p
};

// A new folder function needs a row here with both of its paths. Two rows have the same path
// twice: the cache and the product registry follow none of the three Windows variables. The socket
// folder changes its shape as well as its root, from /run/Vellix to a run folder below /p/Vellix.
const Case cases[] = {
    {"spotter state", platform::spotter_state_folder, "/home/ham/.local/state/Morlith", "/l/Morlith"},
    {"spotter configuration", platform::spotter_config_folder, "/home/ham/.config/Morlith", "/r/Morlith"},
    {"spotter system configuration", platform::spotter_system_config_folder, "/etc/Morlith", "/p/Morlith"},
    {"spotter machine data", platform::spotter_machine_folder, "/var/lib/Morlith", "/p/Morlith"},
    {"spotter cache", platform::spotter_cache_folder, "/home/ham/.cache/Morlith", "/home/ham/.cache/Morlith"},
    {"decode log", platform::decode_log, "/home/ham/.local/state/Morlith/ALL.TXT", "/l/Morlith/ALL.TXT"},
    {"control sockets", platform::control_socket_folder, "/home/ham/.local/state/Morlith/audio-control",
     "/l/Morlith/audio-control"},
    {"remembered receivers", platform::remembered_receivers_file, "/home/ham/.config/Morlith/receivers.conf",
     "/r/Morlith/receivers.conf"},
    {"discovery report", platform::discovery_report, "/home/ham/.local/state/Morlith/discovery.txt",
     "/l/Morlith/discovery.txt"},
    {"spotter logs", platform::spotter_logs_folder, "/home/ham/.local/state/Morlith/logs", "/l/Morlith/logs"},
    {"USB log", platform::usb_log_file, "/home/ham/.local/state/Morlith/logs/usb.log", "/l/Morlith/logs/usb.log"},
    {"launcher log", platform::launcher_log_file, "/home/ham/.local/state/Morlith/logs/launcher.log",
     "/l/Morlith/logs/launcher.log"},
    {"USB service log", platform::usb_service_log, "/var/lib/Morlith/logs/usb-service.txt",
     "/p/Morlith/logs/usb-service.txt"},
    {"web SDR data", platform::web_sdr_data_folder, "/var/lib/Vellix", "/p/Vellix"},
    {"web SDR logs", platform::web_sdr_logs_folder, "/var/lib/Vellix/logs", "/p/Vellix/logs"},
    {"web SDR sockets", platform::web_sdr_run_folder, "/run/Vellix", "/p/Vellix/run"},
    {"broker's own folder", platform::web_sdr_user_folder, "/home/ham/.local/state/Vellix", "/l/Vellix"},
    {"settings program's folder", platform::web_sdr_config_folder, "/home/ham/.config/Vellix", "/r/Vellix"},
    {"service settings", platform::web_sdr_settings_file, "/var/lib/Vellix/vellix.json", "/p/Vellix/vellix.json"},
    {"owner record", platform::web_sdr_owner_file, "/var/lib/Vellix/owner", "/p/Vellix/owner"},
    {"stay-on-air marker", platform::stay_on_air_marker, "/var/lib/Vellix/stay-on-air", "/p/Vellix/stay-on-air"},
    {"service log", platform::web_sdr_service_log, "/var/lib/Vellix/logs/vellix.log", "/p/Vellix/logs/vellix.log"},
    {"setup log", platform::web_sdr_setup_log, "/var/lib/Vellix/logs/setup.txt", "/p/Vellix/logs/setup.txt"},
    {"broker log", platform::broker_log, "/home/ham/.local/state/Vellix/broker.log", "/l/Vellix/broker.log"},
    {"product registry", platform::product_registry, "/etc/Vellix/products", "/etc/Vellix/products"},
};

// Gives a test a known starting point: a fixed home and none of the variables that could move a
// folder. Without it the results would depend on the account that runs the tests. A test that
// wants other values declares them after this object, so that they are set last.
struct Usual {
    ScopedEnv home{"HOME", "/home/ham"};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt}, roaming{"APPDATA", std::nullopt}, data{"PROGRAMDATA", std::nullopt};
    ScopedEnv state{"XDG_STATE_HOME", std::nullopt}, config{"XDG_CONFIG_HOME", std::nullopt},
        cache{"XDG_CACHE_HOME", std::nullopt}, products{"VELLIX_PRODUCTS", std::nullopt};
};

TEST(ProductFolders, EachFolderAsTheSystemHasItAndAsTheVariablesSteerIt) {
    {
        // The first pass has its own block, so its environment objects are gone before the second
        // pass sets up new ones.
        Usual usual;
        for (const auto& c : cases) EXPECT_EQ(c.where(), fs::path(c.usual)) << c.name;
    }
    Usual usual;
    // These come after the usual environment, which unsets the same three variables; in the other
    // order it would wipe them out. The spotter's state folder then moves from
    // /home/ham/.local/state/Morlith to /l/Morlith.
    ScopedEnv local{"LOCALAPPDATA", "/l"}, roaming{"APPDATA", "/r"}, data{"PROGRAMDATA", "/p"};
    for (const auto& c : cases) EXPECT_EQ(c.where(), fs::path(c.steered)) << c.name;
}

TEST(ProductFolders, XdgFoldersStandInForTheWindowsOnes) {
    Usual usual;
    // The Windows variables remain unset here, so this shows the XDG values replacing the folders
    // below HOME, and does not settle which kind wins when both are set. The state folder
    // /home/ham/.local/state becomes /s, and the product name is added as before.
    ScopedEnv state{"XDG_STATE_HOME", "/s"}, config{"XDG_CONFIG_HOME", "/c"}, cache{"XDG_CACHE_HOME", "/k"},
        products{"VELLIX_PRODUCTS", "/t/products"};
    EXPECT_EQ(platform::decode_log(), fs::path("/s/Morlith/ALL.TXT"));
    EXPECT_EQ(platform::broker_log(), fs::path("/s/Vellix/broker.log"));
    EXPECT_EQ(platform::remembered_receivers_file(), fs::path("/c/Morlith/receivers.conf"));
    EXPECT_EQ(platform::web_sdr_config_folder(), fs::path("/c/Vellix"));
    EXPECT_EQ(platform::spotter_cache_folder(), fs::path("/k/Morlith"));
    // VELLIX_PRODUCTS is taken as the complete path: no product name is added to it, unlike the
    // XDG folders.
    EXPECT_EQ(platform::product_registry(), fs::path("/t/products"));
}

TEST(ProductFolders, InstalledDataLiesUnderTheProgramsPrefix) {
    // The program's folder is one level below the prefix, so its parent is where share is found. A
    // program in /usr/bin would get /usr/share/morlith.
    const fs::path prefix = platform::program_directory().parent_path();
    EXPECT_EQ(platform::spotter_data_folder(), prefix / "share" / "morlith");
    EXPECT_EQ(platform::web_sdr_page_folder(), prefix / "share" / "vellix" / "www");
}

TEST(ProductFolders, NoHomeIsAnErrorNamingTheFolder) {
    Usual usual;
    // This removes the home that the usual environment has just set. With the XDG variables unset
    // as well, nothing is left to build a user's folder from.
    ScopedEnv home{"HOME", std::nullopt};
    EXPECT_EQ(error_of([] { platform::decode_log(); }), "Cannot determine the LOCALAPPDATA folder");
    // The error names the variable for the kind of folder: APPDATA for configuration, LOCALAPPDATA
    // for state such as the decode log above.
    EXPECT_EQ(error_of([] { platform::web_sdr_config_folder(); }), "Cannot determine the APPDATA folder");
    // The machine-wide folders need no home.
    EXPECT_EQ(platform::web_sdr_settings_file(), fs::path("/var/lib/Vellix/vellix.json"));
}

}  // namespace
