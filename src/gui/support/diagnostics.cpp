/*
 * Builds the diagnostics report as one string and writes it to a private file. report_text first
 * gathers the values to mask and the receiver serials to keep, then appends the sections in the
 * order of the Section enum, with failures in several of them caught and turned into section text.
 * Masking runs over the finished text, so it reaches logs, listings and settings alike: home
 * folder, known private values, e-mail addresses, then words shaped like calls or grids. The size
 * cut comes last. write calls report_text and stores the result; the helpers for system, USB and
 * log facts can also be called alone.
 */
#include "gui/support/diagnostics.hpp"

#include <sys/sysinfo.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/core/signal.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "engine/receive/gpu_binding.hpp"
#include "platform/folders.hpp"
#include "platform/owned_file.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/sysfs.hpp"
#include "platform/usb_service.hpp"
#include "vellix/settings/secret_scrub.hpp"

namespace fs = std::filesystem;

namespace diagnostics {
namespace {

// Formats the current UTC time. gmtime_r fills a local struct instead of shared storage, so calls
// from several threads do not disturb each other. A result that does not fit the 64-byte buffer
// makes strftime return 0 and gives "".
std::string utc_text(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buffer[64];
    return std::strftime(buffer, sizeof buffer, format, &tm) ? buffer : "";
}

// Returns the value of the first line whose key matches exactly, or "" when the file cannot be
// opened or has no such key. The line is split at the first separator, so later ones stay in the
// value. Blanks before the separator are dropped because /proc/cpuinfo pads its keys with tabs
// ("model name\t: ...").
std::string file_value(const std::string& path, const std::string& key, char separator) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto at = line.find(separator);
        if (at == std::string::npos) continue;
        std::string k = line.substr(0, at);
        while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
        if (k != key) continue;
        std::string v = line.substr(at + 1);
        v.erase(0, v.find_first_not_of(" \t"));
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
        // os-release quotes values that hold spaces: PRETTY_NAME="Some Linux 1" gives Some Linux
        // 1. The length test keeps a lone quote character from being taken for a pair.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return v;
    }
    return "";
}

// An empty variable counts as unset, so the path falls back to "/" rather than becoming relative
// to the working directory.
fs::path usb_root() {
    const char* root = std::getenv("MORLITH_USB_ROOT");
    return root && *root ? fs::path(root) : fs::path("/");
}

// Appends one headed block per label, in the map's sorted order. An empty label stands for lines
// of the launcher itself. An empty map appends nothing, which report_text uses to detect a section
// with no content.
void per_receiver(std::string& out, const std::map<std::string, std::vector<std::string>>& lines,
                  bool bracketed) {
    for (const auto& [label, list] : lines) {
        std::string name = label.empty() ? "(launcher)" : label;
        out += bracketed ? "[" + name + "]\n" : "--- " + name + " ---\n";
        for (const auto& line : list) out += line + "\n";
    }
}

// Lists the profile as plain lines. A value for which secret_values returns anything is replaced
// whole here, before the later pass over the full report searches for the same values elsewhere.
// Serials are printed as they are; report_text adds them to the devices that the word masking
// leaves alone.
std::string settings_listing(const launcher::SessionProfile& profile) {
    auto shown = [](const std::string& key, const std::string& value) {
        return vellix::diag::secret_values(key, value).empty() ? value : std::string("[redacted]");
    };
    std::string out;
    for (const auto& [key, value] : profile.values) out += key + " = " + shown(key, value) + "\n";
    for (const auto& r : profile.receivers) {
        out += "[receiver " + r.model + " · " + r.serial +
               (r.enabled ? ", ticked" : ", not ticked") + "]\n";
        for (const auto& [key, value] : r.values)
            out += "  " + key + " = " + shown(key, value) + "\n";
    }
    for (const auto& [key, value] : profile.assignments)
        if (!value.empty()) out += "band " + key + " -> " + value + "\n";
    return out;
}

}  // namespace

