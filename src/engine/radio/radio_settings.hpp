#pragma once
// The key=value lists of live changes: hardware settings of a running SDR
// ("RADIO SET ...") and engine switches ("RADIO SETTING ...").
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

struct Options;

// Parses the text after "RADIO SET " with the live keys of one backend: RX-888 when
// `rx888`, else RTL-SDR when `rtl`, else SDRplay. Never returns an empty map.
std::map<std::string, std::string> parse_radio_settings(const std::string& text, bool rx888, bool rtl);
// "key=value" items joined by commas in key order.
std::string radio_settings_text(const std::map<std::string, std::string>& settings);

// "RADIO SET " followed by the items; a value holding ',', '=', a blank, CR or LF is
// refused, so one value cannot carry a second setting.
std::string radio_set_command(const std::map<std::string, std::string>& settings);

// The engine switches that may change while the receiver runs.
const std::set<std::string>& live_setting_keys();
// "RADIO SETTING " followed by the items.
std::string live_setting_command(const std::map<std::string, std::string>& settings);
// Reads a whole "RADIO SETTING ..." request; switches come back as "true" or "false".
std::map<std::string, std::string> parse_live_settings(const std::string& text);

// The engine switches of a live change, each read once; set only where the change names it.
struct LiveSettings {
    std::optional<std::int32_t> decode_depth;
    std::optional<bool> known_channels_report, online_callsign_check, pskreporter, wsprnet;
};
// The items of a live change, checked as parse_live_settings checks them (throws its sentences).
LiveSettings typed_live_settings(const std::map<std::string, std::string>& settings);
// Sets in `options` what the change names.
void apply_live_settings(const LiveSettings& settings, Options& options);
