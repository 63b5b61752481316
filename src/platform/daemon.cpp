#include "platform/daemon.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/owned_file.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"

namespace platform {

namespace {

std::string error_of(int code) { return std::strerror(code); }

void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

// The launcher's side: the daemon's word is "R<pid>\n" or "F<pid>\n<message>".
[[noreturn]] void await_daemon(int word, std::chrono::seconds limit, const std::string& log_file,
                               void (*started)(unsigned long)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string said;
    char buffer[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{word, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) continue;
        ssize_t n = ::read(word, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        said.append(buffer, static_cast<std::size_t>(n));
        if (said[0] == 'R' && said.find('\n') != std::string::npos) break;
    }
    ::close(word);
    auto line_end = said.find('\n');
    unsigned long pid = line_end == std::string::npos ? 0 : std::strtoul(said.c_str() + 1, nullptr, 10);
    if (!said.empty() && said[0] == 'R' && pid != 0) {
        started(pid);
        std::fflush(stdout);
        std::exit(0);
    }
    if (!said.empty() && said[0] == 'F' && line_end != std::string::npos)
        throw std::runtime_error(said.substr(line_end + 1));
    if (said.empty() && std::chrono::steady_clock::now() < deadline)
        throw std::runtime_error("The daemon ended before it was ready; see " + log_file);
    throw std::runtime_error("The daemon did not report that it is ready within " + std::to_string(limit.count()) +
                             " s; see " + log_file);
}

}  // namespace

std::unique_ptr<DaemonRun> DaemonRun::detach(const std::string& log_file, std::chrono::seconds limit,
                                             void (*started)(unsigned long pid)) {
    std::unique_ptr<DaemonRun> run(new DaemonRun);
    int log = open_owned(log_file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0) throw std::runtime_error("Cannot open the log file " + log_file + ": " + open_owned_error(errno));
    std::fflush(stdout);
    std::fflush(stderr);

    if (const char* socket = std::getenv("NOTIFY_SOCKET"); socket && *socket) {
        run->service_ = true;
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::close(log);
        return run;
    }

    int word[2];
    if (::pipe2(word, O_CLOEXEC) != 0) {
        int error = errno;
        ::close(log);
        throw std::runtime_error("Cannot start the daemon: " + error_of(error));
    }
    pid_t first = ::fork();
    if (first < 0) {
        int error = errno;
        ::close(log);
        ::close(word[0]);
        ::close(word[1]);
        throw std::runtime_error("Cannot start the daemon: " + error_of(error));
    }
    if (first > 0) {
        ::close(log);
        ::close(word[1]);
        int status = 0;
        while (::waitpid(first, &status, 0) < 0 && errno == EINTR) {
        }
        await_daemon(word[0], limit, log_file, started);
    }
    // The middle process leads a new session and leaves at once, so the daemon is no
    // session leader and can never take a terminal again.
    ::close(word[0]);
    ::setsid();
    pid_t second = ::fork();
    if (second != 0) ::_exit(second < 0 ? 1 : 0);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::close(null);
    }
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::close(log);
    run->launcher_ = word[1];
    return run;
}

DaemonRun::~DaemonRun() {
    if (launcher_ >= 0) ::close(launcher_);
    if (service_) ::sd_notify(0, "STOPPING=1");
}

void DaemonRun::ready() {
    if (ready_) return;
    ready_ = true;
    if (service_) ::sd_notify(0, "READY=1\nSTATUS=Running");
    if (launcher_ >= 0) {
        write_all(launcher_, std::string("R").append(std::to_string(::getpid())).append("\n"));
        ::close(launcher_);
        launcher_ = -1;
    }
}

void DaemonRun::fail(const std::string& message) {
    if (service_) ::sd_notify(0, ("STATUS=" + message).c_str());
    if (launcher_ >= 0) {
        write_all(launcher_, std::string("F").append(std::to_string(::getpid())).append("\n").append(message));
        ::close(launcher_);
        launcher_ = -1;
    }
}

PidFile::PidFile(const std::string& path) : path_(path) {
    fd_ = open_owned(path, O_RDWR | O_CREAT, 0644);
    if (fd_ < 0) throw std::runtime_error("Cannot write the pid file " + path + ": " + open_owned_error(errno));
    // A record lock names its holder, so --kill can tell the writer from a reused pid.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd_, F_SETLK, &lock) != 0) {
        struct flock held {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        ::fcntl(fd_, F_GETLK, &held);
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Another daemon (process " + std::to_string(held.l_pid) +
                                 ") already uses the pid file " + path);
    }
    std::string text = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        int error = errno;
        ::close(fd_);
        fd_ = -1;
        throw std::runtime_error("Cannot write the pid file " + path + ": " + error_of(error));
    }
}

PidFile::~PidFile() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
}

unsigned long daemon_of_pid_file(const std::string& path) {
    int fd = open_owned(path, O_RDONLY);
    if (fd < 0) {
        int error = errno;
        if (error == ENOENT) throw std::runtime_error("No daemon is running: there is no pid file " + path);
        throw std::runtime_error("Cannot read the pid file " + path + ": " + open_owned_error(error));
    }
    char buffer[32] = {};
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    bool asked = ::fcntl(fd, F_GETLK, &held) == 0;
    ::close(fd);

    char* end = nullptr;
    unsigned long pid = n > 0 ? std::strtoul(buffer, &end, 10) : 0;
    if (pid == 0 || pid > 4194304 || (end && *end != '\n' && *end != '\0'))
        throw std::runtime_error("The pid file " + path + " holds no process id");
    std::string id = std::to_string(pid);
    if (stop_event_name(pid).empty())
        throw std::runtime_error("The pid file " + path + " is stale: process " + id + " is not running");
    std::string user = platform::os::process_user(static_cast<pid_t>(pid));
    if (!user.empty() && user != platform::os::own_account())
        throw std::runtime_error("The pid file " + path + " names process " + id + ", which belongs to another user (" +
                                 platform::os::account_name(user) + ")");
    if (!asked || held.l_type == F_UNLCK || static_cast<unsigned long>(held.l_pid) != pid)
        throw std::runtime_error("The pid file " + path + " is stale: process " + id +
                                 " is not the daemon that wrote it");
    return pid;
}

bool stop_and_wait(unsigned long pid, std::chrono::milliseconds limit) {
    std::string running = stop_event_name(pid);
    if (running.empty()) return true;
    void* request = request_stop(pid);
    if (!request) return stop_event_name(pid) != running;
    auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!(ended = stop_event_name(pid) != running) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close_stop_request(request);
    return ended;
}

}  // namespace platform