// The Section enumerators index this list, so a title and its enumerator must be added, moved or
// removed together; otherwise content appears under the wrong heading. The static is built once,
// on first use, and the returned reference stays valid afterwards.
const std::vector<std::string>& section_titles() {
    static const std::vector<std::string> titles{
        "Receiver listing (--list-devices)",
        "USB devices Linux has connected (RX-888 04B4, SDRplay 1DF7)",
        "RX-888 driver census (the kernel driver bound to each RX-888; sysfs, nothing opened)",
        "NVIDIA GPU acceleration",
        "USB log (last 400 lines of logs/usb.log)",
        "USB service (last 200 lines of logs/usb-service.txt in the machine-wide folder)",
        "USB drivers at installation",
        "NVIDIA GPU set-up by the installer",
        "Receiver performance (each receiver's Performance: lines, last 120)",
        "Receiver error output (last 300 lines each)",
        "Launcher messages (last 400 lines of logs/launcher.log)",
        "Settings (callsign, grid, tokens and passwords left out)",
        "Reception log (last 200 lines of gui.log)",
    };
    return titles;
}

std::string system_version() {
    std::string name = file_value("/etc/os-release", "PRETTY_NAME", '=');
    if (name.empty()) name = "Linux";
    utsname u{};
    std::string kernel = uname(&u) == 0 ? std::string(u.release) + ", " + u.machine : "?";
    // Some processor architectures have no "model name" line in /proc/cpuinfo, hence the
    // "(unknown)" fallback below.
    std::string cpu = file_value("/proc/cpuinfo", "model name", ':');
    if (cpu.empty()) cpu = "(unknown)";
    std::string out = "System: " + name + " (Linux " + kernel + ")\n";
    out += "Processor: " + cpu + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " hardware threads\n";
    struct sysinfo info {};
    if (sysinfo(&info) == 0 && info.totalram > 0) {
        // sysinfo counts memory in blocks of mem_unit bytes. A unit of 0 is taken as 1, so the
        // total stays above zero and the division for the percentage is defined.
        unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
        unsigned long long total = info.totalram * unit,
                           free = (info.freeram + info.bufferram) * unit;
        // A shift by 20 turns bytes into MB. The free share is rounded down, so the share in use
        // rounds up: 5 GB free of 16 GB is 31.25%, cut to 31, shown as 69% in use. Buffers count
        // as free, page cache does not.
        out += "Memory: " + std::to_string(total >> 20) + " MB, " + std::to_string(free >> 20) +
               " MB free, " + std::to_string(100 - free * 100 / total) + "% in use";
    } else {
        out += "Memory: (unknown)";
    }
    return out;
}

fs::path program_data_folder() {
    return platform::spotter_machine_folder();
}

std::vector<FollowedLog> followed_logs() {
    // Each file from the function its writer uses; a folder that cannot be found leaves
    // its files out.
    std::vector<FollowedLog> files;
    // Takes the folder lookup as a function pointer, so that it runs inside the try block: one
    // lookup that throws drops its own entry and the rest are still added. The lambdas passed
    // below convert to such a pointer because they capture nothing.
    auto add = [&files](fs::path (*where)(), const char* label, std::uint64_t backlog) {
        try {
            files.push_back({where(), label, backlog});
        } catch (const std::exception&) {
        }
    };
    add(platform::usb_log_file, "usb.log", 65536);
    add(platform::discovery_report, "discovery.txt", 65536);
    add(platform::usb_service_log, "usb-service.txt", 262144);
    add([] { return platform::spotter_machine_folder() / "logs" / "usb-driver.txt"; },
        "usb-driver.txt", 262144);
    add([] { return platform::spotter_machine_folder() / "logs" / "gpu-setup.txt"; },
        "gpu-setup.txt", 262144);
    add([] { return platform::spotter_machine_folder() / "logs" / "install-details.txt"; },
        "install-details.txt", 262144);
    add(platform::web_sdr_setup_log, "Vellix setup.txt", 262144);
    add(platform::web_sdr_service_log, "vellix.log", 65536);
    add(platform::broker_log, "vellix-broker.log", 65536);
    return files;
}

