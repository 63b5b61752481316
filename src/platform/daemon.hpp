#pragma once
// Daemons: a program that runs on after its start, under the service manager (a systemd
// unit of Type=notify) or detached from its console, found again through its pid file.
#include <chrono>
#include <memory>
#include <string>

namespace platform {

// The running side: made by Daemon::detach, tells whoever started the program that it
// is ready or that it failed.
class DaemonRun {
public:
    // Under the service manager (NOTIFY_SOCKET set) the program stays in the foreground.
    // Otherwise it forks into a new session with standard input on /dev/null, and this
    // call returns only in that daemon; the launching process waits up to `limit` for
    // the daemon's word and then ends: exit code 0 once the daemon is ready (after
    // `started(pid)`), else it throws the daemon's failure text. In both cases standard
    // output and error go to the log file (appended). Throws "Cannot open the log file L: ...".
    static std::unique_ptr<DaemonRun> detach(const std::string& log_file, std::chrono::seconds limit,
                                             void (*started)(unsigned long pid));
    ~DaemonRun();
    DaemonRun(const DaemonRun&) = delete;
    DaemonRun& operator=(const DaemonRun&) = delete;

    // The program is up (READY=1 to the service manager); only the first call counts.
    void ready();
    // The program ends with this error before or after it was ready.
    void fail(const std::string& message);

private:
    DaemonRun() = default;
    int launcher_ = -1;  // pipe to the launcher of a detached daemon
    bool service_ = false;
    bool ready_ = false;
};

// A pid file held for the life of the object: locked, holding this process's id, and
// removed at the end. Throws "Another daemon (process N) already uses the pid file P"
// or "Cannot write the pid file P: ...".
class PidFile {
public:
    explicit PidFile(const std::string& path);
    ~PidFile();
    PidFile(const PidFile&) = delete;
    PidFile& operator=(const PidFile&) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

// The process id of the live daemon that holds the pid file and runs as this user.
// Throws when the file is missing or unreadable, names no process, a process that has
// ended or that did not write it (a stale file), or one of another user.
unsigned long daemon_of_pid_file(const std::string& path);

// Sends the process a stop request and waits up to `limit` for it to end; true when it ended.
bool stop_and_wait(unsigned long pid, std::chrono::milliseconds limit);

}  // namespace platform
