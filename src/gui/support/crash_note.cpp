/*
 * Leaves a line in crash.txt when the program dies by a fault signal or std::terminate, and shows
 * such lines at a later start. install() opens the state folder and keeps its descriptor in
 * state_folder, which write() needs: until then it returns without writing. Both handlers compose
 * their text and hand it to write(), which puts the time in front and appends the line. report()
 * looks the paths up for itself, so it does not depend on install().
 */
#include "gui/support/crash_note.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>

#include "gui/planner/profile.hpp"
#include "platform/folders.hpp"

namespace fs = std::filesystem;

namespace crash_note {
namespace {

// -1 means not open. Holding a descriptor spares the handlers from looking up or building a path
// while the program is dying.
int state_folder = -1;

// Only async-signal-safe work below: fixed buffers, no allocation, write(2) to a file
// opened relative to the folder opened at start.
void put(char*& at, const char* end, const char* text) {
    while (*text && at < end) *at++ = *text++;
}

// Digits come out lowest first, so they are gathered in a buffer and copied backwards. The
// do-while gives 0 its one digit, and zeros fill up to `width`: 7 in base 10 with width 2 becomes
// "07".
void put_number(char*& at, const char* end, unsigned long long value, int base, int width) {
    char digits[32];
    int n = 0;
    do {
        digits[n++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value && n < 32);
    while (n < width && n < 32) digits[n++] = '0';
    while (n && at < end) *at++ = digits[--n];
}

void stamp(char*& at, const char* end) {
    long long t = static_cast<long long>(::time(nullptr));
    long long days = t / 86400, seconds = t % 86400;
    // Civil date from days since 1970 (Howard Hinnant's algorithm).
    long long z = days + 719468, era = z / 146097, doe = z - era * 146097;
    // Years here start on 1 March, which puts the leap day last. Day 59 gives z 719527, era 4, doe
    // 135139, yoe 370, doy 0 and mp 0, which is 1970-03-01.
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
    long long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
    // January and February are mp 10 and 11 of the March-based year, so they belong to the next
    // calendar year.
    long long year = yoe + era * 400 + (month <= 2);
    put_number(at, end, year, 10, 4);
    put(at, end, "-");
    put_number(at, end, month, 10, 2);
    put(at, end, "-");
    put_number(at, end, day, 10, 2);
    put(at, end, " ");
    put_number(at, end, seconds / 3600, 10, 2);
    put(at, end, ":");
    put_number(at, end, seconds / 60 % 60, 10, 2);
    put(at, end, ":");
    put_number(at, end, seconds % 60, 10, 2);
    put(at, end, "Z ");
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        default:
            return "signal";
    }
}

void on_signal(int sig, siginfo_t* info, void* context) {
    // For a bad memory access si_addr is the data address that was touched. Where the context
    // gives the program counter, that replaces it, so the note points at the code that faulted.
    void* address = info ? info->si_addr : nullptr;
#if defined(__x86_64__)
    if (context)
        address =
            reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context)
        address = reinterpret_cast<void*>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#endif
    char note[388];
    char* at = note;
    const char* end = note + 387;
    put(at, end, "crash: signal ");
    put(at, end, signal_name(sig));
    put(at, end, " at ");
    Dl_info where{};
    // The load address of a module can differ from run to run, but the offset inside it does not:
    // base 0x7f0000000000 and address 0x7f0000001234 give "+0x1234" after the file's name.
    if (address && dladdr(address, &where) && where.dli_fname && where.dli_fbase) {
        const char* name = where.dli_fname;
        if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
        put(at, end, name);
        put(at, end, "+0x");
        put_number(at, end,
                   reinterpret_cast<unsigned long long>(address) -
                       reinterpret_cast<unsigned long long>(where.dli_fbase),
                   16, 1);
    } else if (address) {
        put(at, end, "0x");
        put_number(at, end, reinterpret_cast<unsigned long long>(address), 16, 1);
    } else {
        put(at, end, "?");
    }
    *at = 0;
    write(note);
    // End as the signal would have: a fault returned from would run again, but a signal sent
    // from outside would not, and the program would carry on after its crash note.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void on_terminate() {
    std::string note = "crash: terminate called";
    // Null when terminate was called without an exception, as when a joinable thread is destroyed;
    // the first text then stands. Rethrowing is how the handler gets at the exception's type and
    // text.
    if (std::exception_ptr current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            note = std::string("crash: unhandled exception: ") + e.what();
        } catch (...) {
            note = "crash: unhandled exception (not a std::exception)";
        }
    }
    // With the 21 characters of the time stamp and the newline this makes at most 409, which fits
    // the 512-byte line in write().
    if (note.size() > 387) note.resize(387);
    write(note.c_str());
    // abort() raises SIGABRT, which install() does not hook, so this death leaves one note and not
    // two.
    std::abort();
}

}  // namespace

void install() {
    try {
        fs::path folder = fs::path(launcher::state_path("crash.txt")).parent_path();
        platform::create_private_folder(folder);
        // A second call keeps the descriptor already open. If the folder cannot be opened the
        // handlers are still installed, and a crash just leaves no note.
        if (state_folder < 0)
            state_folder = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } catch (const std::exception&) {
    }
    std::set_terminate(on_terminate);
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind inside
    // the handler ends the process instead of entering it again. SA_NODEFER leaves the signal
    // unblocked, so the raise in on_signal acts at once.
    action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE}) sigaction(sig, &action, nullptr);
}

void write(const char* note) {
    if (state_folder < 0) return;
    char line[512];
    char* at = line;
    const char* end = line + sizeof line - 1;
    stamp(at, end);
    // One place is held back for the newline, however long the note is.
    put(at, end - 1, note);
    *at++ = '\n';
    int fd = ::openat(state_folder, "crash.txt",
                      O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const char* p = line;
    // write(2) may take only part of the line, so the loop goes on from where it stopped; an error
    // gives up quietly.
    while (p < at) {
        ssize_t n = ::write(fd, p, static_cast<std::size_t>(at - p));
        if (n <= 0) break;
        p += n;
    }
    ::close(fd);
}

void report(const std::function<void(const std::string&)>& show) {
    std::string path, previous;
    try {
        path = launcher::state_path("crash.txt");
        previous = launcher::state_path("crash-previous.txt");
    } catch (const std::exception&) {
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // No file means no crash was noted, which is the ordinary start.
    if (!in) return;
    std::string line;
    int shown = 0;
    while (shown < 20 && std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        show("The last run ended badly: " + line +
             (shown == 0 ? " (please send this with a Diagnostic mode session)" : ""));
        ++shown;
    }
    in.close();
    std::error_code ec;
    // The error_code forms do not throw, so a failure here cannot stop the start. If the rename
    // fails, crash.txt stays and is shown again next time.
    fs::remove(previous, ec);
    fs::rename(path, previous, ec);
}

}  // namespace crash_note
