/*
 * Carries a stop request from a signal, a control code or the program itself to whoever waits for
 * it, and reports progress to systemd. run() strips --service, sets running, starts the control
 * thread and then calls the body. Under the service a signal writes a byte to a pipe, and the
 * control thread reads it, reports and calls set_stop; in a console the handler calls set_stop
 * directly. The flag and the event descriptor then end the loop in wait_for_stop, which runs the
 * caller's callback.
 */
#include "platform/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include "platform/product_folders.hpp"
#include "platform/stop.hpp"
#include "platform/system.hpp"
#include "platform/thread.hpp"

namespace platform::os {
namespace fs = std::filesystem;

namespace service {

std::atomic<bool> running{false};

namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop is set from a signal handler");
// Made before main, as the stop must exist before any signal can arrive.
const int stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
std::atomic<std::uint32_t> checkpoint{1};

}  // namespace

void set_stop() {
    // Flag before event: a waiter woken by the descriptor must find the flag already set. Both
    // steps are allowed in a signal handler.
    stop_flag.store(true);
    std::uint64_t one = 1;
    if (stop_event >= 0) (void)!::write(stop_event, &one, sizeof one);
}

bool stop_is_set() { return stop_flag.load(); }

int stop_fd() { return stop_event; }

bool report(std::uint32_t state, std::uint32_t exit_code, std::uint32_t wait_hint_ms) {
    if (!running.load() || !std::getenv("NOTIFY_SOCKET")) return false;
    std::uint32_t point = (state == service_running || state == service_stopped) ? 0 : checkpoint.fetch_add(1);
    std::string message, status;
    if (state == service_running) {
        status = "Running";
        message = "READY=1\n";
    } else if (state == service_stop_pending) {
        status = "Stop pending (check point " + std::to_string(point) + ", wait hint " + std::to_string(wait_hint_ms) +
                 " ms)";
        // Widened to 64 bits before the change from milliseconds to microseconds (5000 becomes
        // 5000000), as 32 bits would overflow above 4294967 ms.
        message = "STOPPING=1\nEXTEND_TIMEOUT_USEC=" + std::to_string(std::uint64_t{wait_hint_ms} * 1000) + "\n";
    } else if (state == service_stopped) {
        status = exit_code == 0 ? "Stopped" : "Stopped (exit code " + std::to_string(exit_code) + ")";
    } else {
        status = "State " + std::to_string(state) + " (check point " + std::to_string(point) + ")";
    }
    message += "STATUS=" + status;
    std::cerr << "Service status: " << status << '\n';
    return ::sd_notify(0, message.c_str()) > 0;
}

}  // namespace service

namespace {

std::atomic<int> control_pipe_in{-1};  // written by the signal handler under the service

void on_service_stop_signal(int) {
    // The handler can interrupt code that is about to read errno, and write may change it.
    int saved = errno;
    int pipe_in = control_pipe_in.load();
    if (service::running.load() && pipe_in >= 0) {
        unsigned char byte = 1;
        (void)!::write(pipe_in, &byte, 1);
    } else {
        service::set_stop();
    }
    errno = saved;
}


// The service manager's stop arrives as a signal; the control handler runs on a
// thread of its own, as it must report before it sets the stop.
void start_control_thread() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    // Stored before the handlers go in, so a signal arriving at once finds the pipe. While no pipe
    // is stored, the handler falls back to set_stop.
    control_pipe_in.store(fds[1]);
    install_stop_signals();
    std::thread([out = fds[0]] {
        platform::name_this_thread("service-control");
        while (!service::stop_is_set()) {
            pollfd p{out, POLLIN, 0};
            // The timeout lets the thread notice a stop set by other means and end.
            if (::poll(&p, 1, 500) <= 0) continue;
            unsigned char byte;
            if (::read(out, &byte, 1) == 1) control(control_stop);
        }
    }).detach();
}

std::atomic<bool> stopped{false};
const std::function<void()>* stopping_now = nullptr;

}  // namespace

