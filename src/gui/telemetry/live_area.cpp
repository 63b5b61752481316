#include "gui/telemetry/live_area.hpp"

#include <thread>

#include "gui/planner/profile.hpp"

namespace telemetry_gui {

void LiveArea::build() {
    for (auto*& page : pages) page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    activity_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    activity_notice = gtk_label_new("Channel cards and band graphs are not part of this version of Morlith yet; "
                                    "the decodes are on the Logs tab.");
    gtk_label_set_xalign(GTK_LABEL(activity_notice), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(activity_notice), "muted");
    gtk_widget_set_margin_top(activity_notice, 12);
    gtk_widget_set_margin_start(activity_notice, 16);
    gtk_box_pack_start(GTK_BOX(activity_box), activity_notice, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(pages[0]), activity_box, TRUE, TRUE, 0);
    metric_label = gtk_label_new("0 spots  /  0 spots/hr  /  PSKR24: 0");
}

void LiveArea::show_family(int f) {
    if (f == family || f < 0 || f > 2) return;
    family = f;
    g_object_ref(activity_box);
    gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(activity_box)), activity_box);
    gtk_box_pack_start(GTK_BOX(pages[f]), activity_box, TRUE, TRUE, 0);
    g_object_unref(activity_box);
    gtk_widget_show_all(activity_box);
}

void LiveArea::count(double period_start, std::uint64_t spots) {
    counter.count(period_start, spots);
    spot_total = counter.total();
    ++periods;
}

void LiveArea::reset() {
    ++counts_epoch;
    counter.reset();
    spot_total = 0;
    periods = 0;
}

std::string LiveArea::metric_text(double now) { return counter.text(now, pskr24); }

void LiveArea::refresh(double now) {
    if (now - pskr_polled_at >= 4) poll_pskr(now);
    if (metric_label) gtk_label_set_text(GTK_LABEL(metric_label), metric_text(now).c_str());
}

void LiveArea::poll_pskr(double now) {
    if (pskr_polling) return;
    pskr_polling = true;
    pskr_polled_at = now;
    struct Read {
        LiveArea* area;
        std::weak_ptr<int> alive;
        std::optional<std::uint64_t> figure;
        double now;
    };
    auto* read = new Read{this, alive, std::nullopt, now};
    std::string path = psk_reports_path.empty() ? launcher::state_path("psk-reports.sqlite3") : psk_reports_path;
    std::thread([read, path] {
        read->figure = telemetry::pskr24(path, read->now);
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Read> done(static_cast<Read*>(d));
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                done->area->pskr_polling = false;
                done->area->pskr24 = done->figure;
                done->area->refresh(done->now);
                return G_SOURCE_REMOVE;
            },
            read);
    }).detach();
}

}  // namespace telemetry_gui
