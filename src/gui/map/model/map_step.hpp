#pragma once
// One step of the map (a wheel notch, a drag or timeline step, a band's pill) from the
// pointer's event to the draw that shows all it asked for. A step whose layers or openings
// start on a worker repaints once, with them, rather than at once and again a frame or two
// later: its repaint waits for them at most the step's wait. Once a draw shows everything
// the step asked for, the time of the step's last pointer event is said settled. A step is
// to show within 50 ms, so the wait ends before then: a busy machine's step is drawn twice
// rather than late. No toolkit: the owner gives the clock, a way to be woken, the repaint
// and the settled word.
#include <cstdint>
#include <functional>
#include <utility>

namespace live_map {

class MapStep {
  public:
    struct Host {
        std::function<double()> now;              // a monotonic clock, seconds
        std::function<void(double)> wake_in;      // wake() after that many seconds
        std::function<void()> cancel_wake;        // the wake asked for is not wanted
        std::function<void()> repaint;            // the map drawn again, soon
        std::function<bool()> pending;            // layers or openings still on their way
        std::function<void()> holding;            // a wait began: what its repaint lays, ready
        std::function<void(std::uint32_t)> said;  // the settled word, with the step's time
    };

    explicit MapStep(Host host) : host_(std::move(host)) {}
    MapStep(const MapStep&) = delete;
    MapStep& operator=(const MapStep&) = delete;

    // At most this long a step's repaint waits; 0 or less repaints at once.
    void set_wait(double seconds) { wait_ = seconds; }
    double wait() const { return wait_; }

    // The step started work its repaint waits for.
    void hold();
    // What the step waits for is back, or it started nothing: the repaint held, now.
    void release();
    // The map asks to be drawn again: at once, or when the wait ends.
    void repaint();
    // The host's wake: the wait ends once its time is up.
    void wake();
    // A draw of the map ended, for a step whose last pointer event had `input` (0: none yet).
    void drawn(std::uint32_t input);
    // Work came back: a draw that could not say settled brings one that does.
    void work_back();

    bool holding() const { return holding_; }
    // A repaint waits for the wait's end.
    bool repaint_owed() const { return owed_; }
    // Settled words said.
    std::uint64_t settled() const { return settled_; }

  private:
    Host host_;
    double wait_ = 0.045;
    bool holding_ = false;
    double until_ = 0;
    bool owed_ = false;         // a repaint held for the step's layers
    bool settle_owed_ = false;  // a draw ended without saying settled while work was on its way
    std::uint64_t settled_ = 0;
};

}  // namespace live_map
