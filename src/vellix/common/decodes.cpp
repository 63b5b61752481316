#include "vellix/common/decodes.hpp"

#include <charconv>
#include <sstream>

#include "engine/decode_log/decode_log.hpp"

namespace vellix {

namespace {

bool whole(std::string_view text, long long& out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool decimal(std::string_view text, double& out) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool looks_like_call(std::string_view word) {
    if (word.size() < 3 || word.size() > 11) return false;
    bool digit = false, letter = false;
    for (char c : word) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c >= 'A' && c <= 'Z') letter = true;
        else if (c != '/') return false;
    }
    return digit && letter;
}

std::string sender(const std::vector<std::string>& words, const std::string& mode) {
    std::string candidate;
    if (mode == "WSPR") {
        if (!words.empty()) candidate = words[0];
    } else if (!words.empty() && words[0] == "CQ") {
        if (words.size() == 2) candidate = words[1];
        else if (words.size() == 3) candidate = looks_like_call(words[1]) ? words[1] : words[2];
        else if (words.size() >= 4) candidate = words[2];
    } else if (words.size() >= 2) {
        candidate = words[1];
    }
    if (candidate.size() > 2 && candidate.front() == '<' && candidate.back() == '>')
        candidate = candidate.substr(1, candidate.size() - 2);
    return looks_like_call(candidate) ? candidate : std::string();
}

std::optional<DecodeSpot> parse_decode_line(std::string_view line) {
    if (auto bracket = line.find('['); bracket != std::string_view::npos) line = line.substr(0, bracket);
    std::istringstream in{std::string(line)};
    std::vector<std::string> fields;
    for (std::string w; in >> w;) fields.push_back(w);
    if (fields.size() < 7 || fields[2] != "Rx") return std::nullopt;
    const std::string& stamp = fields[0];
    if (stamp.size() != 13 || stamp[6] != '_') return std::nullopt;
    long long parts[6];
    for (int i = 0; i < 6; ++i) {
        std::size_t at = i < 3 ? i * 2 : 7 + (i - 3) * 2;
        std::string_view two(stamp.data() + at, 2);
        if (two[0] < '0' || two[0] > '9' || two[1] < '0' || two[1] > '9' || !whole(two, parts[i])) return std::nullopt;
    }
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return std::nullopt;
    DecodeSpot spot;
    spot.time = decode_log::days_from_civil(static_cast<int>(2000 + parts[0]), static_cast<unsigned>(parts[1]),
                                static_cast<unsigned>(parts[2])) * 86400 +
                parts[3] * 3600 + parts[4] * 60 + parts[5];
    spot.mode = fields[3].rfind("JS8", 0) == 0 ? "JS8" : fields[3];
    double dial = 0, audio = 0, offset = 0;
    long long snr = 0;
    if (!decimal(fields[1], dial) || !decimal(fields[6], audio) || !whole(fields[4], snr) ||
        !decimal(fields[5], offset))
        return std::nullopt;
    spot.frequency = dial * 1000000 + audio;
    spot.snr = static_cast<std::int32_t>(snr);
    std::vector<std::string> words(fields.begin() + 7, fields.end());
    spot.sender = sender(words, spot.mode);
    if (spot.sender.empty() || spot.frequency < 1000 || spot.frequency > 2e9 || spot.mode.size() > 8)
        return std::nullopt;
    return spot;
}

}  // namespace vellix
