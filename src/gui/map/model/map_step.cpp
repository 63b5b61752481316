#include "gui/map/model/map_step.hpp"

namespace live_map {

void MapStep::hold() {
    // A newer step during a wait shares it: its repaint is the one held.
    if (wait_ <= 0 || holding_) return;
    holding_ = true;
    until_ = host_.now() + wait_;
    if (host_.holding) host_.holding();
    host_.wake_in(wait_);
}

void MapStep::release() {
    if (holding_ && host_.cancel_wake) host_.cancel_wake();
    holding_ = false;
    if (owed_) host_.repaint();
    owed_ = false;
}

void MapStep::repaint() {
    if (holding_)
        owed_ = true;
    else
        host_.repaint();
}

void MapStep::wake() {
    if (!holding_) return;
    // Woken early (a timer rounds to whole milliseconds): the rest of the wait.
    if (const double left = until_ - host_.now(); left > 1e-4) {
        host_.wake_in(left);
        return;
    }
    holding_ = false;
    release();
    work_back();
}

void MapStep::drawn(std::uint32_t input) {
    if (!input) return;
    if (holding_ || host_.pending()) {
        settle_owed_ = true;
        return;
    }
    settle_owed_ = false;
    ++settled_;
    host_.said(input);
}

void MapStep::work_back() {
    if (settle_owed_ && !holding_ && !host_.pending()) repaint();
}

}  // namespace live_map
