#include "gui/stats/stats_area.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <thread>

#include "gui/stats/model/geography.hpp"

namespace stats_gui {
namespace {

GtkWidget* label(const std::string& text, const char* style = nullptr, float x = 0) {
    GtkWidget* l = gtk_label_new(text.c_str());
    gtk_label_set_xalign(GTK_LABEL(l), x);
    if (style) gtk_style_context_add_class(gtk_widget_get_style_context(l), style);
    return l;
}

void clear(GtkWidget* grid) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(grid));
    for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
    g_list_free(children);
}

// A grid with a bold header row and rows of cells; "Nothing yet" without rows.
void fill(GtkWidget* grid, const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    clear(grid);
    int r = 0;
    if (!header.empty()) {
        for (std::size_t c = 0; c < header.size(); ++c)
            gtk_grid_attach(GTK_GRID(grid), label(header[c], "heading", c ? 1 : 0), int(c), r, 1, 1);
        ++r;
    }
    if (rows.empty()) gtk_grid_attach(GTK_GRID(grid), label("Nothing yet", "small"), 0, r, 1, 1);
    for (const auto& row : rows) {
        for (std::size_t c = 0; c < row.size(); ++c)
            gtk_grid_attach(GTK_GRID(grid), label(row[c], nullptr, c ? 1 : 0), int(c), r, 1, 1);
        ++r;
    }
    gtk_widget_show_all(grid);
}

GtkWidget* section(GtkWidget* parent, const char* title, GtkWidget** grid) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_box_pack_start(GTK_BOX(box), label(title, "heading"), FALSE, FALSE, 0);
    *grid = gtk_grid_new();
    gtk_grid_set_column_spacing(GTK_GRID(*grid), 14);
    gtk_grid_set_row_spacing(GTK_GRID(*grid), 3);
    gtk_box_pack_start(GTK_BOX(box), *grid, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(parent), box);
    return box;
}

std::string clock(const std::optional<double>& t) {
    if (!t) return "—";
    char buffer[16];
    std::time_t s = static_cast<std::time_t>(*t);
    std::tm tm{};
    gmtime_r(&s, &tm);
    std::strftime(buffer, sizeof buffer, "%H:%M", &tm);
    return buffer;
}

std::string snr(const std::optional<std::int32_t>& v) {
    if (!v) return "—";
    return (*v > 0 ? "+" : "") + std::to_string(*v) + " dB";
}

double now_seconds() { return static_cast<double>(g_get_real_time()) / 1e6; }

struct Job {
    std::weak_ptr<int> alive;
    StatsArea* area;
    std::shared_ptr<stats::StationStats> stats;
    stats::Summary summary;
    bool low_priority;
};

}  // namespace

StatsArea::~StatsArea() {
    for (guint* t : {&refresh_timer, &progress_timer, &preload_timer})
        if (*t) g_source_remove(*t);
}

GtkWidget* StatsArea::build() {
    widget = gtk_scrolled_window_new(nullptr, nullptr);
    GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(page), 8);
    gtk_container_add(GTK_CONTAINER(widget), page);
    status_label = label("Waiting for decodes", "muted");
    gtk_box_pack_start(GTK_BOX(page), status_label, FALSE, FALSE, 0);
    cards = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(cards), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(cards), 8);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(cards), 10);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(cards), 10);
    gtk_box_pack_start(GTK_BOX(page), cards, FALSE, FALSE, 0);
    GtkWidget* tables = gtk_flow_box_new();
    gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(tables), GTK_SELECTION_NONE);
    gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(tables), 2);
    gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(tables), 24);
    gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(tables), 16);
    gtk_box_pack_start(GTK_BOX(page), tables, FALSE, FALSE, 0);
    section(tables, "Bands", &bands_grid);
    section(tables, "Modes", &modes_grid);
    section(tables, "Heard most today", &heard_grid);
    section(tables, "Countries today", &countries_grid);
    show(stats::Summary{true});
    gtk_label_set_text(GTK_LABEL(status_label), "Waiting for decodes");
    gtk_widget_show_all(widget);
    if (persist)
        preload_timer = g_timeout_add_seconds(3, +[](gpointer d) -> gboolean {
            auto* a = static_cast<StatsArea*>(d);
            a->preload_timer = 0;
            a->preload();
            return G_SOURCE_REMOVE;
        }, this);
    return widget;
}

void StatsArea::source(const std::string& path, const std::string& g) {
    std::string upper = g;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (path.empty()) return;  // settings not restored yet
    if (!stats || path != all_txt) {
        all_txt = path;
        grid = upper;
        stats = std::make_shared<stats::StationStats>(path, upper, stats::Countries::standard());
    } else if (upper != grid) {
        grid = upper;
        stats->home_grid(upper);
    }
}

void StatsArea::visible(bool on) {
    if (on == shown) return;
    shown = on;
    if (refresh_timer) {
        g_source_remove(refresh_timer);
        refresh_timer = 0;
    }
    if (!on) return;
    refresh();
    refresh_timer = g_timeout_add_seconds(30, +[](gpointer d) -> gboolean {
        static_cast<StatsArea*>(d)->refresh();
        return G_SOURCE_CONTINUE;
    }, this);
}

