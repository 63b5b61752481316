#include "platform/supervised.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "platform/child.hpp"
#include "platform/owned_file.hpp"
#include "platform/places.hpp"
#include "platform/program.hpp"
#include "platform/stop.hpp"
#include "platform/thread.hpp"

namespace platform::os {

class Process {
public:
    std::unique_ptr<platform::Child> child;
    std::thread waiter;

    ~Process() {
        if (child && !child->exited()) child->kill();
        if (waiter.joinable()) waiter.join();
    }
};

namespace {

void copy_output(platform::Child* child, std::string log_file) {
    platform::name_this_thread("process-log");
    int fd = platform::open_owned(log_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::FILE* log = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (fd >= 0 && !log) ::close(fd);
    char buffer[8192];
    for (;;) {
        int n = child->read_some(buffer, sizeof buffer, -1);
        if (n <= 0) break;
        // Without a log the output is still drained, so the program never blocks on it.
        if (log) {
            std::fwrite(buffer, 1, static_cast<std::size_t>(n), log);
            std::fflush(log);
        }
    }
    if (log) std::fclose(log);
}

}  // namespace

std::shared_ptr<Process> start_process(const std::vector<std::string>& argv, const std::string& log_file) {
    auto process = std::make_shared<Process>();
    try {
        platform::Child::Options options;
        options.input = true;
        options.merge_errors = true;
        process->child = platform::Child::start(argv, options);
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return nullptr;
    }
    process->waiter = std::thread(copy_output, process->child.get(), log_file);
    return process;
}

unsigned long process_id(const std::shared_ptr<Process>& process) {
    return process && process->child ? process->child->id() : 0;
}

bool finished(std::shared_ptr<Process>& process) {
    if (!process) return true;
    if (!process->child->exited()) return false;
    process.reset();
    return true;
}

void stop_processes(const std::vector<std::shared_ptr<Process>*>& processes) {
    std::vector<void*> requests;
    for (auto* entry : processes) {
        if (!entry || !*entry) continue;
        requests.push_back(platform::request_stop((*entry)->child->id()));
        (*entry)->child->close_stdin();
    }
    for (int pass = 0; pass < 50; ++pass) {
        bool running = false;
        for (auto* entry : processes)
            if (entry && !finished(*entry)) running = true;
        if (!running) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto* entry : processes) {
        if (!entry || finished(*entry)) continue;
        std::fprintf(stderr, "receiver process %ld did not stop; ending it\n",
                     static_cast<long>((*entry)->child->id()));
        (*entry)->child->kill();
        (*entry)->child->wait();
        entry->reset();
    }
    for (void* request : requests) platform::close_stop_request(request);
}

std::optional<std::string> capture(const std::vector<std::string>& argv) {
    try {
        platform::CapturedRun run = platform::run_captured(argv, {}, 60, nullptr, 1048576);
        if (run.timed_out || run.stopped || run.exit_code != 0) return std::nullopt;
        return std::move(run.output);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string find_helper(const std::string& name) {
    try {
        return text(platform::find_program(name));
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace platform::os