// Reads sysfs alone and opens no device. An unreadable device folder and a folder without matching
// devices give different notes, so the reader can tell the two apart.
std::string usb_devices() {
    std::string out;
    std::error_code ec;
    fs::path folder = usb_root() / "sys/bus/usb/devices";
    std::vector<fs::path> devices;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        devices.push_back(it->path());
    // Directory order is unspecified; sorting makes the listing the same from one run to the next.
    std::sort(devices.begin(), devices.end());
    for (const auto& d : devices) {
        std::string vendor = platform::sysfs_attribute(d / "idVendor");
        // sysfs writes ids as four lower-case hex digits, so the comparison is with lower-case
        // text. Entries without a matching vendor, such as hubs and other devices, are passed over
        // here.
        if (vendor != "04b4" && vendor != "1df7") continue;
        std::string product = platform::sysfs_attribute(d / "idProduct");
        std::string line = vendor + ":" + product + " at " + d.filename().string();
        std::string text = platform::sysfs_attribute(d / "product");
        if (!text.empty()) line += " \"" + text + "\"";
        // sysfs gives the speed in Mbit/s already: 480 for a high-speed link, 5000 for SuperSpeed.
        // This shows a receiver that has come up on a slower link.
        std::string speed = platform::sysfs_attribute(d / "speed");
        if (!speed.empty()) line += ", " + speed + " Mbit/s";
        // Drivers bind to interfaces, not to the device as a whole, so the link is looked up on
        // interface 0 of configuration 1: for device 2-1 that is 2-1/2-1:1.0/driver. The last part
        // of the link's target is the driver's name; no link means no driver is bound.
        fs::path driver = d / (d.filename().string() + ":1.0") / "driver";
        std::string bound =
            fs::is_symlink(driver, ec) ? fs::read_symlink(driver, ec).filename().string() : "";
        line += ", driver " + (bound.empty() ? std::string("none") : bound);
        out += line + "\n";
    }
    // The loop above reuses ec for the driver links, so by itself it may hold a later, unrelated
    // error. With an empty device list that loop never ran, and ec still tells how the directory
    // read ended.
    if (ec && devices.empty())
        return "(the USB device list cannot be read: " + folder.string() + ")\n";
    return out.empty() ? "(no RX-888 or SDRplay device is connected)\n" : out;
}

// Reads at most the last 1 MiB, so a huge log costs bounded memory. The file is opened in binary
// so that the byte offsets hold, and a carriage return at a line's end is removed by hand.
std::string tail_lines(const fs::path& path, std::size_t n) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "(no file " + path.string() + ")\n";
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    // A file of 3,000,000 bytes is read from offset 1,951,424; one of 1 MiB or less is read from
    // its start.
    std::streamoff start = size > 1048576 ? size - 1048576 : 0;
    in.seekg(start);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    // A start inside the file usually lands in the middle of a line, so the first piece is dropped
    // rather than shown as a whole line.
    if (start != 0 && !lines.empty()) lines.erase(lines.begin());
    if (lines.empty()) return "(empty)\n";
    std::string out;
    std::size_t from = 0;
    if (lines.size() > n) {
        from = lines.size() - n;
        out = "(… " + std::to_string(from) + " earlier lines left out)\n";
    }
    for (std::size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

// A text within the limit comes back unchanged, without a note. Otherwise the result is at most
// limit bytes plus the note.
std::string cut_report(std::string text, std::size_t limit) {
    if (text.size() <= limit) return text;
    text.resize(limit);
    // UTF-8 continuation bytes have the form 10xxxxxx. They are removed from the end, and then one
    // more byte, the lead byte they belonged to. Cutting "abcdé" (6 bytes) at 5 leaves "abcd" and
    // the lead byte of é, which the last pop removes. A character that ended exactly at the limit
    // is dropped as well, which costs a few bytes but never leaves half a character.
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80)
        text.pop_back();
    if (!text.empty()) text.pop_back();
    return text + "\n(… the rest left out: the report is limited to 1 MB)\n";
}

