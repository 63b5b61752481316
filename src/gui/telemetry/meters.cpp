/*
 * Polls the running receivers for meter readings and keeps the newest one per receiver for the
 * level panels. Each timer tick calls poll, which hands the owned targets to the poller;
 * on_snapshot stores a reply, updates the overload history and calls refresh, which repaints the
 * panel with that key. The maps share the receiver key, and snapshots and levels_at are filled and
 * cleared together, so a stored snapshot has a time to compute its age from.
 */
#include "gui/telemetry/meters.hpp"

#include <algorithm>

namespace telemetry_gui {

std::int64_t monotonic_us() {
    return g_get_monotonic_time();
}

namespace {

// Runs a reply on the main loop.
void post(std::function<void()> f) {
    // The callable moves to the heap because GLib carries only a pointer; the destroy notify frees
    // it, whether the source ran or was removed first.
    auto* job = new std::function<void()>(std::move(f));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer d) -> gboolean {
            (*static_cast<std::function<void()>*>(d))();
            return G_SOURCE_REMOVE;
        },
        job, +[](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

}  // namespace

Meters::Meters() {
    poller = std::make_unique<telemetry::MeterPoller>(telemetry::fetch_meter, post, 3);
    poller->clock = monotonic_us;
    poller->still_owned = [this](const std::string& key) { return !owned || owned(key); };
    poller->on_snapshot = [this](const telemetry::MeterReply& reply) {
        const std::int64_t now = monotonic_us();
        const auto& s = reply.status;
        snapshots[reply.key] = s;
        levels_at[reply.key] = now;
        const auto known = overload_episodes.find(reply.key);
        const bool had = known != overload_episodes.end();
        const std::uint64_t before = had ? known->second : 0;
        const bool rose = s.overload.events > before;
        if (rose || s.overload.state == "detected") last_overload_at[reply.key] = now;
        // The maximum keeps the stored count from falling: after 5, readings of 2 and then 5 again
        // are no new episode.
        overload_episodes[reply.key] = std::max(before, s.overload.events);
        // A first reply with 3 episodes stamps the overload time but logs nothing, since had is
        // false; a later reply with 4 can log. Lines for one receiver stay at least 5 s apart.
        if (rose && had) {
            auto& noted = last_overload_note_at[reply.key];
            if (now - noted > 4999999) {
                noted = now;
                if (log) log("Overload", reply.key);
            }
        }
        refresh(reply.key);
    };
}

Meters::~Meters() {
    closing = true;
    if (timer) g_source_remove(timer);
    // Destroyed here because members go in reverse order of declaration: left to itself, the
    // poller would outlive the maps that its callback writes to.
    poller.reset();
}

void Meters::start() {
    if (!timer)
        timer = g_timeout_add(
            50,
            +[](gpointer d) -> gboolean {
                static_cast<Meters*>(d)->poll(false);
                return G_SOURCE_CONTINUE;
            },
            this);
    poll(true);
}

void Meters::poll(bool force) {
    if (closing || !targets) return;
    bool visible = false;
    for (const auto& [key, panel] : panels)
        visible = visible || (panel->meter && gtk_widget_get_mapped(panel->meter));
    std::vector<telemetry::MeterPoller::Target> list;
    for (auto& t : targets())
        if (!owned || owned(t.key)) list.push_back(std::move(t));
    poller->poll(list, visible, monotonic_us(), force);
}

void Meters::reset_counts() {
    snapshots.clear();
    levels_at.clear();
    overload_episodes.clear();
    last_overload_at.clear();
    poller->new_session();
    refresh("");
}

telemetry::OverloadInput Meters::overload_input(const std::string& key, std::int64_t now) const {
    telemetry::OverloadInput in;
    in.owned = !owned || owned(key);
    auto s = snapshots.find(key);
    if (s != snapshots.end()) {
        in.state = s->second.overload.state;
        in.episodes = s->second.overload.events;
    }
    if (auto at = last_overload_at.find(key); at != last_overload_at.end())
        in.since_overload = static_cast<double>(now - at->second) / 1e6;
    in.device = device ? device(key) : telemetry::Device::other;
    if (in.device == telemetry::Device::rtl)
        in.rtl_advice = telemetry::rtl_overload_advice(false, false);
    return in;
}

LevelPanel* Meters::embed(GtkWidget* container, const std::string& key, const std::string& title,
                          bool hide_gains) {
    // The map owns the panel, so the returned pointer lasts until the same key is embedded again
    // or drop_panels runs.
    auto& slot = panels[key];
    slot = level_panel(container, key, title, hide_gains);
    refresh(key);
    return slot.get();
}

void Meters::refresh(const std::string& key) {
    const std::int64_t now = monotonic_us();
    for (auto& [k, panel] : panels) {
        if (!key.empty() && k != key) continue;
        LevelPanel::Reading r;
        r.overload = overload_input(k, now);
        r.owned = r.overload.owned;
        if (auto s = snapshots.find(k); s != snapshots.end()) {
            r.have_levels = true;
            r.snapshot = s->second;
            r.levels_age = static_cast<double>(now - levels_at[k]) / 1e6;
        }
        panel->show(r);
        // The callback must not call drop_panels, which would invalidate this loop's iterator.
        if (refreshed) refreshed(*panel);
    }
}

}  // namespace telemetry_gui
