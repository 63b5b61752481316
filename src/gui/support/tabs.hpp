#pragma once
// The window's tabs, in the order they stand in the notebook.
#include <string>

namespace support_gui {

enum class Tab {
    modes,       // Modes / Frequencies
    sdr_config,  // SDR Config
    settings,
    audio,  // Audio Receivers
    sharing,
    map,  // Live Map
    live_ft8,
    live_js8,
    live_wspr,
    text_modes,  // Live Text Modes
    images,      // Live Images
    stats,
    logs,
};

// The tab's title on its label.
const char* tab_title(Tab tab);
// The Settings tab's card that holds the station's call sign and grid.
inline constexpr const char station_card_title[] = "STATION & SPOTTING";
// Where a card of a tab is, as a text points to it: "Settings → STATION & SPOTTING".
inline std::string card_place(Tab tab, const char* card) {
    return std::string(tab_title(tab)) + " \u2192 " + card;
}
// The notebook page of a tab, and the tab of a page (Tab::modes for a page no tab has).
inline int page_of(Tab tab) {
    return static_cast<int>(tab);
}
inline Tab tab_at(int page) {
    return page >= 0 && page <= static_cast<int>(Tab::logs) ? static_cast<Tab>(page) : Tab::modes;
}

}  // namespace support_gui
