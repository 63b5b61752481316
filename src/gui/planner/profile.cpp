/*
 * Turns launcher settings, a map from engine option names to text, into profile files and parsed
 * engine options, and reads them back. validate() is the hub: it rebuilds an engine command line
 * from the map and hands it to the engine's own parser, and loading, serializing and the capture
 * probe go through it, except that session profiles are checked by session_profile(). save()
 * writes what serialize() accepts through a temporary file and a rename. Socket and profile names
 * carry the desktop program's pid, which lets remove_leftovers_of_gone_programs() later tell whose
 * files they are.
 */
#include "gui/planner/profile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "engine/app/engine_options.hpp"
#include "engine/core/backend_type.hpp"
#include "engine/core/config_file.hpp"
#include "engine/core/signal.hpp"
#include "gui/planner/plan.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"

namespace launcher {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Takes the folder lookup as a function so that whatever standard exception it throws becomes one
// plain sentence for the user.
std::string product_path(fs::path (*folder)(), const std::string& name) {
    fs::path base;
    try {
        base = folder();
    } catch (const std::exception&) {
        fail("Cannot determine your profile folder");
    }
    return (base / name).lexically_normal().string();
}

// Absolute against the current folder, without "." or ".." parts.
std::string absolute_path(const std::string& value) {
    return fs::absolute(fs::path(value)).lexically_normal().string();
}

const char* const header_lines[] = {
    "# Morlith launcher profile. Paths are absolute.\n",
    "# GUI and systemd own their processes; CLI daemon mode is disabled here.\n",
};

// A key the engine's reader would split, comment out or read as another key.
bool bad_key(const std::string& key) {
    return key.find_first_of("\r\n=# \t") != std::string::npos;
}

// Settings without a backend count as SDRplay. The three replay keys count by being present,
// whatever their value.
bool replay_or_foreign(const Values& values) {
    auto backend = values.find("backend");
    if (backend != values.end() && !names_backend(backend->second, BackendType::sdrplay))
        return true;
    return values.count("iq-file") || values.count("start-utc") || values.count("iq-rate");
}

}  // namespace

// Options that take no value on the command line: validate() passes them as --key or --no-key. A
// switch missing here would be passed with its value as a separate argument.
const std::set<std::string>& switches() {
    static const std::set<std::string> keys{"stats",
                                            "daemon",
                                            "pskreporter",
                                            "wsprnet",
                                            "spot-dedup",
                                            "survey",
                                            "known-channels",
                                            "known-channels-report",
                                            "online-callsign-check"};
    return keys;
}

// Keys whose values load() makes absolute, so that a profile means the same files whatever folder
// a program is started in.
const std::set<std::string>& path_keys() {
    static const std::set<std::string> keys{"all-txt",      "work-dir",      "wav",
                                            "api-library",  "history-db",    "signal-journal",
                                            "wefax-images", "survey-journal"};
    return keys;
}

// The keys a single receiver may set for itself; make_launch refuses a receiver with a key that is
// not listed.
const std::set<std::string>& device_keys() {
    static const std::set<std::string> keys{"agc",
                                            "antenna",
                                            "api-library",
                                            "audio-gain",
                                            "backend",
                                            "bandwidth",
                                            "center-frequency",
                                            "direct-sampling",
                                            "gain-reduction",
                                            "lna-state",
                                            "mw-notch",
                                            "ppm",
                                            "rf-notch",
                                            "rtl-bias-t",
                                            "rtl-gain",
                                            "rx888-attenuation",
                                            "rx888-bias-t",
                                            "rx888-coverage",
                                            "rx888-firmware",
                                            "rx888-gain",
                                            "rx888-library",
                                            "rx888-rate",
                                            "rx888-reference",
                                            "sample-rate",
                                            "usb-mode"};
    return keys;
}

std::string config_path(const std::string& name) {
    return product_path(platform::spotter_config_folder, name);
}

std::string state_path(const std::string& name) {
    return product_path(platform::spotter_state_folder, name);
}

// Control sockets live in a subfolder of the state folder. The result may be too long for a socket
// address, so callers pass it through fitting_socket_path().
std::string control_socket_path(const std::string& name) {
    return state_path((fs::path(platform::control_socket_folder_name) / name).string());
}