void install_stop_signals() {
    struct sigaction action {};
    action.sa_handler = on_service_stop_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

std::uint32_t control(std::uint32_t code) {
    switch (code) {
    case control_stop:
    case control_shutdown:
    case control_preshutdown:
        // Report first: once the stop is set, the waiting thread may finish and report stopped
        // before this message is sent.
        service::report(service_stop_pending, 0, 5000);
        service::set_stop();
        return 0;
    case control_interrogate:
        return 0;
    default:
        return error_call_not_implemented;
    }
}

int run(int argc, char** argv, Body body, Setup setup) {
    // Zero or more is the exit code of a finished setup verb; a negative value means carry on.
    int verb = setup ? setup(argc, argv) : -1;
    if (verb >= 0) return verb;
    if (argc <= 0) return body(argc, argv);
    std::vector<char*> kept;
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]) != "--service") kept.push_back(argv[i]);
    if (static_cast<int>(kept.size()) == argc) return body(argc, argv);

    // Set before the control thread starts, as the signal handler, report and prepare choose their
    // behaviour by it.
    service::running.store(true);
    if (!std::getenv("NOTIFY_SOCKET")) {
        std::cerr << "--service is for the service manager (a systemd unit of Type=notify); run the program "
                     "without --service in a console\n";
        return 1;
    }
    start_control_thread();
    int count = static_cast<int>(kept.size());
    kept.push_back(nullptr);
    service::report(service_running, 0, 0);
    int result = body(count, kept.data());
    service::report(service_stopped, result == 0 ? 0 : error_service_specific, 0);
    return result;
}

void prepare(const std::string& log_name) {
    bool no_error_stream = ::fcntl(2, F_GETFD) < 0;
    if (!no_error_stream && !service::running.load()) return;
    try {
        fs::path folder = service::running.load() ? platform::web_sdr_logs_folder() : platform::web_sdr_user_folder();
        fs::create_directories(folder);
        fs::path file = folder / log_name;
        std::error_code ec;
        // Checked only here, when the log is opened; the rename replaces an earlier ".1", so one
        // old log is kept.
        if (fs::is_regular_file(file, ec) && fs::file_size(file, ec) > 4194304) {
            fs::path old = file;
            old += ".1";
            fs::rename(file, old, ec);
        }
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) return;
        std::fflush(stderr);
        // When descriptor 2 was closed, open may return 2 itself, and closing it would lose the
        // log.
        if (fd != 2) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    } catch (...) {
        // Standard error stays where it was.
    }
}

bool claim_single_instance(const std::string& lock_file) {
    std::error_code ec;
    fs::create_directories(fs::path(lock_file).parent_path(), ec);
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::cerr << "cannot open the single-instance lock " << lock_file << ": " << error_text(errno) << '\n';
        return false;
    }
    // Closing this descriptor would release the lock, so on success it is left open and not
    // stored.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;  // held until the process ends
    ::close(fd);
    return false;
}

void wait_for_stop(const std::function<void()>& stopping) {
    stopping_now = &stopping;
    install_stop_signals();
    platform::StopEvent own;
    for (;;) {
        if (stopped.load() || service::stop_is_set() || own.is_set()) break;
        pollfd fds[2] = {{service::stop_fd(), POLLIN, 0}, {own.fd(), POLLIN, 0}};
        ::poll(fds, own.fd() >= 0 ? 2 : 1, 200);
    }
    bool reporting = service::running.load();
    if (reporting) service::report(service_stop_pending, 0, 5000);
    // The exchange lets the callback run once even if several waits end, and it runs after the
    // pending report.
    if (!stopped.exchange(true)) (*stopping_now)();
    if (reporting) service::report(service_stopped, 0, 0);
}

// Looks at the first argument only; 1 makes run() return with that exit code, while -1 lets the
// program go on.
int no_setup(int argc, char** argv) {
    if (argc < 2) return -1;
    std::string verb = argv[1];
    for (const char* v : {"--install", "--uninstall", "--stop-all", "--start-all", "--set-owner", "--stay-on-air"}) {
        if (verb == v) {
            std::cerr << verb << ": installing and setting up the service is not available in this version\n";
            return 1;
        }
    }
    return -1;
}

}  // namespace platform::os
