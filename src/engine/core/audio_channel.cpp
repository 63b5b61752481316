/*
 * Turns specification text into a checked AudioChannel and back, and works out its passband and
 * playback device. Parsing fills the record first and validates it as a whole at the end, while
 * printing and the capture check validate before they do anything else. Broken rules found here
 * are thrown as std::runtime_error carrying the sentence for the user. Nothing is kept between
 * calls.
 */
#include "engine/core/audio_channel.hpp"

#include <cmath>
#include <stdexcept>

#include "engine/core/ascii.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "engine/core/channel_fields.hpp"
#include "engine/core/numbers.hpp"

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

double numeric(const std::string& text) {
    return specification_number(text, "Missing audio channel number", "Invalid audio channel number");
}

// Compares exactly, case included, so unlike switch_word it refuses "yes" and "On".
bool truth(const std::string& text) {
    if (text == "1" || text == "on" || text == "true") return true;
    if (text == "0" || text == "off" || text == "false") return false;
    fail("Audio enabled must be true or false");
}

// Bytes from 0x80 up pass, which admits UTF-8 names. A comma does not, since it separates the
// fields of a specification. 100 bytes fit the 108-byte path field of a Linux socket address.
bool socket_shape_ok(const std::string& path) {
    // The Linux form of an absolute socket path: "/" first, no "..", no colon.
    if (path.size() < 4 || path.size() > 100) return false;
    if (path[0] != '/') return false;
    if (path.find("..") != std::string::npos || path.find(':') != std::string::npos) return false;
    for (unsigned char c : path) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                  c == '-' || c == '.' || c == '/' || c == '_' || c >= 0x80;
        if (!ok) return false;
    }
    return true;
}

}  // namespace

bool valid_audio_id(const std::string& text) { return valid_channel_id(text); }

// For SSB, low_cut moves the edge nearest the dial. USB at 14250000 with bandwidth 3000 and low
// cut 300 covers 14250300..14253000, and LSB mirrors that to 14247000..14249700. AM and FM ignore
// low_cut and centre the bandwidth on the carrier.
std::pair<double, double> audio_passband(const AudioChannel& c) {
    switch (c.modulation) {
        case Modulation::USB: return {c.frequency + c.low_cut, c.frequency + c.bandwidth};
        case Modulation::LSB: return {c.frequency - c.bandwidth, c.frequency - c.low_cut};
        default: return {c.frequency - c.bandwidth / 2, c.frequency + c.bandwidth / 2};
    }
}

void validate_audio_channel(const AudioChannel& c) {
    if (!valid_audio_id(c.id)) fail("Audio channel ID must be 1..32 letters, digits, underscores or hyphens");
    bool fm = c.modulation == Modulation::FM;
    bool ssb = c.modulation == Modulation::USB || c.modulation == Modulation::LSB;
    // The finite tests are needed because NaN makes every comparison after them false and would
    // pass as in range.
    if (!std::isfinite(c.frequency) || !std::isfinite(c.bandwidth) || !std::isfinite(c.gain) || c.bandwidth < 200 ||
        c.bandwidth > (fm ? 250000 : 20000) || c.gain < 0 || c.gain > 10000 || c.audio_rate < 8000 ||
        c.audio_rate > 192000)
        fail("Audio channel requires 200..20000 Hz bandwidth (FM up to 250000, broadcast FM), 0..10000 gain and "
             "8000..192000 Hz output");
    // With a bandwidth of 3000 the SSB low cut may be at most 2800.
    if (!std::isfinite(c.low_cut) || c.low_cut < 0 || (ssb && c.low_cut > c.bandwidth - 200))
        fail("Audio low-cut must leave at least 200 Hz of passband");
    auto [low, high] = audio_passband(c);
    if (!(low >= 1000 && high <= 2e9)) fail("Audio passband must be within 1k..2000M Hz");
    // At 48000 Hz output the margin is 21600 Hz. At 8000 it is 3600, so SSB must stay below 3600
    // and AM, whose audio spans half its bandwidth, below 7200. FM is not tested here.
    double margin = 0.45 * c.audio_rate;
    if ((ssb && !(c.bandwidth < margin)) || (c.modulation == Modulation::AM && !(c.bandwidth / 2 < margin)))
        fail("Audio output rate needs Nyquist/filter margin above the requested bandwidth");
    // A comma or line break in the path would break the one-line, comma-separated specification.
    if (c.wav.find_first_of(",\r\n") != std::string::npos) fail("Unsafe audio WAV path");
    // The default sink is matched as a whole because '@' is not among the characters allowed in a
    // name.
    if (!c.sink.empty() && c.sink != "@DEFAULT_SINK@") {
        bool ok = c.sink.size() <= 128;
        for (char ch : c.sink)
            ok = ok && ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                        ch == '_' || ch == '.' || ch == '-');
        if (!ok) fail("Unsafe audio sink name");
    }
    // A channel with a socket may have neither a WAV path nor a sink, not even the default one.
    if (!c.socket.empty() && (!socket_shape_ok(c.socket) || !c.wav.empty() || !c.sink.empty()))
        fail("Audio socket must be an absolute path such as /run/user/1000/qv1.sock, without commas (no sink or "
             "WAV with it)");
}

