/*
 * Reads one received frame into its kind, sender and display text. The constructor first stores
 * the raw frame as the message, then offers the trimmed text to five unpackers in turn and stops
 * at the first that accepts it; the accepting method overwrites message and frame_type and, where
 * they apply, compound, extra and directed. If none accepts, the raw text and frame type 255
 * remain.
 */
#include "js8/codec/interpretation.hpp"

#include "js8/codec/unpack.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

// Only the first two parts count, and an empty one brings no slash: "A", "B" gives "A/B", while
// "", "B" gives "B".
std::string join_call_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (std::size_t i = 0; i < parts.size() && i < 2; ++i) {
        if (parts[i].empty()) continue;
        if (!out.empty()) out += "/";
        out += parts[i];
    }
    return out;
}

std::string join_parts(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? separator : "") + parts[i];
    return out;
}

FrameInterpretation::FrameInterpretation(const std::string& frame_text, int type, int mode)
    : FrameInterpretation(frame_text, type, mode, false, 0, 0, 0.0f, 0.0f) {}

FrameInterpretation::FrameInterpretation(const std::string& frame_text, int type, int mode, bool low, int t,
                                         int frequency, float s, float offset)
    : frame(frame_text), low_confidence(low), message(frame_text), type_bits(type), submode(mode), time(t),
      frequency_offset(frequency), snr(static_cast<int>(s)), dt(offset) {
    // A frame is at least 12 characters without inner blanks; anything else stays as plain text
    // and is never unpacked.
    const std::string trimmed = trim_whitespace(message);
    if (trimmed.size() < 12 || trimmed.find(' ') != std::string::npos) return;
    using Unpacker = bool (FrameInterpretation::*)(const std::string&);
    // With the data bit set only try_fast_data can succeed, since the other four refuse it.
    // Without it the order matters, because the first unpacker to accept settles the kind.
    static constexpr Unpacker unpackers[5] = {&FrameInterpretation::try_fast_data, &FrameInterpretation::try_data,
                                              &FrameInterpretation::try_heartbeat, &FrameInterpretation::try_compound,
                                              &FrameInterpretation::try_directed};
    for (const Unpacker u : unpackers)
        if ((this->*u)(trimmed)) return;
}

// The whole message comes first, followed by its blank-separated words: "A B" gives "A B", "A",
// "B". An empty message still yields one empty entry.
std::vector<std::string> FrameInterpretation::message_words() const {
    std::vector<std::string> words = {message};
    std::size_t i = 0;
    while (i < message.size()) {
        const auto a = message.find_first_not_of(' ', i);
        if (a == std::string::npos) break;
        const auto b = message.find(' ', a);
        words.push_back(message.substr(a, b == std::string::npos ? std::string::npos : b - a));
        i = b == std::string::npos ? message.size() : b;
    }
    return words;
}

bool FrameInterpretation::accept_data(const std::string& text) {
    if (text.empty()) return false;
    message = text;
    frame_type = 4;
    return true;
}

bool FrameInterpretation::try_fast_data(const std::string& trimmed) {
    return data_bit() && accept_data(unpack_fast_data_message(trimmed));
}

bool FrameInterpretation::try_data(const std::string& trimmed) {
    return !data_bit() && accept_data(unpack_data_message(trimmed));
}

// Parts 0 and 1 form the callsign and part 2, if there, is the extra text. A call "A/B" with extra
// "EM73" and text "HB" reads "A/B: @HB HEARTBEAT EM73 ".
bool FrameInterpretation::try_heartbeat(const std::string& trimmed) {
    if (data_bit()) return false;
    std::uint8_t type = 255, code = 0;
    bool cq = false;
    const auto parts = unpack_heartbeat_message(trimmed, &type, &cq, &code);
    if (parts.size() < 2) return false;
    is_heartbeat = true;
    frame_type = type;
    is_cq = cq;
    extra = parts.size() >= 3 ? parts[2] : std::string();
    compound = join_call_parts(parts);
    std::string middle;
    if (is_cq) {
        middle = "@ALLCALL " + cq_text(code);
    } else {
        const std::string hb = heartbeat_text(code);
        middle = "@HB " + (hb == "HB" ? std::string("HEARTBEAT") : hb);
    }
    message = compound + ": " + middle + " " + extra + " ";
    return true;
}

// Type 1 shows just the sender, leaving the further parts in extra. Type 2 carries a command, so
// directed is filled with "<....>" in the sender's place. For another type the message keeps the
// raw frame, yet the frame counts as accepted and try_directed is not reached.
bool FrameInterpretation::try_compound(const std::string& trimmed) {
    std::uint8_t type = 255, code = 0;
    const auto parts = unpack_compound_message(trimmed, &type, &code);
    if (parts.size() < 2 || data_bit()) return false;
    frame_type = type;
    const std::vector<std::string> further(parts.begin() + 2, parts.end());
    extra = join_parts(further, " ");
    compound = join_call_parts(parts);
    if (type == 1) {
        message = compound + ": ";
    } else if (type == 2) {
        message = compound + extra + " ";
        directed = {"<....>", compound};
        directed.insert(directed.end(), further.begin(), further.end());
    }
    return true;
}

bool FrameInterpretation::try_directed(const std::string& trimmed) {
    if (data_bit()) return false;
    std::uint8_t type = 255;
    const auto parts = unpack_directed_message(trimmed, &type);
    if (parts.empty()) return false;
    // No separator is put between the addressee and part 2, so a command has to bring its own
    // blank: "A", "B", " SNR", "-10" reads "A: B SNR -10 ".
    if (parts.size() == 3 || parts.size() == 4) {
        message = parts[0] + ": " + parts[1] +
                  join_parts(std::vector<std::string>(parts.begin() + 2, parts.end()), " ") + " ";
    } else {
        message = join_parts(parts, "");
    }
    directed = parts;
    frame_type = type;
    return true;
}

}  // namespace js8
