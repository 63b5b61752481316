/*
 * Finds executables by a fixed search order and runs a child while gathering its output in memory.
 * run_captured alternates short reads with checks of the stop flag, the deadline and the child's
 * exit, so a silent child cannot hold it up and a talkative one does not stall on a full pipe.
 * Once the child is gone, a second loop empties the pipe under the same limits.
 */
#include "platform/program.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/installed.hpp"
#include "platform/text.hpp"

namespace platform {
namespace fs = std::filesystem;

fs::path program_directory() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return {};
    return self.parent_path();
}

namespace {

bool executable_file(const fs::path& p) {
    std::error_code ec;
    // Search permission on a folder also satisfies X_OK, so the regular file test is needed.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path find_program(const std::string& name) {
    if (name.empty()) return {};
    if (!valid_utf8(name))
        throw fs::filesystem_error("find_program", fs::path(name),
                                   std::make_error_code(std::errc::illegal_byte_sequence));
    fs::path p(name);
    std::error_code ec;
    if (p.has_parent_path()) {
        fs::path full = fs::absolute(p, ec);
        if (ec) return {};
        full = full.lexically_normal();
        return executable_file(full) ? full : fs::path();
    }
    fs::path dir = program_directory();
    if (!dir.empty() && executable_file(dir / p)) return dir / p;
    // A helper in libexec/morlith finds the programs of its own copy before PATH's.
    if (fs::path programs = installed::bin_folder(); !dir.empty() && programs != dir && executable_file(programs / p))
        return programs / p;
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        // PATH "/usr/bin::/bin" yields "/usr/bin", an empty piece and "/bin"; after the last colon
        // npos makes substr take the rest.
        std::string_view piece = rest.substr(0, colon);
        // Empty and relative entries would mean the current folder: never searched.
        if (!piece.empty() && piece.front() == '/') {
            fs::path candidate = fs::path(piece) / p;
            if (executable_file(candidate)) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

CapturedRun run_captured(const std::vector<std::string>& argv, const Child::Options& options,
                         double time_limit_seconds, const std::atomic<bool>* stop,
                         std::uint64_t output_cap) {
    using Clock = std::chrono::steady_clock;
    CapturedRun run;
    auto started = Clock::now();
    auto child = Child::start(argv, options);
    auto after_start = Clock::now();
    run.start_seconds = std::chrono::duration<double>(after_start - started).count();
    // Counted from after the start, so slow starting costs the program none of its time; a
    // negative limit counts as 0 and ends the run at the first check.
    auto deadline = after_start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::max(time_limit_seconds, 0.0)));

    char chunk[8192];
    bool ended = false;
    auto take = [&](int wait_ms) {
        int n = child->read_some(chunk, sizeof chunk, wait_ms);
        if (n == 0) ended = true;
        if (n > 0) {
            // Tested before appending: with a cap of 10 and 8 bytes held, 2 more fit and 3 throw.
            if (run.output.size() + static_cast<std::uint64_t>(n) > output_cap)
                throw std::runtime_error("Output of " + argv[0] + " exceeds " +
                                         std::to_string(output_cap) + " bytes");
            run.output.append(chunk, static_cast<std::size_t>(n));
        }
        return n;
    };

    for (;;) {
        // The child may close its output and go on running; reading at the end of output would not
        // wait, so sleeping avoids a busy loop.
        if (ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        else
            take(50);
        // Read once per pass so that the two result flags agree: when the stop and the deadline
        // coincide, only stopped is set.
        bool stopped = stop && stop->load();
        if (stopped || Clock::now() >= deadline) {
            run.stopped = stopped;
            run.timed_out = !stopped;
            child->kill();
            run.exit_code = child->wait();
            break;
        }
        int code = 0;
        if (child->exited(&code)) {
            run.exit_code = code;
            break;
        }
    }
    // What is left in the pipe: the program's tree is ended with it, but the limit and the
    // stop flag still hold should a writer survive (one the supervisor could not see).
    while (!ended && take(20) > 0) {
        bool stopped = stop && stop->load();
        if (stopped || Clock::now() >= deadline) {
            run.stopped = run.stopped || stopped;
            // The exit code already taken is kept even when the draining is cut short.
            run.timed_out = !run.stopped;
            break;
        }
    }
    return run;
}

}  // namespace platform