std::string hashed_name(const std::string& prefix, const std::string& whole) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // `unsigned char` keeps bytes from 0x80 up from being sign-extended, which would change the
    // hash on platforms with a signed char. The 16 hex digits and the terminating zero fill
    // `digits` exactly.
    for (unsigned char c : whole) hash = (hash ^ c) * 1099511628211ull;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    return prefix + digits;
}

// The result depends on the path and the folders alone, so whoever computes it again for the same
// receiver finds the same socket.
std::string fitting_socket_path(const std::string& path) {
    // sun_path holds 108 bytes with its terminating zero.
    constexpr std::size_t limit = 107;
    if (path.size() <= limit) return path;
    // A short name hashed from the whole path, so each receiver keeps its own: in the same
    // folder, else in the runtime folder, whatever the state folder's depth.
    const std::string name = hashed_name("a-", path) + ".sock";
    // The hashed name has 2 + 16 + 5 = 23 bytes, and the slash makes 24, so a folder of up to 83
    // bytes still fits the limit of 107. With a deeper one the runtime folder is tried.
    const std::string beside = (fs::path(path).parent_path() / name).string();
    if (beside.size() <= limit) return beside;
    const fs::path runtime = platform::private_runtime_folder();
    if (!runtime.empty() && (runtime / name).string().size() <= limit)
        return (runtime / name).string();
    throw std::runtime_error(
        "The receiver's control socket cannot have a path short enough: " + path + " is " +
        std::to_string(path.size()) + " bytes, and a local socket's path holds at most " +
        std::to_string(limit) +
        ". Choose a shorter state folder (XDG_STATE_HOME) or runtime folder "
        "(XDG_RUNTIME_DIR).");
}

// For pid 4321 and index 0 the names are audio-4321-0.sock and session-4321-0.conf. pid_of() reads
// this pattern back, so the two must change together.
EngineFiles engine_files(long gui_pid, std::size_t index) {
    const std::string run = std::to_string(gui_pid) + "-" + std::to_string(index);
    return {fitting_socket_path(control_socket_path("audio-" + run + ".sock")),
            config_path("session-" + run + ".conf")};
}

