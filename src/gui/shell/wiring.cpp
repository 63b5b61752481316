// The links between the window's controllers: what each one asks of the others, and which
// views follow which controller's changes. A controller refreshes its own widgets on its
// own change; what it shows of another's state it refreshes on that one's `changed`, as
// connected here.
#include "engine/core/backend_type.hpp"
#include "gui/shell/app.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/guard.hpp"

using support_gui::Tab;

// Fills the controllers' link callbacks and connects their signals. Each lambda holds the bare App
// pointer and asks the other controller only when called, so the order of the assignments does not
// matter, but the App must stay at its address and a link must be set before its controller uses
// it.
void App::wire_controllers() {
    // Reads window_ on each call, so a window created or cleared after the wiring is still seen.
    logs_.links.window = [this] { return GTK_WINDOW(window_); };
    // One heard line goes to three readers in this order: the statistics, the modes, then the
    // listening area.
    logs_.heard.connect([this](const std::string& text, const std::string& source) {
        stats_.note_log(text, source);
        modes_.note_log(text, source);
        listening_.note_log(text, source);
    });
    // The source comes first here, while the heard signal above gives the text first. Both are
    // strings, so a swapped pair would still compile.
    logs_.program_line.connect([this](const std::string& source, const std::string& text) {
        diagnostic_mode_.line(source, text);
    });
    logs_.spots.connect([this](const std::string& source, const std::string& mode, double hz,
                               std::optional<double> start, std::uint64_t spots,
                               const std::string* callsigns) {
        live_.count_line(source, mode, hz, start, spots, callsigns);
    });

    sessions_.links.window = [this] { return GTK_WINDOW(window_); };
    sessions_.links.closing = [this] { return supervisor_.closing(); };
    sessions_.links.mark_applied = [this] { applier_.mark_applied(); };

    // A reference, so the assignments below land in the supervisor's own links; a plain auto would
    // fill a copy. The same holds for the short names further down.
    auto& s = supervisor_.links;
    s.window = [this] { return GTK_WINDOW(window_); };
    s.listing_failed = [this] { return discovery_.failed(); };
    s.listing_blocks_start = [this] { return discovery_.blocks_start(); };
    s.end_listing = [this] { return discovery_.end_listing(); };
    s.engine_ended = [this](bool rx888) { discovery_.engine_ended(rx888); };
    s.service_active = [this] { return support_.service_active(); };
    // True only when all three hold: the service is active, this window is not receiving itself,
    // and no device listing blocks a start. An active service during a blocking listing therefore
    // answers false.
    s.boot_service_running = [this] {
        return support_.service_active() && !supervisor_.receiving() && !discovery_.blocks_start();
    };
    s.user_service = [this](const std::string& verb) { support_.user_service(verb); };
    s.mark_applied = [this] { applier_.mark_applied(); };
    s.counts_epoch = [this] { return live_.counts_epoch; };
    // A new session clears the live area, the meter counts and the statistics first. The live
    // refresh comes last so that it draws the cleared state, and it takes wall-clock seconds,
    // hence the division of microseconds by 1e6.
    s.session_started = [this] {
        live_.reset();
        meters_.reset_counts();
        stats_.session_started();
        live_.refresh(g_get_real_time() / 1e6);
    };
    s.show_tab = [this](Tab tab) { show(tab); };
    // The written return type keeps this a reference to discovery's own list; without it the
    // lambda would return a copy. The launches link of the pages does the same.
    s.devices = [this]() -> const std::vector<Device>& { return discovery_.devices(); };

    discovery_.links.first_listing = [this] { first_listing(); };

    auto& p = pages_.links;
    p.window = [this] { return GTK_WINDOW(window_); };
    p.owned = [this](const std::string& serial) { return supervisor_.owned(serial); };
    p.receiving = [this] { return supervisor_.receiving(); };
    // The pages, the frequency check and the support area all ask this one operation flag, so an
    // operation begun by one of them is seen by the others.
    p.busy = [this] { return operation_.busy(); };
    p.launches = [this]() -> const std::vector<launcher::ReceiverLaunch>& {
        return supervisor_.launches();
    };
    p.following_journal = [this] { return supervisor_.following_journal(); };
    // Goes through the supervisor's link set above, so the three-part rule is kept in one place.
    p.boot_service_running = [this] { return supervisor_.links.boot_service_running(); };
    p.held_by_vellix = [this](const std::string& serial) {
        return discovery_.held_by_vellix(serial);
    };
    p.live_request_in_flight = [this] { return applier_.live_request_in_flight(); };
    p.gain_pending = [this](const std::string& serial) { return applier_.gain_pending(serial); };
    p.unapplied = [this] { return applier_.unapplied(); };
    // Tells three cases apart: no value for a serial that is not in the listing, and otherwise the
    // label with true or false for its availability. The first device with the serial decides.
    p.listed = [this](const std::string& serial) -> std::optional<std::pair<std::string, bool>> {
        for (const auto& d : discovery_.devices())
            if (d.serial == serial) return std::pair{d.label, d.available};
        return std::nullopt;
    };
    p.availability = [this](const launcher::ReceiverProfile& r) {
        return discovery_.availability_note(r);
    };
    p.live_changed = [this](const std::string& serial, const std::string& key) {
        applier_.live_sdr_changed(serial, key);
    };
    p.center_entered = [this](const std::string& serial) { applier_.center_entered(serial); };
    // A check counts as open while the frequency controller has a current one.
    p.checking = [this] { return frequency_.current() != nullptr; };
    p.remember_receivers = [this](const launcher::SessionProfile& session) {
        sessions_.remember_receivers(session);
    };
    p.journal = [this](const std::string& text) { sessions_.journal(text); };
    p.autosave = [this] { sessions_.autosave(); };
    // The last argument of append is a label, left empty here; the frequency and meter links pass
    // one. The middle one is a count flag, which only the support link hands through from its
    // caller.
    p.log = [this](const std::string& text) { logs_.append(text, false, ""); };
    p.show_tab = [this](Tab tab) { show(tab); };
    p.calibrate_button = [this](const std::string& serial) {
        return frequency_.calibrate_button(serial);
    };
    pages_.plan_shown.connect([this](const std::vector<receiver_config::ChannelKey>& channels) {
        live_.show_channels(channels, false);
    });

    auto& f = frequency_.links;
    f.window = [this] { return GTK_WINDOW(window_); };
    f.session = [this] { return pages_.session(); };
    f.owned = [this](const std::string& serial) { return supervisor_.owned(serial); };
    // Asks the receivers on the pages, not discovery's device list. A serial without a page counts
    // as not available.
    f.available = [this](const std::string& serial) {
        for (const auto& r : pages_.area().receivers)
            if (r.serial == serial) return r.available;
        return false;
    };
    f.held_by_vellix = [this](const std::string& serial) {
        return discovery_.held_by_vellix(serial);
    };
    // Gives the audio-control value of the launch with this serial. The loop does not stop at a
    // match, so with two matching launches the later value wins; with none, the text stays empty.
    f.control = [this](const std::string& serial) {
        std::string control;
        for (const auto& launch : supervisor_.launches())
            if (launch.serial == serial && launch.values.count("audio-control"))
                control = launch.values.at("audio-control");
        return control;
    };
    f.engine_program = [this] { return supervisor_.engine_program(); };
    f.busy = [this] { return operation_.busy(); };
    f.set_ppm = [this](const std::string& serial, const std::string& ppm) {
        pages_.set_ppm(serial, ppm);
    };
    f.save = [this] { sessions_.remember_session(); };
    f.log = [this](const std::string& text, const std::string& label) {
        logs_.append(text, false, label);
    };
    // Always reports false for the flag that the supervisor's engine_ended link passes through
    // from its caller.
    f.engine_ended = [this] { discovery_.engine_ended(false); };

    auto& d = diagnostic_mode_.links;
    d.window = [this] { return GTK_WINDOW(window_); };
    d.session = [this] { return pages_.session(); };
    // An exception from get reaches the caller here, unlike in the support area's setting link,
    // which catches it.
    d.setting = [this](const std::string& key) { return pages_.area().get(key); };
    d.program_text = [this] { return logs_.program_tail(300); };
    d.log = [this](const std::string& text) { logs_.append(text, false, ""); };

    auto& r = first_run_.links;
    r.window = [this] { return GTK_WINDOW(window_); };
    r.picture_run = [this] { return !picture_path_.empty(); };
    r.sharing = [this] { return sharing_.get(); };
    r.apply_and_save = [this] { return applier_.apply_and_save(); };
}

