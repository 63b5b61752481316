/*
 * Reads key = value files with hard limits on line and file size and merges them with the command
 * line into one argument list. Each line goes through split_config_line, the key check and
 * stored_config_value before it enters the map, and a fault there is rethrown with path and line
 * number. configured_arguments scans the command line first, since the names found there decide
 * which files are read and which of their entries are dropped. The entries that remain are turned
 * back into options and placed ahead of the command line's own.
 */
#include "engine/core/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "platform/product_folders.hpp"

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// These keys are accepted in files, and on the command line the same set tells
// configured_arguments that the next argument is a value. An option that takes a value but is not
// listed here would have that value scanned as an option.
const std::set<std::string> value_keys = {
    "audio-channel",     "audio-control",     "audio-command",    "remove-audio-channel", "analysis-channel",
    "remove-analysis-channel", "signal-journal", "wefax-images",  "survey-bandwidth",     "survey-max-decoders",
    "survey-min-snr",    "survey-journal",    "history-db",       "history-days",         "mode",
    "modes",             "frequencies",       "bands",            "decoders",             "workers",
    "decode-depth",      "decoder-timeout",   "wspr-timeout",     "buffer-seconds",       "decoder",
    "js8-decoder",       "wspr-decoder",      "all-txt",          "callsign",             "grid",
    "work-dir",          "start-utc",         "iq-rate",          "center-frequency",     "pid-file",
    "log-file",          "backend",           "usb-mode",         "sample-rate",          "audio-rate",
    "rtl-device",        "rtl-gain",          "rtl-host",         "rtl-port",             "rtl-tcp-program",
    "rtl-library",       "rtl-bias-t",        "dx-clusters",      "rx888-library",        "rx888-firmware",
    "rx888-recovery",    "rx888-attenuation", "rx888-gain",       "rx888-rate",           "rx888-coverage",
    "gpu",               "rx888-gpu",         "rx888-receive",    "rx888-bias-t",         "rx888-reference",
    "known-modes",       "known-band-modes",  "fax-channels",     "band-modes",           "band-centres",
    "spot",              "share",             "direct-sampling",  "frequency",            "bandwidth",
    "modulation",        "audio-gain",        "duration",         "rf-notch",             "mw-notch",
    "bias-t",            "ppm",               "gain-reduction",   "lna-state",            "agc",
    "serial",            "antenna",           "api-library",      "sink",                 "iq-file",
    "wav",
};

// Switches stand alone on the command line as "--key" or "--no-key"; in a file they carry an
// on/off word. The merge writes them back without a separate value.
const std::set<std::string> boolean_keys = {"stats",  "daemon",         "pskreporter",          "wsprnet",
                                            "spot-dedup", "survey",     "known-channels", "known-channels-report",
                                            "online-callsign-check"};

const std::size_t line_limit = 4096;
const std::size_t file_limit = 1048576;

std::string trim(std::string_view text) { return std::string(trim_blanks(text)); }

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Applies one line to the map; throws the bare message.
void read_line(const std::string& raw, bool profile_keys, ConfigValues& values) {
    auto entry = split_config_line(raw);
    if (!entry) return;
    auto& [key, value] = *entry;
    if (!admitted_config_key(key, profile_keys))
        fail("Unknown or CLI-only configuration option: " + printable_ascii(key));
    // Switch words are normalised before storing because the merge compares them with "true".
    value = stored_config_value(key, value);
    if (!values.emplace(key, value).second) fail("Duplicate configuration option: " + key);
}