namespace {

// The private values of one key = value file (a profile, activity.ini), and the serials of
// the receivers it names ("receiver.SERIAL.key"): at most 1 MiB read.
void file_secrets(const fs::path& file, SavedValues& saved) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // The size is tested before each line is read, and the 1 added stands for the line feed that
    // getline removes.
    for (std::size_t read = 0; read < (1u << 20) && std::getline(in, line);
         read += line.size() + 1) {
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        auto trim = [](std::string s) {
            const auto first = s.find_first_not_of(" \t\r");
            if (first == std::string::npos) return std::string();
            s = s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
            // One matching pair of quotes comes off after the blanks, so the stored secret is the
            // bare value and matches where a log prints it without quotes.
            if (s.size() >= 2 && (s.front() == '\'' || s.front() == '"') && s.back() == s.front())
                s = s.substr(1, s.size() - 2);
            return s;
        };
        const std::string key = trim(line.substr(0, equals));
        if (key.empty() || key[0] == '#' || key[0] == ';') continue;
        for (auto& v : vellix::diag::secret_values(key, trim(line.substr(equals + 1))))
            saved.secrets.push_back(v);
        // "receiver." is 9 characters long. For "receiver.1A2B.gain" the next dot is at 13, so
        // substr(9, 4) gives 1A2B. A key with no second dot, or with nothing between the two,
        // names no serial.
        if (key.rfind("receiver.", 0) == 0)
            if (auto dot = key.find('.', 9); dot != std::string::npos && dot > 9)
                saved.serials.insert(key.substr(9, dot - 9));
    }
}

