/*
 * Prints the progress lines of a setup run and, while journal_to_folder is on, appends them with
 * local date and time to the setup log. One function-local Journal holds that switch and the list
 * of steps with problems: note reads the switch, note_problem adds to the list. trace goes through
 * note, while the fatal-signal handler writes straight to descriptor 1 and leaves the log alone.
 */
#include "vellix/setup/journal.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/product_folders.hpp"
#include "platform/system.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;

namespace {

// What one setup run has journaled: whether lines go to the data folder too, and the steps
// that reported a problem.
struct Journal {
    bool to_folder = false;
    std::vector<std::string> steps_with_problems;
};

Journal& journal() {
    static Journal one;
    return one;
}

}  // namespace

void journal_to_folder(bool on) { journal().to_folder = on; }

bool tracing() {
    static const bool on = std::getenv("VELLIX_SETUP_TRACE") != nullptr;
    return on;
}

void note(const std::string& text) {
    std::cout << text << '\n' << std::flush;
    if (!journal().to_folder) return;
    try {
        fs::path logs = platform::web_sdr_logs_folder();
        // Mode and owner are set only when this call made the folder. An existing one (EEXIST)
        // stays as it is and the line goes on to the file; another error leaves the line on
        // standard output only.
        if (::mkdir(logs.c_str(), 0750) == 0) {
            // The service writes its own logs there.
            uid_t uid;
            gid_t gid;
            if (find_service_account(uid, gid)) (void)!::chown(logs.c_str(), uid, gid);
        } else if (errno != EEXIST) {
            return;
        }
        std::string line = local_time("%Y-%m-%d %H:%M:%S ") + text + "\n";
        // Opened for one line at a time, so no descriptor is held between notes. O_APPEND puts the
        // line at the end, and O_NOFOLLOW fails the open when the log's own name is a link.
        int fd = ::open(platform::web_sdr_setup_log().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0640);
        if (fd < 0) return;
        (void)!::write(fd, line.data(), line.size());
        ::close(fd);
    } catch (...) {
        // The line reached standard output; the file is best effort.
    }
}

void note_problem(const std::string& step, const std::string& text) {
    note(text);
    // The text is journaled on each call, the step listed once: two "firewall" problems give two
    // lines and one entry, at the place of the first.
    for (const auto& s : journal().steps_with_problems)
        if (s == step) return;
    journal().steps_with_problems.push_back(step);
}

const std::vector<std::string>& problem_steps() { return journal().steps_with_problems; }

void trace(const std::string& text) {
    if (tracing()) note("trace: " + text);
}

std::string flag(const std::string& name) { return (fs::path(platform::os::program_data()) / name).string(); }

namespace {

void on_fatal_signal(int number, siginfo_t* info, void* context) {
    void* at = nullptr;
#if defined(__x86_64__)
    at = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    at = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
    (void)context;
#endif
    Dl_info module{};
    const char* file = "?";
    unsigned long long offset = reinterpret_cast<unsigned long long>(at);
    if (at && ::dladdr(at, &module) && module.dli_fname) {
        file = module.dli_fname;
        // The offset does not depend on where the module was loaded: 0x7f0000001234 with base
        // 0x7f0000000000 gives 0x1234. Without a module the full address stays, beside "?".
        offset -= reinterpret_cast<unsigned long long>(module.dli_fbase);
    }
    char line[1024];
    int n = std::snprintf(line, sizeof line, "trace: exception 0x%08lx at %p (%s + 0x%llx), info %llx %llx\n",
                          static_cast<unsigned long>(number), at, file, offset,
                          static_cast<unsigned long long>(info->si_code),
                          reinterpret_cast<unsigned long long>(info->si_addr));
    if (n > 0) (void)!::write(1, line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
    // Back to the default action, which the signal takes once this handler returns
    // (a fault repeats) or at once (a signal sent from outside is raised again).
    ::signal(number, SIG_DFL);
    // A code of zero or less means a signal sent by a process, abort() included, so no faulting
    // instruction would repeat it. The raised signal stays blocked until this handler returns.
    if (info->si_code <= 0) ::raise(number);
}

}  // namespace

void install_fatal_trace() {
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(number, &action, nullptr);
}

}  // namespace vellix::setup
