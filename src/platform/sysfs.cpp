#include "platform/sysfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system.hpp"

namespace platform {

std::string sysfs_attribute(const std::filesystem::path& file) {
    // An attribute is at most a page; never more is read, whatever the path leads to.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    char buffer[4096];
    ssize_t n;
    do n = ::read(fd, buffer, sizeof buffer);
    while (n < 0 && errno == EINTR);
    ::close(fd);
    std::string line(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    line = line.substr(0, line.find('\n'));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string write_sysfs_attribute(const std::filesystem::path& file, const std::string& value) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return platform::os::error_text(errno);
    ssize_t n;
    do n = ::write(fd, value.data(), value.size());
    while (n < 0 && errno == EINTR);
    int error = errno;
    ::close(fd);
    return n == static_cast<ssize_t>(value.size()) ? "" : platform::os::error_text(n < 0 ? error : EIO);
}

}  // namespace platform
