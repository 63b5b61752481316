#pragma once
// The RF meters of the running receivers: a 50 ms timer that asks each owned engine for
// "RADIO METER" (on the poll's own threads), the latest snapshot per receiver, and the
// level panels the receiver cards embed, refreshed from them.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gui/telemetry/level_panel.hpp"
#include "gui/telemetry/model/meter_poll.hpp"

namespace telemetry_gui {

struct Meters {
    // Set by the owner: the owned running receivers with their control sockets, whether a
    // receiver is still owned, its kind, and where "Overload" lines go.
    std::function<std::vector<telemetry::MeterPoller::Target>()> targets;
    std::function<bool(const std::string&)> owned;
    std::function<telemetry::Device(const std::string&)> device;
    std::function<void(const std::string&, const std::string&)> log;

    std::unique_ptr<telemetry::MeterPoller> poller;
    guint timer = 0;
    bool closing = false;
    std::map<std::string, RadioMeterStatus> snapshots;
    std::map<std::string, std::int64_t> levels_at;
    std::map<std::string, std::uint64_t> overload_episodes;
    std::map<std::string, std::int64_t> last_overload_at;
    std::map<std::string, std::int64_t> last_overload_note_at;
    std::map<std::string, std::unique_ptr<LevelPanel>> panels;

    Meters();
    ~Meters();
    Meters(const Meters&) = delete;
    Meters& operator=(const Meters&) = delete;
    // Starts the 50 ms timer and polls at once.
    void start();
    void poll(bool force);
    // A new session: the snapshots go, replies of older requests are dropped.
    void reset_counts();
    // The level panel of a receiver card, built into `container`; replaces an earlier one.
    LevelPanel* embed(GtkWidget* container, const std::string& key, const std::string& title = {},
                      bool hide_gains = true);
    // Runs after each panel's refresh: the owner brings its gain rows up to date.
    std::function<void(LevelPanel&)> refreshed;
    // Forgets the panels (the cards are built again).
    void drop_panels() { panels.clear(); }
    void refresh(const std::string& key);
    telemetry::OverloadInput overload_input(const std::string& key, std::int64_t now) const;
};

std::int64_t monotonic_us();

}  // namespace telemetry_gui
