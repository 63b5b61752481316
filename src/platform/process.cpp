/*
 * Reads a process's start time from its stat line in /proc, treating a zombie or dead one as
 * absent.
 */
#include "platform/process.hpp"

#include <fstream>
#include <sstream>
#include <string>

namespace platform {

bool process_start(unsigned long pid, unsigned long long& start) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    // The program name in parentheses may itself hold spaces and ')', as in "7 (a) b) S 1", so the
    // last ')' ends it.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) return false;
    std::istringstream rest(stat.substr(close + 2));
    std::string field, state;
    rest >> state;
    if (state == "Z" || state == "X") return false;
    // Fields after the state: ppid ... starttime is the 20th of them.
    for (int i = 0; i < 18 && rest >> field; ++i) {
    }
    return static_cast<bool>(rest >> start);
}

}  // namespace platform
