#include "gui/telemetry/live_area.hpp"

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
    spot_total += spots;
    ++periods;
    yields[period_start] += spots;
}

void LiveArea::reset() {
    ++counts_epoch;
    spot_total = 0;
    periods = 0;
    yields.clear();
}

std::string LiveArea::metric_text(double now) {
    while (!yields.empty() && yields.begin()->first <= now - 300) yields.erase(yields.begin());
    std::uint64_t recent = 0;
    for (auto& [time, spots] : yields)
        if (time <= now) recent += spots;
    return std::to_string(spot_total) + " spots  /  " + std::to_string(recent * 12) + " spots/hr  /  PSKR24: " +
           (pskr24_known ? std::to_string(pskr24) : std::string("—"));
}

void LiveArea::refresh(double now) {
    if (metric_label) gtk_label_set_text(GTK_LABEL(metric_label), metric_text(now).c_str());
}

}  // namespace telemetry_gui
