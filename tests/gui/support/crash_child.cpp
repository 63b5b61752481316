// A program that installs the crash note and then dies the way its argument says.
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "gui/support/crash_note.hpp"

namespace {
// Kept out of line so the fault lies in this program's own code.
[[gnu::noinline]] int read_through(volatile int* p) { return *p; }
int* volatile nowhere = nullptr;
}  // namespace

int main(int argc, char** argv) {
    crash_note::install();
    std::string how = argc > 1 ? argv[1] : "";
    if (how == "segv") return read_through(nowhere);
    if (how == "throw") throw std::runtime_error("the band plan is empty");
    if (how == "other") throw 42;
    if (how == "wait") {
        // Waits to be sent a signal; a note-taker that swallowed it would end here, well.
        const rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        if (::write(1, "ready\n", 6) != 6) return 3;
        for (int i = 0; i < 200; ++i) ::usleep(100000);
        return 0;
    }
    return 0;
}