// The name an argument has for the merge ("--no-stats" is "stats", "-f" is "frequency").
std::string merge_name(const std::string& arg) {
    // Short forms map to the long names used in files, so "-f" on the command line displaces a
    // "frequency" entry.
    if (arg == "-f") return "frequency";
    if (arg == "-m") return "modulation";
    if (arg == "-b") return "bandwidth";
    if (arg == "-h") return "help";
    if (arg == "-kill") return "kill";
    std::string name = starts_with(arg, "--") ? arg.substr(2) : arg;
    // The prefix comes off only when a known switch remains, so an option whose own name starts
    // with "no-" keeps it.
    if (starts_with(name, "no-") && boolean_keys.count(name.substr(3))) name = name.substr(3);
    return name;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> split_config_line(std::string_view raw) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == ';' || line[0] == '#') return std::nullopt;
    // The first "=" splits, so a value may hold further ones, as "audio.1 = id=a,frequency=7.1M"
    // does.
    auto eq = line.find('=');
    if (eq == std::string::npos) fail("Expected option = value");
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        // The closing quote must be the same character as the opening one, and there is no escape
        // for it. Comment signs inside the quotes stay part of the value.
        auto close = value.find(value[0], 1);
        if (close == std::string::npos) fail("Unterminated quoted value");
        std::string rest = trim(value.substr(close + 1));
        if (!rest.empty() && rest[0] != ';' && rest[0] != '#') fail("Unexpected text after quoted value");
        value = value.substr(1, close - 1);
    } else {
        // Without quotes the value ends at the first "#" or ";", even in the middle of a word:
        // "a#b" is kept as "a".
        auto comment = value.find_first_of("#;");
        if (comment != std::string::npos) value = trim(value.substr(0, comment));
    }
    return std::pair{key, value};
}

bool admitted_config_key(const std::string& key, bool profile_keys) {
    if (value_keys.count(key) || boolean_keys.count(key)) return true;
    // Channel keys are open-ended: whatever follows the prefix only keeps entries apart, since the
    // map refuses a second entry with the same key.
    if (starts_with(key, "audio.") || starts_with(key, "analysis.")) return true;
    return profile_keys && (key == "gui-format" || starts_with(key, "receiver.") || starts_with(key, "band."));
}

std::string stored_config_value(const std::string& key, const std::string& value) {
    if (!boolean_keys.count(key)) return value;
    auto on = switch_word(value);
    if (!on) fail("Expected true/false, on/off, yes/no or 1/0");
    return *on ? "true" : "false";
}

ConfigValues read_config(const std::string& path, bool profile_keys) {
    ConfigValues values;
    if (path == "/dev/null") return values;
    std::error_code ec;
    if (fs::is_directory(path, ec)) fail("Cannot open configuration file: " + path);
    // Only a regular file: a FIFO would block the open, a device (/dev/zero) never end.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The check runs on the open descriptor, so it describes the very file that will be read.
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(fd >= 0 ? ::fdopen(fd, "rb") : nullptr, &std::fclose);
    // A successful fdopen hands the descriptor to the stream, whose fclose releases it. After a
    // failed one it still has to be closed here.
    if (fd >= 0 && !file) ::close(fd);
    if (!file) fail("Cannot open configuration file: " + path);
    std::size_t total = 0;
    int number = 0;
    bool more = true;
    while (more) {
        // Lines are read with a bound, so an oversized file never sits in memory whole.
        std::string line;
        bool too_long = false;
        int c;
        while ((c = std::fgetc(file.get())) != EOF && c != '\n') {
            line += static_cast<char>(c);
            // Reading stops at the limit (room left for a CR before the line end).
            if (line.size() > line_limit + 1 || total + line.size() > file_limit) {
                too_long = true;
                break;
            }
        }
        // A last line without a line end is still parsed; the loop then stops. A file that ends in
        // a newline leaves an empty piece here, which is not counted as a line.
        if (c == EOF) {
            if (std::ferror(file.get())) fail("Failed reading configuration file: " + path);
            more = false;
            if (line.empty() && !too_long) break;
        }
        // An editor's byte-order mark is no part of the first line.
        if (number == 0 && line.rfind(utf8_byte_order_mark, 0) == 0) line.erase(0, 3);
        ++number;
        try {
            total += line.size() + 1;
            // The limit is on the line itself, without its CR LF ending.
            std::size_t length = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
            if (too_long || length > line_limit || total > file_limit) fail("Configuration file exceeds size limit");
            read_line(line, profile_keys, values);
        } catch (const std::exception& e) {
            fail(path + ":" + std::to_string(number) + ": " + e.what());
        }
    }
    return values;
}

