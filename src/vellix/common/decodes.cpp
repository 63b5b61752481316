/*
 * Turns one log line into a spot in stages: split the fields, convert the numbers, cut the message
 * into words, then pick the sender from them. A failure at any stage drops the line. No state is
 * kept between lines.
 */
#include "vellix/common/decodes.hpp"

#include "engine/decode_log/decode_log.hpp"

namespace vellix {

// Judges shape alone: "K1ABC/P" passes, "DX" is too short, and lower case fails.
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

// Position decides, then the shape check. "CQ K1ABC FN42" gives the second word; in "CQ DX K1ABC"
// the second fails the check, so the third is taken.
std::string sender(const std::vector<std::string>& words, const std::string& mode) {
    std::string candidate;
    if (mode == "WSPR") {
        if (!words.empty()) candidate = words[0];
    } else if (!words.empty() && words[0] == "CQ") {
        if (words.size() == 2) candidate = words[1];
        else if (words.size() == 3) candidate = looks_like_call(words[1]) ? words[1] : words[2];
        else if (words.size() >= 4) candidate = words[2];
    } else if (words.size() >= 2) {
        // In a directed message the addressee comes first: "K1ABC W9XYZ EN37" was sent by W9XYZ.
        candidate = words[1];
    }
    if (candidate.size() > 2 && candidate.front() == '<' && candidate.back() == '>')
        candidate = candidate.substr(1, candidate.size() - 2);
    return looks_like_call(candidate) ? candidate : std::string();
}

std::optional<DecodeSpot> parse_decode_line(std::string_view line) {
    decode_log::Fields f;
    if (!decode_log::split(line, f) || f.direction != "Rx") return std::nullopt;
    const auto time = decode_log::stamp_seconds(f.stamp);
    if (!time) return std::nullopt;
    DecodeSpot spot;
    spot.time = *time;
    spot.mode = f.mode.starts_with("JS8") ? "JS8" : std::string(f.mode);
    double dial = 0, audio = 0, offset = 0;
    int snr = 0;
    // The time offset is converted only to reject a malformed line; the spot doesn't carry it.
    if (!decode_log::to_double(f.dial, dial) || !decode_log::to_double(f.audio, audio) ||
        !decode_log::to_int(f.snr, snr) || !decode_log::to_double(f.dt, offset))
        return std::nullopt;
    // The log's dial is in MHz and its audio in Hz: 14.074 and 1500 give 14075500 Hz.
    spot.dial = dial * 1000000;
    spot.frequency = spot.dial + audio;
    spot.snr = snr;
    // The words of the message, without the engine's bracketed trailer.
    std::string_view message = f.message.substr(0, f.message.find('['));
    std::vector<std::string> words;
    decode_log::for_each_word(message, [&](std::string_view word) {
        words.emplace_back(word);
        return true;
    });
    spot.sender = sender(words, spot.mode);
    if (spot.sender.empty() || spot.frequency < 1000 || spot.frequency > 2e9 || spot.mode.size() > 8)
        return std::nullopt;
    return spot;
}

}  // namespace vellix
