/*
 * Turns each receiver's bands into bars over the table's columns, and turns a mouse drag across a
 * lane into edits of the pinned receiver lists in TableModel. A drag runs press, motion, release:
 * the press fixes whether it adds or removes, motion only tracks the swept span, and the model is
 * not changed before the release. The pinned lists are comma-separated strings, so each edit
 * splits the string, changes the list and joins it again.
 */
#include "gui/modes_model/coverage_bars.hpp"

#include <algorithm>

#include "engine/core/band_presets.hpp"

namespace modes {

// Bands in columns 2, 3 and 5 give two bars, 2 to 3 and 5 to 5. Bands without a column are
// dropped, and a lane left with none gets a run with first and last at -1, so that it still has a
// row.
std::vector<Run> coverage_runs(const std::vector<Coverage>& coverage) {
    std::vector<Run> runs;
    for (std::size_t i = 0; i < coverage.size(); ++i) {
        const auto& c = coverage[i];
        std::vector<std::pair<int, std::string>> pairs;
        for (const auto& band : c.bands)
            if (int column = TableModel::column_of(band); column >= 0)
                pairs.emplace_back(column, band);
        if (pairs.empty()) {
            runs.push_back({c.receiver, c.number, c.caption, {}, -1, -1, i});
            continue;
        }
        // The merge below looks only at the last run, so the columns have to arrive in ascending
        // order.
        std::sort(pairs.begin(), pairs.end());
        for (const auto& [column, band] : pairs) {
            // Comparing the lane index as well keeps two lanes apart even if they carry the same
            // receiver key.
            if (!runs.empty() && runs.back().row == i && runs.back().receiver == c.receiver &&
                runs.back().last + 1 == column) {
                runs.back().last = column;
                runs.back().bands.push_back(band);
            } else {
                runs.push_back({c.receiver, c.number, c.caption, {band}, column, column, i});
            }
        }
    }
    return runs;
}

namespace {
bool pinned(const TableModel& model, const std::string& band, const std::string& receiver) {
    auto list = TableModel::split_csv(model.assignment(band));
    return std::find(list.begin(), list.end(), receiver) != list.end();
}
}  // namespace

bool unpin(TableModel& model, const std::string& band, const std::string& receiver) {
    auto list = TableModel::split_csv(model.assignment(band));
    auto end = std::remove(list.begin(), list.end(), receiver);
    // Nothing was removed, so the model is left alone and the caller doesn't report a change.
    if (end == list.end()) return false;
    list.erase(end, list.end());
    std::string joined;
    for (const auto& item : list) joined += (joined.empty() ? "" : ",") + item;
    // Taking out the last receiver stores an empty string, which puts the band back to automatic
    // placement.
    model.assign(band, joined);
    return true;
}

// A column of 0 or more must be a valid index into TableModel::columns(), as it is used without a
// bounds check.
void BarDrag::press(const TableModel& model, const std::string& key, std::size_t lane, int column) {
    receiver = key;
    row = lane;
    if (column == -2) return;
    if (column == -1) {
        // A press on All bands has no span to sweep: a negative grab makes motion() return at
        // once, and release() tests for -1.
        grab = -1;
        first = last = -2;
    } else {
        grab = first = last = column;
        // The pressed column decides for the whole drag: starting on a band where the receiver is
        // pinned removes, starting elsewhere adds.
        adding =
            !(!receiver.empty() &&
              pinned(model, TableModel::columns()[static_cast<std::size_t>(column)], receiver));
    }
    dragging = true;
}

bool BarDrag::motion(int column) {
    if (!dragging || grab < 0 || column < 0) return false;
    // The span runs between the pressed column and the pointer. Pressed at 3, a pointer at 5 gives
    // 3 to 5, and moving back to 2 gives 2 to 3.
    int a = std::min(column, grab), b = std::max(column, grab);
    if (a == first && b == last) return false;
    first = a;
    last = b;
    return true;
}

BarDrag::Outcome BarDrag::release(TableModel& model, int column) {
    Outcome outcome;
    if (!dragging) return outcome;
    // Takes in the final position first. A release outside the band columns keeps the last span.
    motion(column);
    // The span is copied before the reset, so the drag is over whatever happens below and a second
    // release changes nothing.
    int g = grab, f = first, l = last;
    dragging = false;
    grab = first = last = -2;
    const auto& columns = TableModel::columns();
    if (g == -1 && !receiver.empty()) {
        for (const auto& band : columns)
            if (unpin(model, band, receiver)) outcome.changed.push_back(band);
        return outcome;
    }
    if (g < 0 || f < 0 || l < 0 || f > l) return outcome;
    std::string unticked;
    for (int c = f; c <= l && c < static_cast<int>(columns.size()); ++c) {
        const std::string& band = columns[static_cast<std::size_t>(c)];
        if (adding) {
            // Adding passes over unticked bands and remembers the first for the message. Removing
            // has no such test, so a pin can be taken off an unticked band.
            if (!model.covered(band)) {
                if (unticked.empty()) unticked = band;
                continue;
            }
            if (!receiver.empty() && pinned(model, band, receiver)) continue;
            auto list = TableModel::split_csv(model.assignment(band));
            list.push_back(receiver);
            std::string joined;
            for (const auto& item : list)
                if (!item.empty()) joined += (joined.empty() ? "" : ",") + item;
            model.assign(band, joined);
            outcome.changed.push_back(band);
        } else if (!receiver.empty() && unpin(model, band, receiver)) {
            outcome.changed.push_back(band);
        }
    }
    // The hint appears only when the drag changed nothing; a sweep that pinned at least one band
    // stays silent about the unticked ones.
    if (outcome.changed.empty() && !unticked.empty())
        outcome.message =
            band_label(unticked) + " is not ticked. Tick it first, then drag the receiver onto it.";
    return outcome;
}

}  // namespace modes
