/*
 * Parses, checks and builds the comma-separated key=value texts that change settings while a
 * receiver runs. Hardware settings go through parse_radio_settings, which accepts only the keys of
 * the given backend, and radio_set_command builds their request. Program settings use the "RADIO
 * SETTING " form: live_setting_command builds it, parse_live_settings checks and normalises it,
 * typed_live_settings converts the result to typed fields and apply_live_settings copies those
 * into the options. Invalid input throws before any map is returned, so a caller cannot apply half
 * a request.
 */
#include "engine/radio/radio_settings.hpp"

#include <cmath>
#include <sstream>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "engine/core/options.hpp"
#include "engine/radio/meters.hpp"

namespace {

// When both flags are set, rx888 wins. The sets are static, so the returned reference stays valid
// after the call.
const std::set<std::string>& backend_keys(bool rx888, bool rtl) {
    static const std::set<std::string> rx888_keys{"rx888-attenuation", "rx888-gain"};
    static const std::set<std::string> rtl_keys{"rtl-gain", "agc", "ppm"};
    static const std::set<std::string> sdrplay_keys{"agc",  "gain-reduction", "lna-state", "antenna",
                                                    "ppm",  "rf-notch",       "mw-notch",  "bias-t"};
    if (rx888) return rx888_keys;
    return rtl ? rtl_keys : sdrplay_keys;
}

// Expects a key that has already passed backend_keys; a key without a branch here would be
// accepted with any value, so a new key needs a check as well.
void check_value(const std::string& key, const std::string& value) {
    if (key == "agc" || key == "bias-t" || key == "rf-notch" || key == "mw-notch") {
        if (value != "on" && value != "off") throw std::runtime_error(key + " must be on or off");
    } else if (key == "gain-reduction") {
        radio_number(value, 20, 59, true);
    } else if (key == "lna-state") {
        radio_number(value, 0, 27, true);
    } else if (key == "ppm") {
        radio_number(value, -1000, 1000, false);
    } else if (key == "rtl-gain") {
        radio_number(value, 0, 50, false);
    } else if (key == "rx888-gain") {
        radio_number(value, -8, 32, false);
    } else if (key == "rx888-attenuation") {
        double dB = radio_number(value, 0, 31.5, false);
        // Doubling turns half steps into whole numbers: 10.5 becomes 21 and passes, 10.25 becomes
        // 20.5 and is refused.
        if (dB * 2 != std::floor(dB * 2))
            throw std::runtime_error("rx888-attenuation is 0..31.5 dB in 0.5 dB steps");
    } else if (key == "antenna") {
        // A comma needs no test because the caller has already split the text at commas.
        if (value.empty() || value.size() > 128 || value.find_first_of("\r\n=") != std::string::npos)
            throw std::runtime_error("Invalid antenna name");
    }
}

}  // namespace

std::map<std::string, std::string> parse_radio_settings(const std::string& text, bool rx888, bool rtl) {
    if (text.empty()) throw std::runtime_error("No live SDR settings supplied");
    const auto& keys = backend_keys(rx888, rtl);
    std::map<std::string, std::string> settings;
    std::size_t from = 0;
    for (;;) {
        auto comma = text.find(',', from);
        std::string item = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        auto eq = item.find('=');
        // Refuses a missing "=", an empty key and an empty value: in "agc=" the sign is at 3 and
        // the size is 4, so eq + 1 reaches the end. An empty item between two commas fails here
        // too.
        if (eq == std::string::npos || eq == 0 || eq + 1 >= item.size())
            throw std::runtime_error("Live SDR settings need nonempty key=value pairs");
        std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        if (!keys.count(key)) throw std::runtime_error("Setting requires restart or is unsupported live: " + key);
        // emplace leaves an existing entry alone and reports false, so a repeated key is an error
        // rather than the last value winning.
        if (!settings.emplace(key, value).second) throw std::runtime_error("Duplicate live SDR setting: " + key);
        check_value(key, value);
        if (comma == std::string::npos) break;
        // Tested before moving on so that "agc=on," gets its own message instead of the one about
        // key=value pairs.
        if (comma + 1 == text.size()) throw std::runtime_error("Trailing comma in live SDR settings");
        from = comma + 1;
    }
    return settings;
}

std::string radio_settings_text(const std::map<std::string, std::string>& settings) {
    std::string text;
    // The map iterates in key order, so the text is sorted whatever order the settings arrived in:
    // "ppm=1,agc=on" comes out as "agc=on,ppm=1".
    for (const auto& [key, value] : settings) {
        if (!text.empty()) text += ",";
        text += key + "=" + value;
    }
    return text;
}

