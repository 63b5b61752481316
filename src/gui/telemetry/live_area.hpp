#pragma once
// The Live FT8, JS8 and WSPR pages and the counts in the tab bar. The three pages share
// one content box that moves to the page shown: one channel card per receiver with a row
// per decode channel of the page's family, then one spot-rate graph per band. The top bar
// shows the session's spot total, the spots of the last five minutes and the PSK Reporter
// sends of the last 24 hours.
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/history/activity_history.hpp"
#include "gui/planner/plan.hpp"
#include "gui/telemetry/model/cards.hpp"
#include "gui/telemetry/model/telemetry.hpp"

namespace telemetry_gui {

using telemetry::ChannelKey;

struct LiveArea {
    // Set by the owner.
    const std::vector<launcher::ReceiverLaunch>* planned = nullptr;
    std::function<bool()> use_preferences;        // false: activity.ini is neither read nor written
    std::function<void(const std::string&)> log;  // a program line
    std::function<std::string()> history_db;  // the engines' history database; "" or "off": none
    std::function<bool()> closing;
    std::function<void(GtkWidget* badge, const std::string& receiver_key)> badge;
    bool history_reads = true;  // false in the self-tests
    std::string settings_path;  // empty: activity.ini in the configuration folder

    GtkWidget* pages[3] = {};  // Live FT8, Live JS8, Live WSPR
    GtkWidget* activity_box = nullptr;
    GtkWidget* activity_scroll = nullptr;
    GtkWidget* channel_grid = nullptr;
    GtkWidget* activity_grid = nullptr;
    // Says why a page shows no channel.
    GtkWidget* empty_note = nullptr;
    GtkWidget* metric_label = nullptr;
    int family = 0;                 // the family whose page holds activity_box
    std::int32_t counts_epoch = 0;  // lines of engines started before it are not counted
    std::uint64_t spot_total = 0;
    std::uint64_t periods = 0;
    telemetry::SpotCounter counter;
    // PSKR24: the last figure read (none after a failed read), one read at a time.
    std::optional<std::uint64_t> pskr24 = 0;
    bool pskr_polling = false;
    double pskr_polled_at = 0;
    std::string psk_reports_path;  // empty: the engines' log in the user state folder
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Channel cards.
    struct CounterLabels {
        GtkWidget *spots = nullptr, *decodes = nullptr, *unique = nullptr, *average = nullptr;
    };
    struct ReceiverCounters {
        GtkWidget *summary = nullptr, *badge = nullptr, *body = nullptr, *fold = nullptr;
        std::string receiver_key;
        std::vector<ChannelKey> channels;
    };
    using CountKey = std::pair<std::string, ChannelKey>;  // (receiver label, channel)
    std::map<CountKey, telemetry::Counts> counts;
    std::map<CountKey, CounterLabels> counter_labels;
    std::map<std::string, ReceiverCounters> receiver_counters;
    std::vector<ChannelKey> activity_channels;
    std::vector<ChannelKey> shown_channels;
    std::map<std::string, std::string> card_texts;
    std::map<ChannelKey, std::string> channel_sources;
    std::set<std::string> folded_receivers;
    bool folded_loaded = false;
    struct Gear {
        GtkWidget *button = nullptr, *popover = nullptr, *show_graphs = nullptr, *view = nullptr,
                  *smoothing = nullptr, *historical = nullptr;
    };
    Gear family_gear[3];
    int layout_width = 0;
    guint layout_timer = 0;
    guint counts_timer = 0;

    // Band graphs.
    struct Plot {
        GtkWidget* area = nullptr;
        GtkWidget* status = nullptr;
        std::string band;
        std::string colour;
        double low = 0, high = 0;
        std::vector<launcher::RatePoint> points;
        GtkWidget* peak = nullptr;
        double hover = -1;
    };
    launcher::ActivityHistory activity[3];
    std::map<std::string, Plot> plots;
    guint graph_timer = 0;
    std::int64_t graph_computed_at = 0;
    double graph_time = 0;
    bool history_loading = false;

    LiveArea() = default;
    ~LiveArea();
    LiveArea(const LiveArea&) = delete;
    LiveArea& operator=(const LiveArea&) = delete;

    // The three pages (each a box) and the shared content, shown on the FT8 page.
    void build();
    // The gear button of a family's tab label with its display settings.
    GtkWidget* build_family_gear(int family);
    // Moves the shared content to the page of `family` (0 FT8, 1 JS8, 2 WSPR) and shows
    // that family's cards and graphs.
    void show_family(int family);
    // A decoder summary line of the current session from `label` (the receiver label).
    void count_line(const std::string& label, const std::string& mode, double hz,
                    std::optional<double> start, std::uint64_t spots, const std::string* callsigns);
    // Spots of the session only (no channel).
    void count(double period_start, std::uint64_t spots);
    // A new session: the counters start again; cards, graphs and PSKR24 stay.
    void reset();
    // "0 spots  /  0 spots/hr  /  PSKR24: 0" for the spots so far and the last 300 s.
    std::string metric_text(double now);
    // Rewrites the top bar, the rows and the card summaries; reads PSKR24 again in the
    // background every 4 s.
    void refresh(double now);
    void poll_pskr(double now);
    // Runs a pending delayed refresh now.
    void flush_counts();

    void show_channels(std::vector<ChannelKey> channels, bool keep);
    void layout_activity_cards(int width);
    void remember_activity_preferences(int family);
    void refresh_graphs(bool force);
    void draw_graph(GtkWidget* area, cairo_t* cr, const std::string& band);
    bool load_history();
    void schedule_graph_refresh(std::int64_t delay_us);
    unsigned graph_hours() const;
    unsigned graph_smoothing() const;
    bool saved_graph_bool(const std::string& group, const std::string& key, bool fallback) const;
    std::string saved_graph_choice(const std::string& group, const std::string& key,
                                   const std::string& fallback,
                                   const std::vector<std::string>& allowed) const;

  private:
    bool preferences() const { return !use_preferences || use_preferences(); }
    std::string activity_path() const;
    // Loads activity.ini, lets `edit` change it and writes it whole (0600); the failure's text.
    std::string save_settings(const std::function<void(GKeyFile*)>& edit) const;
    void apply_fold(ReceiverCounters& card, bool folded);
    void fold_clicked(const std::string& label);
    void gear_changed(int family);
    void graph_timer_fired();
    int scroll_width() const;
};

}  // namespace telemetry_gui
