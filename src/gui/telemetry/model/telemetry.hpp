#pragma once
// Live telemetry without the toolkit: the session's spot counters and the top-bar text,
// the PSKR24 figure from the engines' PSK report log, the 40-segment level meter, the RF
// overload badge, and the value axis of the band rate graphs.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace telemetry {

// Spots of the session and of the periods that started in the last five minutes.
class SpotCounter {
  public:
    void count(double period_start, std::uint64_t spots);
    void reset();
    std::uint64_t total() const { return spot_total; }
    // Spots per hour over the last 300 s (12 times their sum); forgets older periods.
    std::uint64_t rate(double now);
    // "144 spots  /  1728 spots/hr  /  PSKR24: 0"; "—" for an unreadable PSK report log.
    std::string text(double now, std::optional<std::uint64_t> pskr24);

  private:
    std::uint64_t spot_total = 0;
    std::map<double, std::uint64_t> yields;  // period start -> spots
};

// Report records sent in the 24 hours before now; none when the log cannot be read.
std::optional<std::uint64_t> pskr24(const std::string& path, double now);

struct Colour {
    double r = 0, g = 0, b = 0;
    bool operator==(const Colour&) const = default;
};

// Fraction 0..1 of a level on the -60..0 dBFS scale; 0 for a level not above 0.
double meter_fraction(double level);
// The 40 segments of the level meter for an rms fill level.
std::array<Colour, 40> meter_segments(double fill_level, bool active, bool overload);
inline constexpr Colour meter_green{0.26, 0.82, 0.62};
inline constexpr Colour meter_amber{1, 0.78, 0.32};
inline constexpr Colour meter_light_red{1, 0.36, 0.36};
inline constexpr Colour meter_red{1, 0.25, 0.25};
inline constexpr Colour meter_dark{0.13, 0.22, 0.29};

enum class Device { other, rx888, rtl };

struct OverloadInput {
    bool owned = false;
    std::string state = "unknown";  // "detected", "clear", "unavailable", ...
    std::uint64_t episodes = 0;
    std::optional<double> since_overload{};  // seconds since the last overload snapshot
    Device device = Device::other;
    std::string rtl_advice{};   // for an RTL-SDR, the advice ending in "Episodes: "
    std::string signal_note{};  // strongest-signal note, may be empty
};

struct Badge {
    std::string text;
    std::string style;  // "rf-overload", "rf-recovered" or "muted"
    std::string tooltip;
};

Badge overload_badge(const OverloadInput& in);

// The RTL-SDR's advice: with direct sampling, with tuner AGC on, or plain.
std::string rtl_overload_advice(bool direct_sampling, bool agc);

struct RateAxis {
    double step = 0.2;
    double top = 1;
    std::vector<double> lines;
};

// Grid of a rate graph whose largest value is `maximum` spots/hour.
RateAxis rate_axis(double maximum);
// "2.5", "1k", "1.5k".
std::string axis_label(double value);

// The colour tag of one Logs line: "error", "warning", "good" or "normal". A counter that
// reads zero ("failed=0", "dropped=0") names nothing that happened and colours nothing.
std::string log_tag(const std::string& text);

}  // namespace telemetry
