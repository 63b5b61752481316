#pragma once
// State of the Live pages and the counts in the tab bar: the session's spot total, the
// spots of the last five minutes and the PSK Reporter count. The channel cards and band
// graphs are not in this version; the pages say so.
#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <string>

namespace telemetry_gui {

struct LiveArea {
    GtkWidget* pages[3] = {};       // Live FT8, Live JS8, Live WSPR
    GtkWidget* activity_box = nullptr;
    GtkWidget* activity_notice = nullptr;
    GtkWidget* metric_label = nullptr;
    int family = 0;                 // the family whose page holds activity_box
    std::int32_t counts_epoch = 0;  // lines of engines started before it are not counted
    std::uint64_t spot_total = 0;
    std::uint64_t periods = 0;
    std::map<double, std::uint64_t> yields;  // period start (Unix s) -> spots
    std::uint64_t pskr24 = 0;
    bool pskr24_known = true;

    // The three pages (each a box) and the shared content, shown on the FT8 page.
    void build();
    // Moves the shared content to the page of `family` (0 FT8, 1 JS8, 2 WSPR).
    void show_family(int family);
    // A decoder summary of the current session.
    void count(double period_start, std::uint64_t spots);
    // A new session: the counters start again.
    void reset();
    // "0 spots  /  0 spots/hr  /  PSKR24: 0" for the spots so far and the last 300 s.
    std::string metric_text(double now);
    void refresh(double now);
};

}  // namespace telemetry_gui
