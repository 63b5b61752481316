#include "engine/decode/decode.hpp"

#include <cmath>
#include <cstdint>
#include <locale>
#include <regex>
#include <sstream>

#include "engine/core/signal.hpp"
#include "engine/report/reception.hpp"
#include "engine/decode/slots.hpp"

namespace {

std::string stamp_of(double period_start, const char* format) {
    return utc_stamp(static_cast<std::int64_t>(period_start), format);
}

std::optional<Decode> parse_ftx(const std::string& line, double period_start, DigitalMode mode) {
    static const std::regex pattern(
        "^\\s*([0-9]{6})\\s+(-?[0-9]+)\\s+(-?[0-9]+\\.[0-9]+)\\s+([0-9]+)\\s+([~+])\\s+(.{1,37})(.*)$");
    std::smatch m;
    if (!std::regex_match(line, m, pattern)) return std::nullopt;
    if (m[1].str() != stamp_of(period_start, "%H%M%S")) return std::nullopt;
    if (m[5].str() != (mode == DigitalMode::FT4 ? "+" : "~")) return std::nullopt;
    Decode d;
    try {
        d.snr = std::stoi(m[2].str());
        d.dt = std::stod(m[3].str());
        d.audio_hz = std::stoi(m[4].str());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (d.snr < -50 || d.snr > 50 || !(std::abs(d.dt) <= 10) || d.audio_hz > 6000) return std::nullopt;
    std::string message = m[6].str();
    while (!message.empty() && message.back() == ' ') message.pop_back();
    if (message.empty()) return std::nullopt;
    for (unsigned char c : message)
        if (c < 32 || c > 126) return std::nullopt;
    d.message = message;
    return d;
}

std::optional<Decode> parse_wspr(const std::string& line, double period_start, double dial_hz) {
    if (line.size() > 256) return std::nullopt;
    std::istringstream in(line);
    in.imbue(std::locale::classic());
    std::string time;
    Decode d;
    double mhz = 0;
    if (!(in >> time >> d.snr >> d.dt >> mhz >> d.drift)) return std::nullopt;
    if (time != stamp_of(period_start, "%H%M")) return std::nullopt;
    if (!std::isfinite(period_start) || std::fmod(period_start, 120.0) != 0) return std::nullopt;
    if (!std::isfinite(dial_hz) || dial_hz < 1000 || !std::isfinite(mhz)) return std::nullopt;
    if (d.snr < -50 || d.snr > 50 || !std::isfinite(d.dt) || std::abs(d.dt) > 10 || std::abs(d.drift) > 10)
        return std::nullopt;
    double audio = mhz * 1000000.0 - dial_hz;
    if (!(audio >= 1349.5 && audio <= 1650.5)) return std::nullopt;
    d.audio_hz = static_cast<int>(std::llround(audio));
    std::string rest;
    std::getline(in, rest);
    std::size_t first = rest.find_first_not_of(' ');
    if (first == std::string::npos) return std::nullopt;
    std::size_t last = rest.find_last_not_of(' ');
    d.message = rest.substr(first, last - first + 1);
    if (!parse_wspr_message(d)) return std::nullopt;
    return d;
}

std::optional<Decode> parse_js8(const std::string& line, double period_start, DigitalMode mode) {
    if (line.size() > 4096) return std::nullopt;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return std::nullopt;
    std::istringstream in(line.substr(0, tab));
    in.imbue(std::locale::classic());
    std::string time, letter, frame, sender, locator, extra;
    Decode d;
    int type = 0;
    if (!(in >> time >> d.snr >> d.dt >> d.audio_hz >> letter >> type >> frame >> sender >> locator)) return std::nullopt;
    if (in >> extra) return std::nullopt;
    if (time != stamp_of(period_start, "%H%M%S") || letter != js8_speed_letter(mode)) return std::nullopt;
    if (d.snr < -50 || d.snr > 50 || !std::isfinite(d.dt) || std::abs(d.dt) > 10) return std::nullopt;
    if (d.audio_hz < 0 || d.audio_hz > 6000 || type < 0 || type > 7 || frame.size() != 12) return std::nullopt;
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+/?.";
    if (frame.find_first_not_of(alphabet) != std::string::npos) return std::nullopt;
    if (sender == "-") sender.clear();
    if (locator == "-") locator.clear();
    if (!sender.empty() && !valid_callsign(sender)) return std::nullopt;
    if (!locator.empty() && !valid_grid(locator)) return std::nullopt;
    std::string message = line.substr(tab + 1);
    if (message.empty()) return std::nullopt;
    for (unsigned char c : message)
        if (c < 32 || c == 127) return std::nullopt;
    d.message = message;
    d.flags = type;
    d.frame = frame;
    d.sender = sender;
    d.grid = locator;
    return d;
}

}  // namespace

std::optional<Decode> parse_decode(const std::string& line, double period_start, DigitalMode mode, double dial_hz) {
    try {
        if (mode == DigitalMode::WSPR) return parse_wspr(line, period_start, dial_hz);
        if (js8_family(mode)) return parse_js8(line, period_start, mode);
        return parse_ftx(line, period_start, mode);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}
