#pragma once
// Spot sets on their way to the map: each taken is put in order and its places numbered on a
// worker (a frame's worth of the main loop on a busy week), and a set taken or shown later
// wins over one still being made ready. A set made ready while the pointer works the map or
// the timeline waits until it has rested a moment: new dots and openings in the middle of a
// drag, a wheel notch or a timeline step would redraw the map under the owner's hand.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gui/map/layers/kept_threads.hpp"
#include "gui/map/model/map_view.hpp"

namespace live_map_gui {

class MapSets {
  public:
    struct Ready {
        stats::MapSpots spots;
        live_map::Places places;
    };
    struct Host {
        std::function<bool()> busy;       // the pointer works the page in sight
        std::function<void(Ready)> use;   // a set made ready, to show
        std::function<void()> overtaken;  // a set made ready after a newer one, dropped
    };
    explicit MapSets(Host host) : host_(std::move(host)) {}
    MapSets(const MapSets&) = delete;
    MapSets& operator=(const MapSets&) = delete;
    ~MapSets();

    void take(stats::MapSpots spots);
    // A set shown at once: those on their way are overtaken.
    void shown() { ++taken_; }
    // Any set taken or shown so far.
    bool any() const { return taken_ > 0; }
    // Sets being made ready, or (`held_too`) one held for the pointer to rest.
    bool on_the_way(bool held_too) const { return preparing_ > 0 || (held_too && held_); }

  private:
    struct Numbered {
        std::uint64_t taken = 0;
        Ready set;
    };
    void offer(Numbered set);

    Host host_;
    std::uint64_t taken_ = 0;
    int preparing_ = 0;
    std::optional<Numbered> held_;
    guint held_timer_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    live_map::Workers workers_;
};

}  // namespace live_map_gui