void StatsArea::refresh() {
    if (settings) {
        auto [path, g] = settings();
        source(path, g);
    }
    if (busy) {
        show_progress();
        return;
    }
    start(false);
}

void StatsArea::preload() {
    if (settings) {
        auto [path, g] = settings();
        source(path, g);
    }
    if (busy) return;
    start(true);
}

void StatsArea::start(bool low_priority) {
    if (!stats) return;
    busy = true;
    show_progress();
    auto* job = new Job{alive, this, stats, {}, low_priority};
    std::thread([job] {
        // The preload runs at the lowest ordinary priority: nice 19 for this thread only.
        if (job->low_priority) setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
        const double now = now_seconds();
        job->stats->refresh(now);
        job->summary = job->stats->summary(now);
        g_idle_add(+[](gpointer d) -> gboolean {
            std::unique_ptr<Job> done(static_cast<Job*>(d));
            if (!done->alive.lock()) return G_SOURCE_REMOVE;
            StatsArea* a = done->area;
            a->finished();
            if (done->stats != a->stats) {
                a->start(false);  // the log changed while this read ran: read the new one
                return G_SOURCE_REMOVE;
            }
            a->show(done->summary);
            if (a->on_refreshed) a->on_refreshed();
            return G_SOURCE_REMOVE;
        }, job);
    }).detach();
}

void StatsArea::finished() {
    busy = false;
    if (progress_timer) {
        g_source_remove(progress_timer);
        progress_timer = 0;
    }
}

void StatsArea::show_progress() {
    if (progress_timer) return;
    progress_timer = g_timeout_add(400, +[](gpointer d) -> gboolean {
        auto* a = static_cast<StatsArea*>(d);
        if (a->stats) {
            auto [reading, fraction] = a->stats->progress();
            if (reading)
                gtk_label_set_text(GTK_LABEL(a->status_label),
                                   ("Reading the last 7 days of decodes… " + std::to_string(int(fraction * 100)) + "%")
                                       .c_str());
        }
        return G_SOURCE_CONTINUE;
    }, this);
}

void StatsArea::show(const stats::Summary& s) {
    std::string status = s.loading ? "Reading the last 7 days of decodes… " + std::to_string(int(s.progress * 100)) + "%"
                                   : "Statistics of " + std::to_string(s.decodes_week) + " decodes of the last 7 days";
    if (!s.loading && s.earliest == 0) status = "Waiting for decodes";
    gtk_label_set_text(GTK_LABEL(status_label), status.c_str());
    clear(cards);
    auto card = [&](const std::string& title, const std::string& value) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
        gtk_style_context_add_class(gtk_widget_get_style_context(box), "card");
        gtk_container_set_border_width(GTK_CONTAINER(box), 8);
        gtk_box_pack_start(GTK_BOX(box), label(title, "muted"), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label(value, "metric"), FALSE, FALSE, 0);
        gtk_container_add(GTK_CONTAINER(cards), box);
    };
    card("Decodes, last hour", std::to_string(s.decodes_hour));
    card("Decodes today", std::to_string(s.decodes_today));
    card("Decodes, 7 days", std::to_string(s.decodes_week));
    card("Stations today", std::to_string(s.stations_today));
    card("New today", std::to_string(s.new_today));
    card("Grid squares today", std::to_string(s.squares_today));
    card("Countries", s.has_countries ? std::to_string(s.country_count) : "—");
    std::string continents = "—";
    if (s.has_countries) {
        continents = std::to_string(s.continents.size());
        if (!s.continents.empty()) {
            continents += " ·";
            for (const auto& c : s.continents) continents += " " + c;
        }
    }
    card("Continents", continents);
    card("Busiest hour", s.busiest_hour ? clock(s.busiest_hour) + " UTC · " + std::to_string(s.busiest_count) : "—");
    gtk_widget_show_all(cards);
    std::vector<std::vector<std::string>> rows;
    for (const auto& b : s.bands) {
        std::string far = "—";
        if (!b.far_call.empty()) {
            char km[32];
            std::snprintf(km, sizeof km, "%.0f km", b.far_km);
            far = b.far_call + " " + b.far_grid + " · " + km + " " + stats::compass(b.far_bearing);
        }
        rows.push_back({b.name + (b.active ? " ●" : ""), std::to_string(b.hour), std::to_string(b.day),
                        std::to_string(b.week), clock(b.first) + "–" + clock(b.last), snr(b.median_snr), snr(b.best_snr),
                        far});
    }
    fill(bands_grid, {"Band", "1 h", "24 h", "7 d", "Today UTC", "Median", "Best", "Farthest today"}, rows);
    rows.clear();
    for (const auto& m : s.modes)
        rows.push_back({m.mode, std::to_string(m.hour), std::to_string(m.day), std::to_string(m.week)});
    fill(modes_grid, {"Mode", "1 h", "24 h", "7 d"}, rows);
    rows.clear();
    for (const auto& c : s.heard_most) rows.push_back({c.name, std::to_string(c.count)});
    fill(heard_grid, {"Call", "Decodes"}, rows);
    rows.clear();
    for (const auto& c : s.countries) rows.push_back({c.name, std::to_string(c.count)});
    fill(countries_grid, {"Country", "Stations"}, rows);
}

}  // namespace stats_gui