bool upper_letter(char c) {
    return c >= 'A' && c <= 'Z';
}
bool lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}
bool hex(char c) {
    return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Defines the words that mask_station_words tests. "/" belongs to a word so that a call keeps its
// portable ending; "_", "-" and ":" end a word, so a call joined to other text by them is still
// tested alone.
bool word_char(char c) {
    return upper_letter(c) || lower_letter(c) || digit(c) || c == '/';
}

// Four hex digits at `at`, the whole of a word.
bool hex4(const std::string& text, std::size_t at) {
    if (at + 4 > text.size()) return false;
    for (std::size_t i = at; i < at + 4; ++i)
        if (!hex(text[i])) return false;
    return at + 4 == text.size() || !word_char(text[at + 4]);
}

// A USB vendor or product id: "1d6b" of "1d6b:0002".
bool usb_id(const std::string& text, std::size_t from, std::size_t to) {
    if (to - from != 4 || !hex4(text, from)) return false;
    if (to < text.size() && text[to] == ':' && hex4(text, to + 1)) return true;
    return from >= 5 && text[from - 1] == ':' && hex4(text, from - 5);
}

// A Maidenhead locator as stations write it: WSPRnet "em10ab", a log "EM10AB", a person
// "EM10ab"; a square alone only with its field in capitals ("ch10" is a channel).
bool grid_shaped(const std::string& word) {
    // The shape is tested on the upper-case form, so the case rule below must look at the original
    // word.
    if (!valid_grid(launcher::upper(word))) return false;
    return word.size() > 4 || (upper_letter(word[0]) && upper_letter(word[1]));
}

// A call by the amateur rules: a prefix (one of the letters that stand alone as one, two
// letters, or a digit and a letter), one digit, and one to four letters; a single letter on
// both sides of the digit is a special-event call of a few days, far more often an
// abbreviation (W3C, M3U, B2B). With a portable ending (/P, /M, /MM, /AM, /QRP, /digit).
bool call_by_rules(const std::string& word) {
    const std::string_view w = word;
    const auto slash = w.find('/');
    if (slash != std::string_view::npos) {
        // The part before the first slash holds no slash, so the recursion goes one level deep. A
        // second slash becomes part of the ending, matches no portable form and makes the whole
        // word fail.
        const std::string_view end = w.substr(slash + 1);
        const bool portable = end == "P" || end == "M" || end == "MM" || end == "AM" ||
                              end == "QRP" || (end.size() == 1 && digit(end[0]));
        return portable && call_by_rules(word.substr(0, slash));
    }
    // True when one to four capitals, and nothing else, fill the word from this position to its
    // end.
    auto letters = [&](std::size_t from) {
        return from < w.size() && w.size() - from <= 4 &&
               std::all_of(w.begin() + static_cast<std::ptrdiff_t>(from), w.end(), upper_letter);
    };
    if (w.size() >= 4 && std::strchr("BFGIKMNRW", w[0]) && digit(w[1]) && letters(2)) return true;
    return w.size() >= 4 && (upper_letter(w[0]) || digit(w[0])) && upper_letter(w[1]) &&
           digit(w[2]) && letters(3);
}

// The random end of a name the station's programs make ("morlith-decode-4711-k4abcd",
// "morlith-sharing-check-4711-Qw3rTy"): no one's call, however it came out.
bool made_name_end(const std::string& text, std::size_t from, std::size_t to) {
    if (to - from != 6 || from == 0 || text[from - 1] != '-') return false;
    auto in_name = [&](std::size_t at) {
        return std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '-';
    };
    if (to < text.size() && std::isalnum(static_cast<unsigned char>(text[to]))) return false;
    std::size_t start = from;
    while (start > 0 && in_name(start - 1)) --start;
    return text.compare(start, 8, "morlith-") == 0;
}

// Each run of letters in one case: "K9tst" and "k9TST" are calls as people type them,
// "JS8Call" is a name.
bool runs_in_one_case(const std::string& word) {
    bool upper = false, lower = false;
    for (char c : word) {
        if (!upper_letter(c) && !lower_letter(c)) {
            // A digit or slash ends the run, so K9tst is a run "K" and a run "tst", each in one
            // case. In JS8Call the run "Call" mixes both, and the word is left alone.
            upper = lower = false;
            continue;
        }
        (upper_letter(c) ? upper : lower) = true;
        if (upper && lower) return false;
    }
    return true;
}

// What a station's word of the text becomes, or "" when it stays.
std::string station_mask(const std::string& word) {
    // The grid test comes before the case test, so a locator is recognised even where one of its
    // letter pairs mixes cases.
    if (grid_shaped(word)) return "[grid]";
    if (!runs_in_one_case(word)) return "";
    return call_by_rules(launcher::upper(word)) ? "[callsign]" : "";
}

// Every e-mail address, saved or not: a name, "@", and a domain with a dot before its last
// label of letters.
std::string mask_addresses(const std::string& text) {
    auto alnum = [](char c) { return upper_letter(c) || lower_letter(c) || digit(c); };
    auto name_char = [&](char c) { return alnum(c) || std::strchr("._%+-", c) != nullptr; };
    auto domain_char = [&](char c) { return alnum(c) || c == '-' || c == '.'; };
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
        // The name is scanned backwards from "@", but not past done: the text before that point
        // has already been written out or replaced.
        std::size_t begin = at;
        while (begin > done && name_char(text[begin - 1])) --begin;
        std::size_t end = at + 1;
        while (end < text.size() && domain_char(text[end])) ++end;
        while (end > at + 1 && !alnum(text[end - 1])) --end;  // "a@b.org." ends a sentence
        const std::size_t dot = text.rfind('.', end - 1);
        // end - dot < 3 asks for at least two characters after the last dot. Skipping here leaves
        // done where it was, so the passed-over text is still copied later.
        if (begin == at || dot == std::string::npos || dot <= at + 1 || end - dot < 3) continue;
        if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dot) + 1,
                         text.begin() + static_cast<std::ptrdiff_t>(end),
                         [](char c) { return upper_letter(c) || lower_letter(c); }))
            continue;
        out.append(text, done, begin - done);
        out += "[e-mail]";
        done = end;
        at = end - 1;
    }
    out.append(text, done, std::string::npos);
    return out;
}

}  // namespace