// Fills the support area's links under the same rules as wire_controllers: they are asked late and
// hold the bare App pointer.
void App::wire_support() {
    auto& l = support_.links;
    l.window = [this] { return GTK_WINDOW(window_); };
    l.busy = [this] { return operation_.busy(); };
    // Sets the same flag that the busy links read, so a support action also shows as busy to the
    // pages and the frequency check.
    l.set_busy = [this](bool busy) { operation_.set(busy); };
    l.log = [this](const std::string& text, bool count) { logs_.append(text, count, ""); };
    l.error = [this](const std::string& message) { logs_.error(message); };
    l.session = [this] { return pages_.session(); };
    // Keys the window does not show fall back to the profile defaults.
    l.setting = [this](const std::string& key) {
        try {
            return pages_.area().get(key);
        } catch (const std::exception&) {
            return launcher::defaults()[key];
        }
    };
    l.saved_bool = [this](const std::string& group, const std::string& key, bool fallback) {
        return support_gui::saved_bool(*desktop_, group, key, fallback);
    };
    l.diagnostics_input = [this](bool window_open) { return diagnostics_input(window_open); };
    l.receiving = [this] { return supervisor_.receiving(); };
    l.show_journal = [this] { supervisor_.show_journal(); };
    l.stop_journals = [this] { supervisor_.stop_journals(); };
    // An enabled service takes over the plan: the session's receivers are remembered, the
    // supervisor is told what the service runs, and the applier then marks the settings as
    // applied.
    l.service_enabled = [this](const std::vector<launcher::ReceiverLaunch>& plan,
                               const launcher::SessionProfile& session) {
        sessions_.remember_receivers(session);
        supervisor_.service_runs(plan);
        applier_.mark_applied();
    };
    l.close = [this](std::function<void()> declined) { supervisor_.close(std::move(declined)); };
}

