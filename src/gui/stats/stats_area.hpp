#pragma once
// The Stats tab: statistics of the decode log read on worker threads (a low-priority
// preload of the last seven days, then refreshes of what was appended), shown as summary
// cards and tables of bands, modes, stations and countries.
#include <gtk/gtk.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/stats/model/receivers.hpp"
#include "gui/stats/model/station_stats.hpp"

namespace stats_gui {

struct StatsArea {
    GtkWidget* widget = nullptr;
    GtkWidget* status_label = nullptr;
    GtkWidget* bands_grid = nullptr;
    GtkWidget* modes_grid = nullptr;
    GtkWidget* heard_grid = nullptr;
    GtkWidget* countries_grid = nullptr;
    GtkWidget* peaks_grid = nullptr;
    GtkWidget* now_grid = nullptr;
    GtkWidget* stations_grid = nullptr;
    GtkWidget* reach_grid = nullptr;
    GtkWidget* farthest_grid = nullptr;
    GtkWidget* openings_grid = nullptr;
    GtkWidget* reports_grid = nullptr;
    GtkWidget* receivers_grid = nullptr;
    GtkWidget* reporting_grid = nullptr;
    GtkWidget* overlap_grid = nullptr;
    GtkWidget* overlap_combo = nullptr;
    GtkWidget* heading_label = nullptr;
    GtkWidget* peak_label = nullptr;
    GtkWidget* rate_label = nullptr;
    GtkWidget* total_area = nullptr;
    GtkWidget* band_combo = nullptr;
    GtkWidget* period_combo = nullptr;
    GtkWidget* smoothing_combo = nullptr;
    std::string chosen_band;
    std::vector<std::string> offered_bands;
    bool quiet = false;  // the combos are being set by the tab itself
    GtkWidget* heat_area = nullptr;
    GtkWidget* rose_area = nullptr;
    stats::Summary summary;  // the last one shown
    GtkWidget* columns_box = nullptr;
    std::vector<GtkWidget*> column_cards;  // in their fixed order; one reference held on each
    std::vector<std::vector<GtkWidget*>> columns;
    std::vector<GtkWidget*> column_boxes;  // the columns' boxes, left to right
    guint layout_idle = 0;
    bool layout_owed = false;  // a width given while the page was out of sight
    std::vector<stats::SeriesPoint> series;
    double pointer_x = -1;
    std::uint32_t period_hours = 24;
    std::uint32_t smoothing_minutes = 15;
    bool shown = false;
    bool persist = true;      // false in the self tests: no preload at start
    bool busy = false;        // one read at a time, refresh or preload
    bool read_again = false;  // a refresh asked while a finished read's tables were shown
    guint refresh_timer = 0;
    guint progress_timer = 0;
    guint preload_timer = 0;
    std::string all_txt;
    std::string grid;
    std::shared_ptr<stats::StationStats> stats;
    stats::ReceiverHealth health;
    SpotGate::ReceiverOverlap overlap;
    std::map<std::pair<std::string, std::string>, std::uint32_t> peaks_24h;
    std::map<std::pair<std::string, std::string>, IntervalRecord> peak_records;
    std::string history_db;  // where the interval records are kept; empty: none
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    // Set by the owner: the decode log path and the home grid of the current settings.
    std::function<std::pair<std::string, std::string>()> settings;
    // Called after every finished read.
    std::function<void()> on_refreshed;
    // Set by the owner: the live map's spots of every finished read, made on the read's own
    // thread (a busy week's of them would hold the main loop) and handed over after it.
    std::function<void(stats::MapSpots)> on_map_spots;
    std::optional<stats::MapSpots> map_spots_read;

    ~StatsArea();
    GtkWidget* build();
    // Reads wanted: the Stats page or the map is shown.
    void visible(bool on);
    // Whether the Stats page itself is the one shown, as the owner tells. While only the map
    // is, its reads leave the page's widgets alone (filling a page out of sight makes the
    // toolkit lay out the window again and repaint the page in view, the map included): the
    // newest read waits for the page.
    void page(bool current);
    bool page_current = true;
    std::optional<stats::Summary> summary_waiting;
    // Points the statistics at a decode log and grid; a new log starts new statistics.
    void source(const std::string& path, const std::string& grid);
    // Reads what the log gained, on a worker thread; at most one read runs.
    void refresh();
    // The first read, on a detached thread at the lowest priority.
    void preload();
    void show_progress();
    void show(const stats::Summary& summary);
    // What show does, as steps of a table or two each: a finished read runs one a turn of
    // the main loop, measuring each card it fills, so no turn lays out the whole tab.
    std::vector<std::function<void()>> show_steps(const stats::Summary& summary);
    // Runs the steps one an idle turn, then those of `then`; later steps replace the ones
    // still waiting, and show() drops them, but what comes after them always runs.
    void run_in_steps(std::vector<std::function<void()>> steps,
                      std::vector<std::function<void()>> then);
    std::deque<std::function<void()>> steps_waiting, steps_then;
    guint steps_idle = 0;
    // The spots-per-hour graph: a new series from the statistics, its labels, drawing.
    void update_series();
    void show_series(std::vector<stats::SeriesPoint> points);
    void label_series();
    // Spots of the last hour on the chosen band (all bands when none is chosen).
    std::uint64_t spots_last_hour() const;
    std::string graph_heading() const;
    const stats::SeriesPoint* point_at(double x, double width) const;
    std::string pointer_caption(double x, double width) const;
    void draw_total(cairo_t* cr, double width, double height);
    void draw_heat(cairo_t* cr, double width, double height);
    // Places the cards in 1 to 4 columns for the page's width, each card into the
    // shortest column; nothing moves when the placement is unchanged (unless forced).
    void layout(bool force);
    // The band choices from the last summary, keeping a chosen band it lacks.
    void offer_bands();
    // The view choices into activity.ini [Stats] (not in the self tests).
    void remember();
    void draw_rose(cairo_t* cr, double width, double height);
    void build_heads(GtkWidget* page);
    // A line an engine printed (or the launcher, with an empty receiver name): the
    // session's receiver health and reporting counters. Redraws nothing.
    void note_log(const std::string& line, const std::string& receiver);
    // The receivers were started: the session's counts begin again.
    void session_started() { health.session_started(); }
    void render_health();
    void render_overlap();
    void render_peaks();

  private:
    void start(bool low_priority);
    void finished();
};

}  // namespace stats_gui