// Fields may come in any order and those left out keep the defaults of AudioChannel. Only the
// frequency is mandatory here; the ID is enforced by the validation at the end, which refuses an
// empty one.
AudioChannel parse_audio_channel(const std::string& text) {
    auto fields = channel_fields(text, "Invalid audio channel specification",
                                 "Audio channel fields must be unique key=value pairs");
    AudioChannel c;
    bool have_frequency = false, have_bandwidth = false;
    for (const auto& [key, value] : fields) {
        if (key == "id") c.id = value;
        else if (key == "wav") c.wav = value;
        else if (key == "sink") c.sink = value;
        else if (key == "socket") c.socket = value;
        else if (key == "frequency") c.frequency = numeric(value), have_frequency = true;
        else if (key == "bandwidth") c.bandwidth = numeric(value), have_bandwidth = true;
        else if (key == "audio-gain") c.gain = numeric(value);
        else if (key == "low-cut") c.low_cut = numeric(value);
        else if (key == "audio-rate") {
            double rate = numeric(value);
            // The range is tested before the cast, since converting a double that does not fit an
            // int is undefined. A fraction such as 8000.5 is refused, not rounded.
            if (!(rate >= 8000 && rate <= 192000) || rate != std::floor(rate)) fail("Invalid audio output rate");
            c.audio_rate = static_cast<int>(rate);
        } else if (key == "modulation") {
            std::string upper = ascii_upper(value);
            if (upper == "USB") c.modulation = Modulation::USB;
            else if (upper == "LSB") c.modulation = Modulation::LSB;
            else if (upper == "AM") c.modulation = Modulation::AM;
            else if (upper == "FM") c.modulation = Modulation::FM;
            else fail("Audio modulation must be USB, LSB, AM or FM");
        } else if (key == "agc") c.agc = truth(value);
        else if (key == "enabled") c.enabled = truth(value);
        else fail("Unknown audio channel field: " + key);
    }
    if (!have_frequency) fail("Audio channel frequency is required");
    // Decided after the loop because the modulation may follow the other fields. USB and LSB keep
    // the 3000 Hz set in the struct.
    if (!have_bandwidth) {
        if (c.modulation == Modulation::AM) c.bandwidth = 6000;
        if (c.modulation == Modulation::FM) c.bandwidth = 10000;
    }
    validate_audio_channel(c);
    return c;
}

std::string audio_channel_specification(const AudioChannel& c) {
    validate_audio_channel(c);
    std::string text = "id=" + c.id + ",frequency=" + exact_number_text(c.frequency) +
                       ",modulation=" + modulation_name(c.modulation) + ",bandwidth=" + exact_number_text(c.bandwidth) +
                       ",audio-rate=" + std::to_string(c.audio_rate) + ",audio-gain=" + exact_number_text(c.gain) +
                       ",enabled=" + (c.enabled ? "true" : "false");
    // The optional fields are written only when they differ from the defaults the parser starts
    // with, so leaving them out loses nothing.
    if (c.low_cut > 0) text += ",low-cut=" + exact_number_text(c.low_cut);
    if (!c.agc) text += ",agc=off";
    if (!c.wav.empty()) text += ",wav=" + c.wav;
    if (!c.sink.empty()) text += ",sink=" + c.sink;
    if (!c.socket.empty()) text += ",socket=" + c.socket;
    return text;
}

void validate_audio_capture(const AudioChannel& c, double center, double width) {
    validate_audio_channel(c);
    // A disabled channel must still be valid in itself, but may lie outside the capture.
    if (!c.enabled) return;
    require_in_capture(audio_passband(c), center, width,
                       "Audio passband is outside the running capture; receiver restart required");
}

std::map<std::string, std::string> without_audio(std::map<std::string, std::string> settings) {
    for (auto it = settings.begin(); it != settings.end();)
        it = it->first.rfind("audio.", 0) == 0 ? settings.erase(it) : std::next(it);
    return settings;
}

// The pointer may refer to the text inside c.sink, so it is valid only while that channel exists
// and its sink is unchanged.
const char* audio_playback_device(const AudioChannel& c, const char* default_device) {
    if (c.sink == "@DEFAULT_SINK@") return nullptr;
    if (c.sink.empty()) return default_device;
    return c.sink.c_str();
}
