#pragma once
// The listening views without the toolkit: the console's tuning vocabulary and rules, the
// receivers that can carry its channel, the typed-frequency reader, the net status feed,
// the Live Text Modes rows, picture captions and the weather-fax schedule.
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "platform/text.hpp"

namespace listening_model {

// ---- Console tuning ----

struct ConsoleBand {
    std::string name;
    double low, high, dial;
};

const std::vector<ConsoleBand>& bands();
const std::vector<std::string>& modes();
const std::vector<double>& widths();
bool broadcast_fm(double f);
double default_width(const std::string& mode, double f);
double widest(const std::string& mode, double f);
// The channel "console" the tuning asks an engine to run.
AudioChannel channel_for(double frequency, const std::string& mode, double bandwidth,
                         double volume);
std::string width_text(double bandwidth);
using platform::mhz_text;
// The readout's nine digits ("014074000").
std::string digits(double frequency);
// A typed frequency in Hz ("7268k", "14,074.000 kHz", "14.325"); empty when it cannot be read.
std::optional<double> typed_frequency(const std::string& text);
// The band whose edges hold f, or null.
const ConsoleBand* band_holding(double f);

struct ConsoleReceiver {
    std::string serial;
    std::string model;
    std::string socket;
    double low = 0, high = 0;
    bool running = false;
};

// The receivers whose range holds the channel's passband: the owner first while on the air,
// then running before stopped, otherwise in list order.
std::vector<const ConsoleReceiver*> covering(const std::vector<ConsoleReceiver>& receivers,
                                             const AudioChannel& wanted, const std::string& owner);
// Holds x so the passband of `channel_at(x)` stays inside the receivers' combined span.
template <typename ChannelAt>
double clamp_tune(const std::vector<ConsoleReceiver>& receivers, double x, ChannelAt channel_at);
// "The receiver covers 1.000 to 30.000 MHz right now." over the running receivers; empty with none.
std::string coverage_text(const std::vector<ConsoleReceiver>& receivers);

// The net status feed.
struct NetStatus {
    bool known = false;
    bool active = false;
    int level = 0;
};
NetStatus read_net(const std::string& feed);

// ---- Live Text Modes ----

class TextRows {
  public:
    struct Row {
        std::string key, utc, channel, description, mode, callsigns, decoded, spotted;
        // The keys of the other tracks found to be the same station (one decoder on an RTTY
        // pair, another on one of its tones).
        std::vector<std::string> also;
        std::map<std::string, std::string> countries;
        double mhz = 0;
        double snr = 0;
        bool has_callsign = false;
    };
    // One engine output line with the label of the receiver that printed it; true when a row
    // changed.
    bool note(const std::string& line, const std::string& receiver);
    bool shown(const Row& row) const { return row.has_callsign || show_all; }
    // The listed rows, newest first: UTC, channel, mode, callsigns and text, tab-separated.
    std::string text() const;
    // The tooltip of a row (plain text, not yet escaped).
    static std::string tooltip(const Row& row);
    const std::deque<Row>& rows() const { return rows_; }
    bool show_all = false;

  private:
    std::deque<Row> rows_;
};

// ---- Pictures ----

std::string caption_from_name(const std::string& name);
std::string file_name(const std::string& path);
// The next `count` weather-fax broadcast blocks at a minute of the UTC day.
std::string fax_schedule(int minute, std::uint64_t count);
// The fax station and frequency text of a known window ("NMG New Orleans 8503.9"), empty when none.
std::string fax_title(const std::string& channel_id);

// ---- Template ----

template <typename ChannelAt>
double clamp_tune(const std::vector<ConsoleReceiver>& receivers, double x, ChannelAt channel_at) {
    if (receivers.empty()) return x < 1000 ? 1000 : (x > 2000000000 ? 2000000000 : x);
    double lowest = receivers.front().low, highest = receivers.front().high;
    for (const auto& r : receivers) {
        lowest = r.low < lowest ? r.low : lowest;
        highest = r.high > highest ? r.high : highest;
    }
    auto [p_lo, p_hi] = audio_passband(channel_at(x));
    double held = x < highest - (p_hi - x) ? x : highest - (p_hi - x);
    double least = lowest + (x - p_lo);
    return held > least ? held : least;
}

}  // namespace listening_model
