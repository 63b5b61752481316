#pragma once
// Log lines that outside peers cause (listeners joining and leaving, their direct
// connections), within the budget of their address group and its networks: past it a line is
// counted instead, by the widest network it came from, and the counts are told in one line
// per network once a minute, so that a flood of short visits never fills the log.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vellix/service/work_budget.hpp"

namespace vellix {

class FoldedLog {
  public:
    static constexpr double every = 60;
    // Networks told one by one in a count line; the rest are told together.
    static constexpr std::size_t told_networks = 10;
    explicit FoldedLog(WorkBudget& budget) : budget_(budget) {}
    // The line to write now for `line` about `group`, or empty when it is only counted.
    std::string line(const std::string& group, const std::string& line, double now);
    // The count lines once their minute is over (none before).
    std::vector<std::string> due(double now);
    // `line` and `due`, written with say().
    void say(const std::string& group, const std::string& text, double now);
    void say_due(double now);

  private:
    struct Folded {
        long count = 0;
        std::string last;
    };
    WorkBudget& budget_;
    std::mutex lock_;
    std::map<std::string, Folded> folded_;  // by widest network
    double since_ = -1;                     // the first line counted since the last count lines
};

}  // namespace vellix