namespace {

// The views that show more than their own controller's state.
enum View : unsigned {
    // Each view is one bit, so that a set of them fits one number: status, console, apply and
    // checks together are 1 + 2 + 8 + 32 = 43. A new view needs the next free power of two.
    status = 1,          // the status line and the Start and Stop buttons
    console = 2,         // the listening console's receivers
    receiver_pages = 4,  // the receiver pages' plan, notes and card controls
    apply = 8,           // the Apply and Save button and the configured consumers
    services = 16,       // the support services' cards
    checks = 32,         // the frequency check buttons
};

}  // namespace

// Connects each controller's changed signal to the views that show its state. A controller's own
// view is left out of its set, since it refreshes that itself: the supervisor's set has no status,
// the applier's no apply, the support area's no services.
void App::wire_views() {
    // Every view shows whether a receiver operation runs; the session's views wait for the
    // pages to be settled.
    auto refresh = [this](unsigned views) {
        // Returns the handler to connect. It copies the view set, because the parameter is gone by
        // the time a signal fires.
        return [this, views] {
            // Changes that arrive while the pages are being filled, or while there is no window,
            // are dropped and not queued.
            if (pages_.area().applying || !window_) return;
            // The refreshes share one guarded call, so one that throws skips those below it for
            // this change.
            guarded("update", [&] {
                if (views & status) supervisor_.refresh();
                // The console may not exist, so its bit alone is not enough.
                if (views & console && listening_.console) listening_.console->refresh();
                if (views & receiver_pages) pages_.refresh();
                if (views & apply) applier_.refresh();
                if (views & services) support_.refresh();
                if (views & checks) frequency_.refresh();
            });
        };
    };
    // The session: the status line, the console's planned receivers, what is unapplied,
    // which receivers a check can use.
    pages_.changed.connect(refresh(status | console | apply | checks));
    // What runs: everything that shows it.
    supervisor_.changed.connect(refresh(console | receiver_pages | apply | services | checks));
    // A listing (the operation flag, what is listed, the broker's receivers).
    discovery_.changed.connect(refresh(status | receiver_pages | apply | services | checks));
    // A live change or an apply (the operation flag, the consumers, the launches).
    applier_.changed.connect(refresh(status | console | receiver_pages | services | checks));
    // The per-user service, or a support action's operation flag.
    support_.changed.connect(refresh(status | receiver_pages | apply | checks));
    // An error read gives the operation flag back.
    logs_.error_read.connect(refresh(status | receiver_pages | apply | services | checks));
    // The session file shown under the buttons.
    sessions_.changed.connect(refresh(status));
    // A check open keeps the card controls back.
    frequency_.changed.connect(refresh(receiver_pages));
}

