#pragma once
// The receiver coverage lanes of the Modes / Frequencies table without widgets: the bars a
// plan gives each receiver, and pinning receivers to bands by dragging across a lane.
#include <optional>
#include <string>
#include <vector>

#include "gui/modes_model/table.hpp"

namespace modes {

struct Coverage {
    std::string receiver;  // key (serial)
    std::string number;    // 1-based position in the receiver list
    std::string caption;
    std::vector<std::string> bands;
};

struct Run {
    std::string receiver, number, caption;
    std::vector<std::string> bands;
    int first = -1, last = -1;
    std::size_t row = 0;
};

// One bar per run of adjacent band columns of each lane; a lane without band columns gets
// one empty run.
std::vector<Run> coverage_runs(const std::vector<Coverage>& coverage);

// A drag over the lanes, from the press to the release. Column -1 is the All bands column.
struct BarDrag {
    bool dragging = false;
    std::string receiver;
    std::size_t row = 0;
    int grab = -2, first = -2, last = -2;
    bool adding = true;

    // The press in lane `row` over `column` (-2: outside every column, no drag).
    void press(const TableModel& model, const std::string& receiver, std::size_t row, int column);
    // The pointer over `column`; true when the swept span changed.
    bool motion(int column);
    struct Outcome {
        std::vector<std::string> changed;  // bands whose pinned list changed, in order
        std::string message;               // "40m is not ticked. ..." or empty
    };
    // The release over `column`: pins or unpins the receiver in the model.
    Outcome release(TableModel& model, int column);
};

// Takes a receiver out of a band's pinned list; true when it was there.
bool unpin(TableModel& model, const std::string& band, const std::string& receiver);

}  // namespace modes
