#include "engine/radio/usb/usb_binder_service.hpp"

#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "engine/radio/usb/usb_binding.hpp"
#include "engine/radio/usb/usb_replug.hpp"
#include "engine/radio/usb/usb_targets.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "platform/service.hpp"
#include "platform/usb_service.hpp"

namespace usb_binder {
namespace fs = std::filesystem;
namespace us = platform::usb_service;
namespace shell = platform::os::service;

namespace {

enum class Wake { stop, arrival, request, time };

// Waits for the stop, a device arrival or a new request, at most `ms`.
Wake wait_for(int ms, us::Arrivals& arrivals, us::RequestFolder& requests) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (shell::stop_is_set()) return Wake::stop;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Wake::time;
        pollfd fds[3] = {{shell::stop_fd(), POLLIN, 0}, {arrivals.fd(), POLLIN, 0}, {requests.fd(), POLLIN, 0}};
        ::poll(fds, 3, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (shell::stop_is_set()) return Wake::stop;
        if ((fds[1].revents & POLLIN) && arrivals.drain()) return Wake::arrival;
        if ((fds[2].revents & POLLIN) && requests.drain()) return Wake::request;
    }
}

void loop(const us::Log& log) {
    const fs::path root = usb_root();
    // A fixture tree gets no kernel events; its devices folder is watched instead.
    us::Arrivals arrivals(root == "/" ? fs::path() : root / "sys" / "bus" / "usb" / "devices");
    if (arrivals.fd() < 0)
        log.line("device arrival notices are not available (" + arrivals.error() + "); looking every minute");
    Memory memory;
    us::RequestFolder requests(us::replug_folder());
    log.line(requests.prepare());
    // Engines of other accounts cannot make files here; the service makes the lock they share.
    log.line(us::prepare_firmware_lock(us::firmware_lock(), us::engine_group()));
    SysfsDeviceManager manager(root);
    SysfsBinder binder(root);
    for (;;) {
        serve_requests(requests, manager, log);
        requests.clean_up();
        std::string report;
        bind_pass(report, binder, root, &memory);
        log.line(report);
        switch (wait_for(60000, arrivals, requests)) {
        case Wake::stop:
            return;
        case Wake::arrival:
            // Let the device settle; a stop meanwhile ends the service without a pass.
            if (wait_for(700, arrivals, requests) == Wake::stop) return;
            break;
        case Wake::request:
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            break;
        case Wake::time:
            break;
        }
    }
}

// "<pid> <start>" so that clients can tell this process from a later one with its pid.
void write_pid_file(const fs::path& file) {
    unsigned long long start = 0;
    platform::process_start(static_cast<unsigned long>(::getpid()), start);
    fs::path part = file;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);
    {
        std::ofstream out(part, std::ios::trunc);
        out << ::getpid() << ' ' << start << '\n';
    }
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    ec);
    fs::rename(part, file, ec);
}

}  // namespace

int run(const std::string& product, const std::string& log_file) {
    const std::string name = product + "USB";
    std::error_code ec;
    const fs::path log_path = fs::absolute(log_file, ec);
    fs::create_directories(log_path.parent_path(), ec);
    fs::create_directories(us::service_folder(), ec);
    // Whoever can write in these folders could change what runs as the service, or
    // turn its log into a write anywhere.
    for (const fs::path& place : {platform::program_directory(), log_path.parent_path(), us::service_folder()}) {
        std::string why = us::open_to_others(place);
        if (!why.empty()) {
            std::cerr << "The " << name << " service does not run: " << why << ".\n";
            return 1;
        }
    }
    us::FileLock single(us::running_lock(product), std::chrono::seconds(2));
    if (!single.held()) {
        std::cerr << "The " << name << " service does not run: " << single.error() << ".\n";
        return 1;
    }
    platform::os::install_stop_signals();
    shell::running.store(true);
    const us::Log log(log_path);
    const fs::path pid_file = us::service_folder() / (name + ".pid");
    write_pid_file(pid_file);
    shell::report(platform::os::service_running, 0, 0);
    log.line(name + " started (" + fs::read_symlink("/proc/self/exe", ec).string() + ")");
    int failed = 0;
    try {
        loop(log);
        // The service manager hears of the stop, and how long the closing may take.
        if (shell::stop_is_set()) shell::report(platform::os::service_stop_pending, 0, 10000);
    } catch (const std::exception& e) {
        log.line(std::string("stopped by an error: ") + e.what());
        failed = 1;
    }
    log.line(name + " stopped");
    fs::remove(pid_file, ec);
    shell::report(platform::os::service_stopped, failed ? platform::os::error_service_specific : 0, 0);
    return failed;
}

namespace {

std::string without_final_newline(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

int run_hook(const std::string& product, const std::string& log_file) { return run(product, log_file) == 0 ? 0 : 1; }

int install_hook(const std::string& product, const std::string& log_file, std::string& message) {
    int code = us::install(product, log_file, message);
    message = without_final_newline(message);
    return code == 0 ? 0 : 1;
}

int remove_hook(const std::string& product, std::string& message) {
    int code = us::remove(product, message);
    message = without_final_newline(message);
    return code == 0 ? 0 : 1;
}

int bind_all_hook(std::string& message) {
    int failures = bind_all(message);
    message = without_final_newline(message);
    // A count of 256 failures must not become exit code 0.
    return failures == 0 ? 0 : 1;
}

}  // namespace usb_binder