SavedValues saved_values() {
    // Every file the program keeps them in: the saved sessions and receivers (and those set
    // aside as unreadable), activity.ini's shared station, and the engines' profiles in the
    // state folder, which outlive a session whose own file is gone.
    SavedValues saved;
    std::vector<std::pair<fs::path (*)(), std::vector<std::string>>> places{
        {platform::spotter_config_folder, {".conf", ".unreadable", ".ini"}},
        {platform::spotter_state_folder, {".conf"}},
    };
    int files = 0;
    // A folder that cannot be found is skipped, so the other one still gives its values. The limit
    // of 200 counts matching files over both folders together.
    for (const auto& [where, endings] : places) {
        fs::path folder;
        try {
            folder = where();
        } catch (const std::exception&) {
            continue;
        }
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end && files < 200;
             it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (std::none_of(endings.begin(), endings.end(),
                             [&](const std::string& e) { return name.ends_with(e); }) ||
                !it->is_regular_file(ec))
                continue;
            ++files;
            file_secrets(it->path(), saved);
        }
    }
    auto& secrets = saved.secrets;
    // Longer first, so a grid goes whole before its square does.
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return saved;
}

// Copies the text and replaces whole words. Exemptions are checked before shapes, since a serial
// such as 1A2B also fits the call pattern. The comparison with kept is exact, including case.
std::string mask_station_words(const std::string& text, const std::set<std::string>& devices) {
    // What the text itself calls a serial is a device's too ("serial=1A2B").
    std::set<std::string> kept = devices;
    // Collected over the whole text before anything is replaced, so a serial named once near the
    // end is also kept where it appears earlier without the word "serial". The pattern is compiled
    // once, on the first call.
    static const std::regex named(R"(\bserial(?: number)?\s*[=:]?\s*([A-Za-z0-9]+))",
                                  std::regex::icase | std::regex::optimize);
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it)
        kept.insert((*it)[1].str());
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (!word_char(text[i])) {
            out += text[i++];
            continue;
        }
        std::size_t end = i;
        while (end < text.size() && word_char(text[end])) ++end;
        const std::string word = text.substr(i, end - i);
        // Whatever joins it to other words (KD8QZ_backup, files/KD8QZ_2026), a call stays a call.
        std::string mask;
        // The full word is tried first, so that KD8QZ/P is replaced together with its ending. Just
        // when that gives no mask is a word with slashes taken apart.
        if (!kept.count(word) && !usb_id(text, i, end) && !made_name_end(text, i, end))
            mask = station_mask(word);
        if (!mask.empty()) {
            out += mask;
        } else if (word.find('/') != std::string::npos) {
            // A path or a list: each piece on its own.
            std::size_t from = 0;
            // For "files/KD8QZ" the pieces are "files", which stays, and "KD8QZ", giving
            // "files/[callsign]". The slash is written back between pieces, and from ends at size
            // + 1 after the last piece, which stops the loop.
            while (from <= word.size()) {
                std::size_t slash = std::min(word.find('/', from), word.size());
                const std::string piece = word.substr(from, slash - from);
                const bool stays = kept.count(piece) || made_name_end(text, i + from, i + slash);
                const std::string m = stays ? "" : station_mask(piece);
                out += m.empty() ? piece : m;
                if (slash < word.size()) out += '/';
                from = slash + 1;
            }
        } else {
            out += word;
        }
        i = end;
    }
    return out;
}