std::string radio_set_command(const std::map<std::string, std::string>& settings) {
    if (settings.empty()) throw std::runtime_error("No setting to change");
    for (const auto& [key, value] : settings)
        if (value.find_first_of(",= \r\n") != std::string::npos) throw std::runtime_error("Invalid value for " + key);
    return "RADIO SET " + radio_settings_text(settings);
}

// The builder and the parser below share this list. A new key also needs a branch in
// typed_live_settings, or its value is dropped there without an error.
const std::set<std::string>& live_setting_keys() {
    static const std::set<std::string> keys{"decode-depth", "known-channels-report", "online-callsign-check",
                                            "pskreporter", "wsprnet"};
    return keys;
}

std::string live_setting_command(const std::map<std::string, std::string>& settings) {
    if (settings.empty()) throw std::runtime_error("No setting to change");
    std::string text = "RADIO SETTING ";
    bool first = true;
    for (const auto& [key, value] : settings) {
        if (!live_setting_keys().count(key)) throw std::runtime_error(key + " cannot change while the receiver runs");
        if (value.find_first_of(",= \r\n") != std::string::npos) throw std::runtime_error("Invalid value for " + key);
        if (!first) text += ",";
        first = false;
        text += key + "=" + value;
    }
    return text;
}

std::map<std::string, std::string> parse_live_settings(const std::string& text) {
    static const std::string head = "RADIO SETTING ";
    static const char* expected = "Expected RADIO SETTING key=value[,key=value...]";
    if (text.rfind(head, 0) != 0 || text.size() == head.size()) throw std::runtime_error(expected);
    std::map<std::string, std::string> settings;
    std::istringstream in(text.substr(head.size()));
    std::string item;
    bool any = false;
    // getline yields no empty item after a final comma, so one trailing comma is tolerated here,
    // unlike in parse_radio_settings; an empty item in the middle still throws.
    while (std::getline(in, item, ',')) {
        any = true;
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0) throw std::runtime_error("Expected key=value in RADIO SETTING");
        std::string key = item.substr(0, eq);
        std::string value = item.substr(eq + 1);
        if (!live_setting_keys().count(key)) throw std::runtime_error(key + " cannot change while the receiver runs");
        if (key == "decode-depth") {
            if (value != "1" && value != "2" && value != "3") throw std::runtime_error("Decode depth must be 1..3");
        } else {
            auto on = switch_word(value);
            if (!on) throw std::runtime_error(key + ": expected true/false, on/off, yes/no or 1/0");
            // Every accepted switch spelling becomes "true" or "false", which lets
            // typed_live_settings compare with "true" alone.
            value = *on ? "true" : "false";
        }
        if (!settings.emplace(key, value).second)
            throw std::runtime_error("Duplicate setting " + key + " in RADIO SETTING");
    }
    if (!any) throw std::runtime_error(expected);
    return settings;
}

LiveSettings typed_live_settings(const std::map<std::string, std::string>& settings) {
    LiveSettings typed;
    // Building the request and parsing it again runs the settings through the same checks as
    // received text, and throws on an empty map. The loop keeps the returned map alive while it
    // runs.
    for (const auto& [key, value] : parse_live_settings(live_setting_command(settings))) {
        const bool yes = value == "true";
        if (key == "decode-depth") typed.decode_depth = value[0] - '0';  // "1".."3", checked
        else if (key == "known-channels-report") typed.known_channels_report = yes;
        else if (key == "online-callsign-check") typed.online_callsign_check = yes;
        else if (key == "pskreporter") typed.pskreporter = yes;
        else if (key == "wsprnet") typed.wsprnet = yes;
    }
    return typed;
}

// Tests whether a field is set, not its value: a switch set to false still overwrites the option,
// while an unset one leaves it unchanged.
void apply_live_settings(const LiveSettings& settings, Options& options) {
    if (settings.decode_depth) options.decode_depth = *settings.decode_depth;
    if (settings.known_channels_report) options.known_channels_report = *settings.known_channels_report;
    if (settings.online_callsign_check) options.online_callsign_check = *settings.online_callsign_check;
    if (settings.pskreporter) options.pskreporter = *settings.pskreporter;
    if (settings.wsprnet) options.wsprnet = *settings.wsprnet;
}
