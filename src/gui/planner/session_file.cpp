// Why a session file cannot be read, told as a person would: before its lines are parsed, so
// a typo in a path or a picture given as a profile reads as what it is. Then its lines, read
// as the engine reads a line, taking what hands and editors write: a byte-order mark, any
// line ends, a key given twice; the keys a newer version wrote and the lines that do not
// read are set aside to be written back as they were.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/app/engine_options.hpp"
#include "engine/core/ascii.hpp"
#include "engine/core/config_file.hpp"
#include "gui/planner/plan.hpp"
#include "platform/text.hpp"

namespace launcher {

namespace {

// Text a person wrote or Morlith saved: UTF-8 without control characters but tab, line
// ends and form feed.
bool text_like(const std::string& bytes) {
    for (unsigned char c : bytes)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f') || c == 0x7F)
            return false;
    return platform::valid_utf8(bytes);
}

bool blank(const std::string& bytes) {
    return bytes.find_first_not_of(" \t\r\n\f") == std::string::npos;
}

}  // namespace

namespace {

// What the engine's reader takes at most: a settings file and one of its lines.
constexpr std::size_t file_limit = 1u << 20;
constexpr std::size_t line_limit = 4096;
// Keys set aside as a newer version's at most.
constexpr std::size_t most_unknown = 200;
const char* const session_format = "multi-receiver-v1";

// The text, or why the file cannot hold settings.
std::string read_text(const std::string& path, std::string& bytes) {
    const std::string file = "The configuration file " + path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return file + " does not exist.";
        if (errno == EACCES) return file + " cannot be reached: you may not open its folder.";
        return file + " cannot be opened.";
    }
    if (S_ISDIR(st.st_mode)) return path + " is a folder, not a configuration file.";
    if (!S_ISREG(st.st_mode)) return file + " is not a regular file.";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno == EACCES || errno == EPERM
                   ? file + " cannot be read: you have no permission to read it."
                   : file + " cannot be opened.";
    char block[65536];
    ssize_t n = 0;
    while (bytes.size() <= file_limit && (n = ::read(fd, block, sizeof block)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) return file + " cannot be read.";
    if (blank(bytes)) return file + " is empty.";
    // Morlith writes a few kilobytes: a file beyond the reader's limit is another file.
    if (bytes.size() > file_limit) {
        // A character cut at the read limit is still text.
        std::string head = bytes.substr(0, file_limit);
        for (int back = 0; back < 3 && static_cast<unsigned char>(head.back()) >= 0x80; ++back)
            head.pop_back();
        if (!text_like(head))
            return file + " is not a text file: it holds binary data, not settings.";
        return file + " is larger than a settings file can be (over 1 MiB): it is not one of " +
               "Morlith's settings files, or something wrote into it.";
    }
    return "";
}

// The lines as an editor shows them: each ends at LF, CR LF or a CR alone.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at));
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

// What keeps a line from being read as text, or "".
std::string not_text(const std::string& line) {
    if (line.size() > line_limit)
        return "the line is longer than a settings line can be (over 4096 characters)";
    for (unsigned char c : line)
        if ((c < 0x20 && c != '\t' && c != '\f') || c == 0x7F) {
            char code[8];
            std::snprintf(code, sizeof code, "0x%02X", c);
            return std::string("the line holds a control character (byte ") + code +
                   "), which no setting holds";
        }
    if (!platform::valid_utf8(line)) return "the line is not UTF-8 text";
    return "";
}

// A key and value the writer can put back as they were read.
std::string not_writable(const std::string& key, const std::string& value) {
    if (key.empty() || key.find_first_of("=# \t\f") != std::string::npos)
        return "\"" + key + "\" is no setting's name";
    if (value.find('\'') != std::string::npos && value.find('"') != std::string::npos)
        return "the value holds both kinds of quotation mark, which no setting is written with";
    return "";
}

// Keys of the session form and channel keys: the engine's reader knows them by their start.
bool family_key(const std::string& key) {
    for (const char* start : {"receiver.", "band.", "audio.", "analysis."})
        if (key.rfind(start, 0) == 0) return true;
    return key == "gui-format";
}

// Why the engine refuses the value of one of its keys or of a receiver's setting, whatever
// the other lines say, or "".
std::string refused_setting(const std::string& key, const std::string& value) {
    std::string option = key;
    if (key.rfind("receiver.", 0) == 0) {
        option = key.substr(key.find('.', 9) + 1);
        // A receiver's empty setting is its default.
        if (!device_keys().count(option) || value.empty()) return "";
    } else if (!admitted_config_key(key, false)) {
        return "";
    }
    return refused_value(option, value, backend_rules());
}

// A setting as a person reads it in an alert: its key and the start of its value.
std::string setting_text(const std::string& key, const std::string& value) {
    std::size_t cut = std::min<std::size_t>(value.size(), 40);
    while (cut < value.size() && cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80)
        --cut;
    return key + " = \"" + value.substr(0, cut) + (cut < value.size() ? "..." : "") + "\"";
}

}  // namespace

SessionText read_session_text(const std::string& path, const std::string& text) {
    SessionText read;
    const std::vector<std::string> lines = split_lines(text);
    std::map<std::string, int> given;
    auto keep = [&](std::size_t number, const std::string& line, const std::string& why) {
        read.kept.push_back(line);
        read.problems.push_back("Line " + std::to_string(number) + " of the configuration file " +
                                path + ": " + why);
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t number = i + 1;
        std::string line = lines[i];
        // An editor's byte-order mark is no part of the line it stands before.
        if (line.rfind(utf8_byte_order_mark, 0) == 0) line.erase(0, 3);
        // A note in any bytes is still a note.
        const std::string_view trimmed = trim_blanks(line, " \t\f");
        if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';') continue;
        if (std::string why = not_text(line); !why.empty()) {
            keep(number, lines[i], why);
            continue;
        }
        std::optional<std::pair<std::string, std::string>> entry;
        try {
            entry = split_config_line(line);
        } catch (const std::runtime_error& e) {
            keep(number, lines[i], e.what());
            continue;
        }
        if (!entry) continue;
        auto& [key, value] = *entry;
        if (std::string why = not_writable(key, value); !why.empty()) {
            keep(number, lines[i], why);
            continue;
        }
        const bool ours = admitted_config_key(key, true);
        const std::string written = value;
        try {
            value = stored_config_value(key, value);
            if (key == "gui-format" && value != session_format)
                throw SessionFormatError("Line " + std::to_string(number) +
                                         " of the configuration file " + path +
                                         ": Unsupported GUI profile format");
            if (family_key(key) && key != "gui-format")
                (void)session_profile({{"gui-format", session_format}, {key, value}});
            // A value the engine would refuse is said with its line, not at Start.
            if (std::string why = ours ? refused_setting(key, value) : ""; !why.empty())
                throw std::runtime_error(why);
        } catch (const SessionFormatError&) {
            throw;
        } catch (const std::runtime_error& e) {
            keep(number, lines[i], setting_text(key, written) + " is refused: " + e.what());
            continue;
        }
        // Of a key given twice the last is in use, as in every other settings file.
        if (++given[key] == 2) read.repeated.push_back(key);
        (ours ? read.values : read.unknown)[key] = value;
        (ours ? read.unknown : read.values).erase(key);
        // A newer version adds a few keys; hundreds make some other file.
        if (read.unknown.size() > most_unknown)
            throw SessionFileError("The configuration file " + path + " holds more than " +
                                   std::to_string(most_unknown) +
                                   " settings this version does not know: it is not one of "
                                   "Morlith's settings files.");
    }
    std::sort(read.repeated.begin(), read.repeated.end());
    read.text = text_like(text);
    return read;
}

std::string session_file_problem(const std::string& path) {
    std::string bytes;
    return read_text(path, bytes);
}

std::string session_file_text(const std::string& path) {
    std::string bytes;
    if (std::string problem = read_text(path, bytes); !problem.empty())
        throw SessionFileError(problem);
    return bytes;
}

}  // namespace launcher