ConfigValues configuration_values(const std::string& path, bool profile_keys) {
    return read_config(path, profile_keys);
}

std::vector<std::string> default_config_files() {
    return {(platform::spotter_system_config_folder() / "morlith.conf").string(),
            (platform::spotter_config_folder() / "morlith.conf").string()};
}

std::vector<std::string> configured_arguments(int argc, const char* const* argv) {
    std::set<std::string> names;
    std::vector<std::string> passed;
    std::string config_path;
    bool have_config = false;
    bool no_daemon = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config") {
            if (have_config) fail("Specify --config only once");
            if (i + 1 >= argc) fail("Missing value for --config");
            config_path = argv[++i];
            if (config_path.empty()) fail("Configuration file path cannot be empty");
            have_config = true;
            continue;
        }
        std::string name = merge_name(arg);
        names.insert(name);
        // The last of "--daemon" and "--no-daemon" decides.
        if (arg == "--daemon") no_daemon = false;
        if (arg == "--no-daemon") no_daemon = true;
        passed.push_back(arg);
        if (value_keys.count(name)) {
            if (i + 1 >= argc) fail("Missing value for " + arg);
            // Taking the value here keeps it from being scanned as an option, even if it starts
            // with "--".
            passed.push_back(argv[++i]);
        }
    }

    ConfigValues config;
    if (have_config) {
        config = read_config(config_path, false);
    } else if (!names.count("help")) {
        for (const auto& file : default_config_files()) {
            std::error_code ec;
            // symlink_status does not follow links, so an absent file is skipped while a dangling
            // link counts as present and makes read_config fail.
            if (!fs::exists(fs::symlink_status(file, ec))) continue;
            ConfigValues values = read_config(file, false);
            // Bands and frequencies are one choice: if the system file sets "bands" and the user
            // file "frequencies", only the latter survives. Other keys are replaced one by one.
            if (values.count("bands") || values.count("frequencies")) {
                config.erase("bands");
                config.erase("frequencies");
            }
            for (auto& [key, value] : values) config[key] = value;
        }
    }
    // The same holds for the command line: naming either one drops both from the files.
    if (names.count("bands") || names.count("frequencies")) {
        config.erase("bands");
        config.erase("frequencies");
    }

    const bool kill = names.count("kill") != 0;
    const bool list_devices = names.count("list-devices") != 0;
    const std::set<std::string> listing_keys = {"backend", "serial", "rtl-device", "api-library", "rtl-library"};
    std::vector<std::string> out{argc > 0 && argv[0] ? argv[0] : "morlith"};
    for (const auto& [key, value] : config) {
        // Channel entries are added even when the command line names channels of its own, because
        // their branch ends before the check for names given there.
        bool channel = starts_with(key, "audio.") || starts_with(key, "analysis.");
        if (channel) {
            // A device listing or --kill takes no receiver channels; the channels of the
            // default files would only make them fail.
            if (kill || list_devices) continue;
            out.push_back(starts_with(key, "audio.") ? "--audio-channel" : "--analysis-channel");
            out.push_back(value);
            continue;
        }
        if (names.count(key)) continue;
        // Without a daemon the files' pid and log paths are left out; given on the command line,
        // they stay in `passed`.
        if (no_daemon && (key == "pid-file" || key == "log-file")) continue;
        // With --kill the pid file is the one entry still taken.
        if (kill && key != "pid-file") continue;
        if (names.count("list-frequencies")) continue;
        if (list_devices && !listing_keys.count(key)) continue;
        if (boolean_keys.count(key)) {
            // A stored "false" for "stats" becomes "--no-stats".
            out.push_back((value == "true" ? "--" : "--no-") + key);
        } else {
            out.push_back("--" + key);
            out.push_back(value);
        }
    }
    out.insert(out.end(), passed.begin(), passed.end());
    return out;
}