// Masked values come from three sources: the input, the files on disk and the profile passed in.
// The profile is searched too because it may hold values that no file has.
std::string report_text(const Input& input) {
    std::vector<std::string> secrets = input.secrets;
    SavedValues saved = saved_values();
    for (auto& s : saved.secrets) secrets.push_back(s);
    // The serials are moved out after the secrets were copied; saved is not used again. The labels
    // of the line maps are added as devices too, since they become headings in the report.
    std::set<std::string> devices = std::move(saved.serials);
    for (const auto* lines : {&input.error_lines, &input.performance_lines, &input.gpu_lines})
        for (const auto& [label, _] : *lines) devices.insert(label);
    if (input.profile) {
        for (const auto& r : input.profile->receivers) devices.insert(r.serial);
        for (const auto& [key, value] : input.profile->values)
            for (auto& s : vellix::diag::secret_values(key, value)) secrets.push_back(s);
        for (const auto& r : input.profile->receivers)
            for (const auto& [key, value] : r.values)
                for (auto& s : vellix::diag::secret_values(key, value)) secrets.push_back(s);
    }
    // A log whose folder cannot be found says so in its section.
    auto tail = [](fs::path (*where)(), std::size_t n) -> std::string {
        try {
            return tail_lines(where(), n);
        } catch (const std::exception& e) {
            return std::string("(") + e.what() + ")\n";
        }
    };
    const fs::path program_folder = platform::program_directory();

    std::string out = "Morlith diagnostics\n";
    out += "Written: " + utc_text("%Y-%m-%d %H:%M:%S UTC") + "\n";
    out += std::string("Version: ") + program_version + "\n";
    out += system_version() + "\n";
    out += "Program folder: " + program_folder.string() + "\n";
    out += "Receiver program used: " + input.receiver_program + "\n";
    // Written relative to the program folder so that it can be joined like the other names: with
    // the program in /opt/x/bin and data in /opt/x/share it is "../share/firmware/SDDC_FX3.img",
    // and lexically_normal below resolves the "..".
    const fs::path installed_firmware =
        (platform::spotter_data_folder() / "firmware" / "SDDC_FX3.img")
            .lexically_relative(program_folder);
    for (const std::string& name :
         {std::string("morlith"), std::string("morlithw"), std::string("morlith-service"),
          std::string("firmware/SDDC_FX3.img"), installed_firmware.string()}) {
        std::error_code ec;
        fs::path file = (program_folder / name).lexically_normal();
        auto size = fs::file_size(file, ec);
        // Whatever error file_size gives is shown as "absent", including a file that exists but
        // cannot be examined.
        out += std::string("  ") + name + ": " +
               (ec ? std::string("absent") : "present, " + std::to_string(size) + " bytes") + "\n";
    }
    out += std::string("Launcher window open: ") +
           (input.window_open ? "yes" : "no (report written from the command line)") +
           "; receivers running: " + std::to_string(input.receivers_running) + "\n";

    const auto& titles = section_titles();
    auto section = [&](Section s, const std::string& content) {
        out += "\n==== " + titles[s] + " ====\n" + content;
    };

    // An empty listing_time means that the input carries no listing; the section then shows the
    // report file on disk instead.
    if (!input.listing_time.empty()) {
        std::string text = "At " + input.listing_time +
                           " (local time), result: " + input.listing_result + "\n--- output ---\n" +
                           input.listing_output + "\n--- error output ---\n" +
                           input.listing_errors + "\n--- explanations shown ---\n";
        for (const auto& note : input.listing_notes) text += note + "\n";
        section(listing, text);
    } else {
        section(listing, tail(platform::discovery_report, 400));
    }
    section(usb_devices_section, usb_devices());
    std::string census_text;
    // An exception becomes the section's text, so a failed census does not cost the user the rest
    // of the report. The GPU check below is handled the same way.
    try {
        std::string error;
        auto nodes = usb_census::rx888_nodes(&error);
        census_text = usb_census::report(nodes, error);
        if (!census_text.empty() && census_text.back() != '\n') census_text += "\n";
    } catch (const std::exception& e) {
        census_text = std::string("(the census failed: ") + e.what() + ")\n";
    }
    section(census, census_text);
    std::string gpu_text;
    try {
        gpu_text = gpu_status_report();
        // The final line feed is added where it is missing so that the "---" heading that follows
        // starts on its own line.
        if (!gpu_text.empty() && gpu_text.back() != '\n') gpu_text += "\n";
    } catch (const std::exception& e) {
        gpu_text = std::string("(the GPU check failed: ") + e.what() + ")\n";
    }
    gpu_text += "--- what the receivers said about the GPU ---\n";
    if (input.gpu_lines.empty())
        gpu_text += "(no receiver has said anything about the GPU this session)\n";
    else
        per_receiver(gpu_text, input.gpu_lines, true);
    section(gpu, gpu_text);
    section(usb_log, tail(platform::usb_log_file, 400));
    section(usb_service, "state: " + platform::usb_service::state() + "\n" +
                             tail(platform::usb_service_log, 200));
    // This section and the next hold fixed text, which keeps the titles and their order complete
    // even though Linux has no such steps.
    section(usb_drivers,
            "Linux has no USB driver installation step: the kernel binds its own drivers to the "
            "receivers (the census above shows which).\n");
    section(gpu_setup,
            "Linux has no GPU set-up step at installation: the NVIDIA driver comes with the "
            "system's own packages (the GPU section above shows what was found).\n");
    std::string text;
    per_receiver(text, input.performance_lines, false);
    section(performance, text.empty() ? "(none this session)\n" : text);
    text.clear();
    per_receiver(text, input.error_lines, false);
    section(errors, text.empty() ? "(none this session)\n" : text);
    section(launcher_messages, tail(platform::launcher_log_file, 400));
    section(settings, input.profile ? settings_listing(*input.profile) : "(no saved settings)\n");
    std::string gui_log;
    // state_path takes a file name, so it does not fit the tail helper, which accepts a function
    // without arguments; the same handling is repeated here.
    try {
        gui_log = tail_lines(launcher::state_path("gui.log"), 200);
    } catch (const std::exception& e) {
        gui_log = std::string("(") + e.what() + ")\n";
    }
    section(reception, gui_log);

    // The home folder, then the private values.
    if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
        // The home folder goes first: its path may contain a private value, such as a call used as
        // the user name, and replacing that value first would leave a path that no longer matches.
        // Trailing slashes are removed so that "/home/u/" also matches "/home/u".
        std::string h = home;
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        out = vellix::diag::redact(out, {h}, "~");
    }
    // Addresses must be masked after this and before the station words: a call inside an address,
    // once turned into "[callsign]", would end in a bracket and no longer be recognised as the
    // name before the "@".
    out = vellix::diag::redact(out, secrets, "[redacted]");
    // Calls, grids and addresses no place told: the station's lines in a log outlive its
    // settings.
    out = mask_station_words(mask_addresses(out), devices);
    // Cutting comes after masking, because a private value split by the limit would no longer
    // match and its first half would stay in the report.
    return cut_report(std::move(out));
}

fs::path write(const Input& input) {
    // The text is built before the folder is created, so an exception while building leaves
    // nothing on disk. The time in the file name is read afterwards and can be slightly later than
    // the "Written:" line.
    std::string text = report_text(input);
    fs::path path =
        fs::path(input.local_folder) / ("diagnostics-" + utc_text("%Y%m%d-%H%M%S") + "Z.txt");
    platform::create_private_folder(path.parent_path());
    // It holds what the masking could not know to take out: the owner's alone.
    if (!platform::write_private_file(path.string(), text))
        throw std::runtime_error("Could not write " + path.string());
    return path;
}

}  // namespace diagnostics
