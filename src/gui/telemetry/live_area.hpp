#pragma once
// State of the Live pages and the counts in the tab bar: the session's spot total, the
// spots of the last five minutes and the PSK Reporter sends of the last 24 hours. The
// channel cards and band graphs are not in this version; the pages say so.
#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gui/telemetry/model/telemetry.hpp"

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
    telemetry::SpotCounter counter;
    // PSKR24: the last figure read (none after a failed read), one read at a time.
    std::optional<std::uint64_t> pskr24 = 0;
    bool pskr_polling = false;
    double pskr_polled_at = 0;
    std::string psk_reports_path;   // empty: the engines' log in the user state folder
    std::shared_ptr<int> alive = std::make_shared<int>(0);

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
    // Rewrites the top bar; reads PSKR24 again in the background every 4 s.
    void refresh(double now);
    void poll_pskr(double now);
};

}  // namespace telemetry_gui
