// Child program for the process-layer tests: `morlith-test-helper <verb> [args]`.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "platform/stop.hpp"
#include "platform/usb_log.hpp"

namespace {

// The number goes to a side file that is then renamed over the target, so a test polling for
// `file` finds either no new file or the whole number, never half of it.
void write_pid(const char* file, long pid) {
    std::string tmp = std::string(file) + ".tmp";
    // The unnamed stream closes at the end of this statement, so the text is in the file before
    // the rename publishes it.
    std::ofstream(tmp) << pid << "\n";
    std::filesystem::rename(tmp, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 100;
    std::string verb = argv[1];
    if (verb == "echo") {
        for (int i = 2; i < argc; ++i) std::cout << argv[i] << "\n";
        return 0;
    }
    // The parent sees only the low eight bits: 256 arrives as 0.
    if (verb == "exit") return std::atoi(argv[2]);
    if (verb == "installed") {
        namespace in = platform::installed;
        std::cout << in::prefix().string() << "\n" << in::program("vellix").string() << "\n"
                  << in::receiver_helper().string() << "\n" << in::data("vellix", "www").string() << "\n"
                  << platform::find_program(argv[2]).string() << "\n";
        return 0;
    }
    if (verb == "print") {
        std::string bytes(std::strtoull(argv[2], nullptr, 10), 'x');
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        return 0;
    }
    if (verb == "stderr") {
        std::cerr << argv[2] << std::endl;
        return 0;
    }
    if (verb == "pwd") {
        std::cout << std::filesystem::current_path().string() << "\n";
        return 0;
    }
    if (verb == "nice") {
        // Adding 0 changes nothing and returns the current nice value.
        std::cout << ::nice(0) << "\n";
        return 0;
    }
    if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
        return 0;
    }
    if (verb == "cat") {
        // Plain read and write pass each piece on as it arrives, with no stdio buffer holding it
        // back.
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) (void)!::write(1, buffer, n);
        // An unusual status, so that an end caused by closed input can be told from an ordinary
        // success.
        return 7;
    }
    if (verb == "ignore-input-and-sleep") {
        ::signal(SIGPIPE, SIG_IGN);
        // Whole seconds only: "0.5" becomes 0 here, unlike in `sleep`.
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    if (verb == "grandchild") {
        // Starts a plain fork that sleeps, records its pid, then sleeps itself.
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            ::_exit(1);
        }
        // exec keeps the process id, so this is the id of the running /bin/sleep.
        write_pid(argv[2], pid);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (verb == "writer-grandchild") {
        // Leaves a process behind that writes a line every 5 ms for argv[2] seconds.
        if (::fork() == 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(argv[2]));
            while (std::chrono::steady_clock::now() < end) {
                if (::write(1, "x\n", 2) != 2) ::_exit(0);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ::_exit(0);
        }
        // Returns at once while the writer still holds the inherited standard output, so a reader
        // of that pipe meets no end of file until the writer is gone too.
        return 0;
    }
    if (verb == "parent") {
        // Holds a child started through the process layer; records the child's pid.
        // "grandchild FILE": the child is `grandchild FILE`, which records its own child.
        platform::Child::Options options;
        // With "graceful" the child is `cat`, which ends when its input closes and ignores the
        // "60"; otherwise it is `sleep 60`.
        options.input = argc > 3 && std::string(argv[3]) == "graceful";
        options.graceful_stop = options.input;
        std::vector<std::string> what{argv[0], options.input ? "cat" : "sleep", "60"};
        if (argc > 4 && std::string(argv[3]) == "grandchild") what = {argv[0], "grandchild", argv[4]};
        auto child = platform::Child::start(what, options);
        write_pid(argv[2], static_cast<long>(child->id()));
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (verb == "wait-stop") {
        // Waits for its stop event; a delay first lets a test request before it exists.
        if (argc > 2) std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(argv[2])));
        platform::StopEvent event;
        // Printed after the event is made, and flushed by endl, so a test that has read "ready"
        // knows the event exists.
        std::cout << "ready" << std::endl;
        return event.wait(std::chrono::seconds(20)) ? 0 : 3;
    }
    if (verb == "usb-log") {
        int count = std::atoi(argv[2]);
        std::string tag = argv[3];
        for (int i = 0; i < count; ++i) {
            std::string text = tag + " line " + std::to_string(i) + " " + std::string(100, 'a' + i % 26);
            // Odd lines go through post and even ones through write, so one run exercises both.
            if (i % 2) platform::usb_log::post(text); else platform::usb_log::write(text);
        }
        platform::usb_log::write(tag + " done");
        return 0;
    }
    return 100;
}
