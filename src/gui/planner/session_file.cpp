// Why a session file cannot be read, told as a person would: before its lines are parsed, so
// a typo in a path or a picture given as a profile reads as what it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

std::string session_file_problem(const std::string& path) {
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
    // A profile is at most 1 MiB; what lies beyond is the line reader's to refuse.
    std::string bytes;
    char block[65536];
    ssize_t n = 0;
    while (bytes.size() <= (1u << 20) && (n = ::read(fd, block, sizeof block)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        bytes.append(block, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (n < 0) return file + " cannot be read.";
    if (blank(bytes)) return file + " is empty.";
    // A character cut at the read limit is still text.
    if (bytes.size() > (1u << 20)) {
        bytes.resize(1u << 20);
        for (int back = 0; back < 3 && static_cast<unsigned char>(bytes.back()) >= 0x80; ++back)
            bytes.pop_back();
    }
    if (!text_like(bytes)) return file + " is not a text file: it holds binary data, not settings.";
    return "";
}

}  // namespace launcher
