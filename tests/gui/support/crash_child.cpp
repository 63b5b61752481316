// A program that installs the crash note and then dies the way its argument says.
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
    return 0;
}
