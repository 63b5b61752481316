// Why a session file cannot be read, told as a person would: before its lines are parsed, so
// a typo in a path or a picture given as a profile reads as what it is. Then its lines, read
// by the engine's own reader, with the keys a newer version wrote set aside.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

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
    // A character cut at the read limit is still text.
    std::string head = bytes.substr(0, file_limit);
    if (bytes.size() > file_limit)
        for (int back = 0; back < 3 && static_cast<unsigned char>(head.back()) >= 0x80; ++back)
            head.pop_back();
    if (!text_like(head)) return file + " is not a text file: it holds binary data, not settings.";
    // Morlith writes a few kilobytes: a file or line beyond the reader's limits is another file.
    if (bytes.size() > file_limit)
        return file + " is larger than a settings file can be (over 1 MiB): it is not one of " +
               "Morlith's settings files, or something wrote into it.";
    std::size_t number = 1;
    for (std::size_t at = 0; at < bytes.size(); ++number) {
        std::size_t end = std::min(bytes.find('\n', at), bytes.size());
        std::size_t length = end - at - (end > at && bytes[end - 1] == '\r' ? 1 : 0);
        if (length > line_limit)
            return "Line " + std::to_string(number) + " of the configuration file " + path +
                   " is longer than a settings line can be (over 4096 characters): it is not " +
                   "one of Morlith's settings files, or something wrote into it.";
        at = end + 1;
    }
    return "";
}

// "PATH:7: Expected option = value" as "Line 7 of the configuration file PATH: ...".
std::string line_error(const std::string& head_path, const std::string& path,
                       const std::string& message, std::size_t line = 0) {
    const std::string head = head_path + ":";
    if (message.rfind(head, 0) != 0) return message;
    std::size_t digits = head.size();
    while (digits < message.size() && message[digits] >= '0' && message[digits] <= '9') ++digits;
    if (digits == head.size() || message.compare(digits, 2, ": ") != 0) return message;
    const std::string number =
        line ? std::to_string(line) : message.substr(head.size(), digits - head.size());
    return "Line " + number + " of the configuration file " + path + ": " +
           message.substr(digits + 2);
}

// Text in memory as a file the engine's reader can open by path.
class TextFile {
  public:
    TextFile() : fd_(::memfd_create("morlith-session", MFD_CLOEXEC)) {}
    ~TextFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    bool usable() const { return fd_ >= 0; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
    ConfigValues read(const std::string& text, bool profile_keys) {
        if (::ftruncate(fd_, 0) != 0) throw std::runtime_error("Cannot read the settings");
        for (std::size_t done = 0; done < text.size();) {
            ssize_t n =
                ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("Cannot read the settings");
            done += static_cast<std::size_t>(n);
        }
        return configuration_values(path(), profile_keys);
    }

  private:
    int fd_;
};

// Keys of the session form and channel keys: the engine's reader knows them by their start.
bool family_key(const std::string& key) {
    for (const char* start : {"receiver.", "band.", "audio.", "analysis."})
        if (key.rfind(start, 0) == 0) return true;
    return key == "gui-format";
}

}  // namespace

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

Values read_session_values(const std::string& path, const std::string& text, Values& unknown) {
    TextFile file;
    if (!file.usable()) {
        try {
            return configuration_values(path, true);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(line_error(path, path, e.what()));
        }
    }
    // A key the engine's reader refuses by name is one a newer version knows: its line is
    // left blank for the reader (so the others keep their numbers) and its value read alone.
    std::map<std::string, bool> known;
    std::string kept;
    std::size_t number = 0;
    for (std::size_t at = 0; at <= text.size(); at = text.find('\n', at) + 1) {
        ++number;
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        const std::string trimmed(trim_blanks(line));
        const std::size_t eq = trimmed.find('=');
        const std::string key = eq == std::string::npos
                                    ? std::string()
                                    : std::string(trim_blanks(trimmed.substr(0, eq)));
        bool set_aside = false;
        if (!key.empty() && trimmed[0] != '#' && trimmed[0] != ';' && !family_key(key)) {
            auto [it, fresh] = known.try_emplace(key, true);
            if (fresh) {
                try {
                    file.read(key + " = 'true'\n", false);
                } catch (const std::runtime_error&) {
                    it->second = false;
                }
            }
            set_aside = !it->second;
        }
        if (set_aside) {
            ConfigValues one;
            try {
                one = file.read("gui-format " + trimmed.substr(eq) + "\n", true);
            } catch (const std::runtime_error& e) {
                throw std::runtime_error(line_error(file.path(), path, e.what(), number));
            }
            if (!unknown.emplace(key, one["gui-format"]).second)
                throw std::runtime_error("Line " + std::to_string(number) +
                                         " of the configuration file " + path +
                                         ": Duplicate configuration option: " + key);
            // A newer version adds a few keys; hundreds make some other file.
            if (unknown.size() > most_unknown)
                throw SessionFileError("The configuration file " + path + " holds more than " +
                                       std::to_string(most_unknown) +
                                       " settings this version does not know: it is not one of "
                                       "Morlith's settings files.");
        } else {
            kept += line;
        }
        if (end == text.size()) break;
        kept += '\n';
    }
    try {
        return file.read(kept, true);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(line_error(file.path(), path, e.what()));
    }
}

}  // namespace launcher
