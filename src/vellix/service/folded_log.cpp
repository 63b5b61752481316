/*
 * Splits log lines into those returned at once and those only counted: a line the budget refuses
 * adds to its network's tally and replaces that network's last text. The first such line starts a
 * 60-second clock, and the first call of due once it has run out empties the tallies, so a caller
 * has to keep asking.
 */
#include "vellix/service/folded_log.hpp"

#include "vellix/common/text.hpp"

namespace vellix {

std::string FoldedLog::line(const std::string& group, const std::string& text, double now) {
    if (budget_.log_line(group, now)) return text;
    std::lock_guard hold(lock_);
    if (since_ < 0) since_ = now;
    Folded& f = folded_[networks_of(group).back()];
    ++f.count;
    f.last = text;
    return "";
}

std::vector<std::string> FoldedLog::due(double now) {
    std::lock_guard hold(lock_);
    std::vector<std::string> lines;
    if (since_ < 0 || now - since_ < every) return lines;
    long others = 0;
    std::size_t networks = 0;
    for (const auto& [network, f] : folded_) {
        // With 12 networks counted, the first ten in key order get a line of their own and the
        // other two share the closing one.
        if (lines.size() < told_networks) {
            lines.push_back(std::to_string(f.count) + " more line" + (f.count == 1 ? "" : "s") +
                            " about " + network + " in the last minute, the last: " + f.last);
        } else {
            others += f.count;
            ++networks;
        }
    }
    if (others > 0)
        lines.push_back(std::to_string(others) + " more lines about " + std::to_string(networks) +
                        " other networks in the last minute");
    folded_.clear();
    since_ = -1;
    return lines;
}

void FoldedLog::say(const std::string& group, const std::string& text, double now) {
    if (std::string l = line(group, text, now); !l.empty()) vellix::say(l);
}

void FoldedLog::say_due(double now) {
    for (const auto& l : due(now)) vellix::say(l);
}

}  // namespace vellix
