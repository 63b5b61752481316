/*
 * Turns times, widths, rates and signed values into short strings, and holds the table of tab
 * titles. The clock helpers go through time_text; the width and rate helpers go through
 * trimmed_number, which uses the classic locale so that the decimal mark is a point whatever the
 * user's language. Nothing here keeps state between calls.
 */
#include "gui/support/texts.hpp"

#include <glib.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <locale>
#include <sstream>

#include "gui/planner/plan.hpp"
#include "gui/support/frequency_check.hpp"
#include "gui/support/tabs.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace support_gui {

std::string local_folder() {
    return fs::path(launcher::state_path("logs")).parent_path().string();
}

std::string time_text(bool utc, const char* format) {
    GDateTime* now = utc ? g_date_time_new_now_utc() : g_date_time_new_now_local();
    gchar* text = g_date_time_format(now, format);
    // g_date_time_format gives null when it cannot format; the result is then empty text, and
    // g_free accepts the null.
    std::string s = text ? text : "";
    g_free(text);
    g_date_time_unref(now);
    return s;
}

std::string clock_now() {
    return time_text(false, "%H:%M:%S");
}

std::string utc_log_stamp() {
    return time_text(true, "%Y-%m-%d %H:%M:%SZ ");
}

std::string trimmed_number(double x, int decimals) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::fixed << std::setprecision(decimals) << x;
    std::string s = out.str();
    // Zeros go only when there is a point: 2.50 becomes 2.5 and 500.0 becomes 500, but 500 written
    // with no decimals keeps its zeros.
    if (s.find('.') != std::string::npos) {
        s.erase(s.find_last_not_of('0') + 1);
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

std::string span_text(double hz) {
    return hz >= 1000000 ? trimmed_number(hz / 1000000, 2) + " MHz"
                         : trimmed_number(hz / 1000, 1) + " kHz";
}

std::string rate_text(double rate) {
    return rate >= 1000000 ? trimmed_number(rate / 1000000, 3) + " MS/s"
                           : trimmed_number(rate / 1000, 3) + " kS/s";
}

std::string signed_number(double value, int decimals) {
    // Decided before the sign is chosen, so a tiny negative gets a plus: with 2 decimals the
    // threshold is 0.005, and -0.004 gives +0.00.
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
    return std::string(value < 0 ? "-" : "+").append(platform::fixed(std::fabs(value), decimals));
}

const char* tab_title(Tab tab) {
    static const char* const titles[] = {"Modes / Frequencies",
                                         "SDR Config",
                                         "Settings",
                                         "Audio Receivers",
                                         "Sharing",
                                         "Live Map",
                                         "Live FT8",
                                         "Live JS8",
                                         "Live WSPR",
                                         "Live Text Modes",
                                         "Live Images",
                                         "Stats",
                                         "Logs"};
    // The Tab value is the index and is not range-checked, so the titles must stand in the enum's
    // order.
    return titles[page_of(tab)];
}

}  // namespace support_gui