void App::wire_areas() {
    // Keeps the address of the pages' own plan, so later changes to it are seen without another
    // call. That object must stay in place as long as live_ uses it.
    live_.planned = &pages_.planned();
    live_.use_preferences = [this] { return desktop_->keeps_choices(); };
    // Read once, here, unlike use_preferences above, which asks the desktop each time. The desktop
    // must therefore be set up before this method runs.
    live_.history_reads = desktop_->reaches_out();
    live_.log = [this](const std::string& text) { logs_.append(text, false, ""); };
    live_.closing = [this] { return supervisor_.closing(); };
    live_.history_db = [this] {
        // A local copy of the settings keeps the iterator below valid until the path is returned.
        // The default file is used only when the key is absent.
        const auto values = pages_.area().settings();
        const auto history = values.find("history-db");
        return history != values.end() ? history->second : launcher::state_path("history.sqlite3");
    };
    live_.badge = [this](GtkWidget* badge, const std::string& key) {
        telemetry_gui::set_badge(badge, meters_.overload_input(key, telemetry_gui::monotonic_us()));
    };

    // Builds the list anew on each call, one target for each current launch, so the poller follows
    // starts and stops; without launches it is empty.
    meters_.targets = [this] {
        std::vector<telemetry::MeterPoller::Target> list;
        for (const auto& launch : supervisor_.launches())
            list.push_back({launch.serial, launch.options.audio_control});
        return list;
    };
    // A meter's key is the receiver's serial, which is why it can be compared with launch.serial
    // below.
    meters_.owned = [this](const std::string& key) { return supervisor_.owned(key); };
    meters_.device = [this](const std::string& key) {
        for (const auto& launch : supervisor_.launches())
            if (launch.serial == key && launch.values.count("backend")) {
                // Runs only for a launch that has a backend value. Another backend, or a key
                // without a launch, ends in Device::other.
                const auto backend = launcher::backend_of(launch.values);
                if (backend == BackendType::rx888) return telemetry::Device::rx888;
                if (backend == BackendType::rtl_sdr) return telemetry::Device::rtl;
            }
        return telemetry::Device::other;
    };
    meters_.refreshed = [this](telemetry_gui::LevelPanel& panel) {
        pages_.refresh_gain_controls(panel);
        pages_.refresh_rtl_gain(panel.key);
    };
    meters_.log = [this](const std::string& text, const std::string& key) {
        // Starts as the key, so a line for a receiver that is no longer launched still gets a
        // label: serial 42 of model M is logged as "M · 42", without a launch as "42 · 42".
        std::string model = key;
        for (const auto& launch : supervisor_.launches())
            if (launch.serial == key) model = launch.model;
        logs_.append(text, false, model + " · " + key);
    };

    // The Stats tab reads the decode log of the settings; every finished read feeds the map.
    stats_.settings = [this] {
        // The engines' history database: the setting when the form has one, else its default.
        const auto values = pages_.area().settings();
        const auto history = values.find("history-db");
        // Set before the return, so one call gives the statistics the database path along with the
        // pair of log path and grid.
        stats_.history_db =
            history != values.end() ? history->second : launcher::state_path("history.sqlite3");
        return std::pair{pages_.area().get("all-txt"), pages_.area().get("grid")};
    };
    stats_.on_map_spots = [this](stats::MapSpots spots) { map_.take(std::move(spots)); };
    // The two areas feed each other: finished reads hand their spots to the map, and a refresh
    // asked for on the map starts with the statistics.
    map_.on_refresh([this] { stats_.refresh(); });
}

// Builds the listening area's hooks. The lambdas ask the controllers on each call, while net_feed
// and the paths are fixed when this runs.
listening_gui::ListeningArea::Hooks App::listening_hooks() {
    listening_gui::ListeningArea::Hooks hooks;
    hooks.receivers = [this] { return supervisor_.console_receivers(); };
    hooks.log = [this](const std::string& line) { logs_.append(line, false, ""); };
    hooks.closing = [this] { return supervisor_.closing(); };
    hooks.net_feed = desktop_->reaches_out();
    hooks.layout_path = launcher::config_path("audio-layout.ini");
    hooks.text_settings = launcher::state_path("modes-tab.conf");
    hooks.pictures = desktop_->keeps_state() ? launcher::state_path("wefax") : std::string();
    // What the window would start: the Modes table holds these, not a control of their own.
    hooks.known_channels_on = [this] {
        try {
            // Copied, so the iterators below do not depend on how long the session() result lives.
            const auto values = pages_.session().values;
            auto on = values.find("known-channels");
            auto modes = values.find("known-modes");
            // A missing key counts as on. Only "false" for known-channels or "none" for
            // known-modes turns the answer off, so an absent known-channels with known-modes at
            // "none" gives false.
            return (on == values.end() || on->second != "false") &&
                   (modes == values.end() || modes->second != "none");
        } catch (const std::exception&) {
            // A session that cannot be read gives the same answer as one with neither key set.
            return true;
        }
    };
    return hooks;
}