namespace {

bool running(long pid) {
    // Signal 0 sends nothing and only asks whether the process exists. EPERM means it does but
    // belongs to another user, so its files must stay.
    return pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid in "<head><pid>-<i><tail>", or 0 when the name is not of that form.
long pid_of(const std::string& name, const std::string& head, const std::string& tail) {
    // The length test leaves at least one character between head and tail, so the subtraction
    // below cannot wrap and the two cannot overlap.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return 0;
    const std::string middle = name.substr(head.size(), name.size() - head.size() - tail.size());
    const std::size_t dash = middle.find('-');
    if (dash == 0 || dash == std::string::npos) return 0;
    // `number` is where the digits after the dash begin: 5 for "4321-0", 6 for the relaunch
    // "4321-r2".
    const std::size_t number =
        middle.compare(dash + 1, 1, "r") == 0 ? dash + 2 : dash + 1;  // a relaunch's "r<n>"
    if (number == middle.size()) return 0;
    // Skips the dash and the "r" just before `number`; everything else must be a digit, so a
    // second dash also makes the name foreign.
    for (std::size_t i = 0; i < middle.size(); ++i)
        if (i != dash && i + 1 != number && (middle[i] < '0' || middle[i] > '9')) return 0;
    // atol stops at the dash, so "4321-0" gives 4321.
    return std::atol(middle.c_str());
}

// No engine holds the lock (the byte the engine's control server locks).
bool unheld_lock(const fs::path& file) {
    // A write lock needs a descriptor open for writing. O_NOFOLLOW refuses a symbolic link, and
    // O_NONBLOCK keeps a FIFO of that name from blocking the open. A file that cannot be opened
    // counts as held and stays.
    const int fd = ::open(file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = 0x7FFFFFFFFFFFFFFELL;
    byte.l_len = 1;
    // F_OFD_SETLK does not wait: it fails at once while another open file holds the byte. On
    // success the lock is ours only until the close below. The request's pid field must be zero,
    // which the empty braces ensure.
    const bool free = ::fcntl(fd, F_OFD_SETLK, &byte) == 0;
    ::close(fd);
    return free;
}

bool dead_socket(const fs::path& file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for its terminating zero; this test is what keeps the strcpy below
    // within bounds.
    if (file.native().size() >= sizeof address.sun_path) {
        ::close(fd);
        return false;
    }
    std::strcpy(address.sun_path, file.c_str());
    // A refused connection means nobody listens on the socket any more. An accepted one, or a
    // different error, leaves the file alone. errno is read here because close() may overwrite it.
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
        errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

}  // namespace

std::size_t remove_leftovers_of_gone_programs() {
    std::size_t removed = 0;
    std::error_code ec;
    // Pid 0 and index 0 serve only to learn the folder; no file of that name is made.
    const fs::path sockets = fs::path(engine_files(0, 0).control_socket).parent_path();
    for (fs::directory_iterator it(sockets, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        bool lock = true;
        long pid = pid_of(name, "audio-", ".sock.lock");
        if (!pid) {
            lock = false;
            pid = pid_of(name, "audio-", ".sock");
        }
        // Zero means the name is not one of ours. A running pid protects its files, and so does a
        // pid that another process has since taken over.
        if (!pid || running(pid)) continue;
        // A separate error code, so that one failed removal does not end the walk over the folder,
        // which stops on `ec`.
        std::error_code gone;
        // A gone desktop program is not enough, as its engine may have outlived it: the lock must
        // also be free, or the socket dead.
        if ((lock ? unheld_lock(it->path()) : dead_socket(it->path())) &&
            fs::remove(it->path(), gone))
            ++removed;
    }
    const fs::path profiles = fs::path(engine_files(0, 0).profile).parent_path();
    for (fs::directory_iterator it(profiles, ec), end; !ec && it != end; it.increment(ec)) {
        const long pid = pid_of(it->path().filename().string(), "session-", ".conf");
        std::error_code gone;
        // Profile files have neither lock nor listener, so the pid alone decides.
        if (pid && !running(pid) && fs::remove(it->path(), gone)) ++removed;
    }
    return removed;
}

std::string serialize(const Values& values) {
    // Keys are checked before the values are parsed, so a key that would break the line format
    // gets this message first.
    for (const auto& [key, value] : values) {
        (void)value;
        if (bad_key(key))
            fail("Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\"");
    }
    // An empty map writes comments only, which every reader takes as no settings at all.
    if (values.count("gui-format"))
        (void)session_profile(values);
    else if (!values.empty())
        (void)validate(values);

    std::string text = header_lines[0];
    text += values.count("gui-format") ? "# Open with: morlith-gui --config PROFILE.conf\n"
                                       : "# Run with: morlith --config PROFILE.conf\n";
    text += header_lines[1];
    text += "\n";
    for (const auto& [key, value] : values) {
        if (value.find_first_of("\r\n") != std::string::npos)
            fail("Configuration values cannot contain line breaks");
        // Single quotes unless the value holds one: it's becomes "it's". No escaping is used, so a
        // value with both kinds is refused instead of being written in a form that reads back
        // differently.
        char quote = value.find('\'') == std::string::npos ? '\'' : '"';
        if (value.find(quote) != std::string::npos)
            fail("A configuration value cannot contain both kinds of quotation mark");
        text += key;
        text += " = ";
        text += quote;
        text += value;
        text += quote;
        text += '\n';
    }
    return text;
}

void save(const std::string& path, const Values& values, const std::string& tail) {
    // Serialized before the disk is touched, so refused settings leave the old file as it was.
    // `tail` is appended unchecked; the caller answers for its form.
    const std::string text = serialize(values) + tail;
    const fs::path target = fs::absolute(fs::path(path));

    // lstat looks at the link itself. The rename below would replace the link and leave the file
    // it points to unchanged, so links are refused.
    struct stat link_state {};
    if (::lstat(target.c_str(), &link_state) == 0 && S_ISLNK(link_state.st_mode))
        fail("Choose a regular configuration file, rather than a symbolic link");

    // Folders made here are the owner's alone, whatever the umask says.
    if (!target.parent_path().empty() && !platform::create_private_folder(target.parent_path()))
        fail("Cannot create the folder " + target.parent_path().string());

    // Made beside the target because a rename replaces a file in one step only within one
    // filesystem. mkostemp fills in the six X's in place, so `temporary` then holds the real name.
    std::string temporary = target.string() + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail(std::string("Cannot create configuration: ") + std::strerror(errno));
    try {
        // fchmod ignores the umask, so the file ends up readable and writable by its owner alone.
        if (::fchmod(fd, 0600) != 0) fail("Cannot write configuration");
        std::size_t done = 0;
        // write() may take only part of the text or be interrupted by a signal, so the loop goes
        // on from `done` until all of it is written.
        while (done < text.size()) {
            ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) fail("Cannot write configuration");
            done += static_cast<std::size_t>(n);
        }
        // Flushed before the rename, so that a crash does not leave the target's name on a file
        // whose contents never reached the disk.
        if (::fsync(fd) != 0) fail("Cannot flush configuration");
    } catch (...) {
        ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    ::close(fd);
    std::error_code error;
    // Up to this point the old profile is untouched, and a failed rename leaves it in place and
    // removes the temporary file.
    fs::rename(temporary, target, error);
    if (error) {
        ::unlink(temporary.c_str());
        throw fs::filesystem_error("Cannot save configuration", fs::path(temporary), target, error);
    }
}

Values load(const std::string& path) {
    Values values = configuration_values(path, false);
    if (replay_or_foreign(values))
        fail(
            "The launcher supports live SDRplay profiles. Use the CLI for other backends or IQ "
            "replay.");
    for (const auto& key : path_keys()) {
        auto it = values.find(key);
        if (it == values.end() || it->second.empty()) continue;
        bool journal = key == "history-db" || key == "signal-journal" || key == "survey-journal";
        // For these three keys "off" is a setting and not a file name, so it must not become a
        // path in the current folder.
        if (journal && it->second == "off") continue;
        it->second = absolute_path(it->second);
    }
    for (const char* key : {"decoder", "js8-decoder", "wspr-decoder"}) {
        auto it = values.find(key);
        // Only a value with a slash is taken as a path; a bare program name stays as it is.
        if (it != values.end() && it->second.find('/') != std::string::npos)
            it->second = absolute_path(it->second);
    }
    // The launcher runs the engine itself, so whatever the profile said about daemon mode is
    // dropped before validation.
    values["daemon"] = "false";
    values.erase("pid-file");
    values.erase("log-file");
    (void)validate(values);
    return values;
}

std::optional<BackendType> backend_of(const Values& values) {
    auto backend = values.find("backend");
    // Without the key the answer is SDRplay; a name the parser does not know gives an empty
    // result, which launch_backend turns into an error.
    return backend == values.end() ? BackendType::sdrplay : parse_backend(backend->second);
}

Options validate(const Values& values) {
    // An empty configuration file, so the options come from `values` and the parser's defaults,
    // not from another profile.
    std::vector<std::string> arguments{"morlith", "--config", "/dev/null"};
    for (const auto& [key, value] : values) {
        if (switches().count(key)) {
            // Only the exact text "true" switches on: stats = "true" gives --stats, while "false",
            // "on" or an empty value gives --no-stats.
            arguments.push_back((value == "true" ? "--" : "--no-") + key);
        } else if (key.rfind("audio.", 0) == 0) {
            // The id after "audio." is not passed on; the option is repeated with each channel's
            // value. The dot matters: "audio-gain" does not match and goes out as --audio-gain
            // with its value.
            arguments.push_back("--audio-channel");
            arguments.push_back(value);
        } else if (key.rfind("analysis.", 0) == 0) {
            arguments.push_back("--analysis-channel");
            arguments.push_back(value);
        } else {
            arguments.push_back("--" + key);
            arguments.push_back(value);
        }
    }
    return parse_options(arguments);
}

Values defaults() {
    return {
        {"agc", "on"},         {"all-txt", state_path(platform::decode_log_name)},
        {"audio-gain", "10"},  {"bands", "20"},
        {"daemon", "false"},   {"gain-reduction", "50"},
        {"history-days", "7"}, {"history-db", state_path("history.sqlite3")},
        {"lna-state", "0"},    {"mode", "decoder"},
        {"modes", "FT8"},      {"mw-notch", "off"},
        {"ppm", "0"},          {"pskreporter", "false"},
        {"rf-notch", "off"},   {"stats", "true"},
        {"wsprnet", "false"},
    };
}

// Works on its own copy and returns it, so the caller's settings stay complete for a switch back
// to the other mode.
Values for_mode(Values values, bool decoding) {
    for (const char* key :
         {"survey", "survey-bandwidth", "survey-max-decoders", "survey-min-snr", "survey-journal"})
        values.erase(key);
    auto mode = values.find("mode");
    std::string old = mode == values.end() ? std::string() : mode->second;
    // `hybrid` survives only while decoding and `receivers` only without it: `hybrid` with
    // decoding off becomes `audio`, and `receivers` with decoding on becomes `decoder`.
    std::string chosen = decoding ? (old == "hybrid" ? "hybrid" : "decoder")
                                  : (old == "receivers" ? "receivers" : "audio");
    values["mode"] = chosen;
    values["daemon"] = "false";
    values.erase("pid-file");
    values.erase("log-file");
    static const char* const legacy_audio[] = {"frequency", "modulation", "audio-rate", "sink",
                                               "wav"};
    if (!decoding) {
        for (const char* key : {"bands",           "modes",        "decoders",
                                "frequencies",     "decode-depth", "workers",
                                "decoder-timeout", "wspr-timeout", "decoder",
                                "js8-decoder",     "wspr-decoder", "all-txt",
                                "callsign",        "grid",         "work-dir",
                                "known-channels",  "known-modes",  "known-band-modes",
                                "band-modes",      "fax-channels"})
            values.erase(key);
        // `receivers` carries its audio in audio.<id> keys, so the single-receiver keys go.
        // `audio` keeps those and loses the keys of a shared capture instead.
        if (chosen == "receivers")
            for (const char* key : legacy_audio) values.erase(key);
        else
            for (const char* key : {"center-frequency", "signal-journal", "wefax-images"})
                values.erase(key);
        // Written out as false rather than erased, since nothing is decoded that could be
        // reported.
        values["pskreporter"] = "false";
        values["wsprnet"] = "false";
    } else {
        for (const char* key : legacy_audio) values.erase(key);
    }
    return values;
}

Options capture(const Values& values) {
    // Only the keys that shape the capture are copied, so a mistake in an unrelated setting cannot
    // make the probe throw.
    Values probe{{"mode", "decoder"}};
    for (const char* key : {"modes", "band-modes", "bands", "frequencies", "sample-rate",
                            "bandwidth", "center-frequency"}) {
        auto it = values.find(key);
        if (it != values.end()) probe[key] = it->second;
    }
    return validate(probe);
}

std::string rx888_default_rate(unsigned threads) {
    // 24 threads or more give "full"; 23 or fewer, including 0 for an unknown count, give "half".
    return threads > 23 ? "full" : "half";
}

std::string grid_text(const std::string& text) {
    std::string out = upper(text);
    // The first four characters stay in capitals and letters after them become small: " jo62QM"
    // gives "JO62qm". Text of four characters or fewer skips the loop.
    for (std::size_t i = 4; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
    return out;
}

bool reporting_station(const std::string& callsign, const std::string& grid) {
    // Both go through upper() first, so small letters and surrounding blanks do not make a station
    // invalid.
    return valid_callsign(upper(callsign)) && valid_grid(upper(grid));
}

bool reporting_station(const Values& values) {
    const auto callsign = values.find("callsign"), grid = values.find("grid");
    // A missing key means no station, so the iterators are not read unless both were found.
    return callsign != values.end() && grid != values.end() &&
           reporting_station(callsign->second, grid->second);
}

std::string upper(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n");
    // Only the ends are trimmed; blanks inside stay. Text of blanks alone has already returned
    // empty, so `first` and `last` are valid here.
    std::string out = text.substr(first, last - first + 1);
    // Changes ASCII letters only and ignores the locale, so the bytes of other UTF-8 characters
    // pass through whole.
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace launcher
