#include "engine/decode/process_identity.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// State letter and start time from /proc/PID/stat; false when the process is not there.
bool read_stat(std::int64_t pid, char& state, std::int64_t& start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (pid <= 0 || !std::getline(in, text)) return false;
    // The command name may hold anything, ")" included: the fields follow its last ")".
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(text.substr(close + 1));
    std::string field;
    fields >> state;
    // Fields 4..21, then the start time (field 22).
    for (int i = 4; i <= 21 && fields >> field;) ++i;
    return static_cast<bool>(fields >> start);
}

}  // namespace

ProcessIdentity this_process() {
    static const ProcessIdentity self = [] {
        ProcessIdentity who;
        who.pid = ::getpid();
        char state = 0;
        read_stat(who.pid, state, who.start);
        return who;
    }();
    return self;
}

bool process_alive(const ProcessIdentity& who) {
    char state = 0;
    std::int64_t start = -1;
    return read_stat(who.pid, state, start) && start == who.start && state != 'Z' && state != 'X';
}
