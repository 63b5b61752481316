/*
 * Runs an external decoder through a DecoderBridge and turns the lines it prints into messages.
 * Audio blocks go into the bridge, the bridge hands text lines to parse, and the messages parse
 * accepts gather in one Output until take_output empties it. The search band is fixed at
 * construction from the channel's bandwidth.
 */
#include "engine/modems/vorq.hpp"

#include <cmath>
#include <locale>
#include <sstream>

#include "engine/modems/bridge.hpp"

namespace sig {

struct VorqModem::Impl {
    int low_hz, high_hz;
    Output output;
    // Declared last, so it is built after and destroyed before the fields its two callbacks reach
    // through the captured this.
    DecoderBridge bridge;

    Impl(const ModemContext& context)
        : low_hz(search_band(context.bandwidth_hz).first), high_hz(search_band(context.bandwidth_hz).second),
          bridge(context, {"VORQ", "MORLITH_VORQ", "vorq-rx",
                                   [this](double) {
                                       return std::vector<std::string>{"--low", std::to_string(low_hz), "--high",
                                                                       std::to_string(high_hz)};
                                   },
                                   [this](const std::string& line) { parse(line); }}) {}

    void parse(const std::string& line) {
        std::istringstream in(line);
        // The classic locale keeps the point as decimal mark whatever the global locale is.
        in.imbue(std::locale::classic());
        std::string word, cls;
        long long key;
        double hz, unused, seconds;
        int snr;
        if (!(in >> word >> key >> cls >> hz >> snr >> unused >> seconds)) return;
        // Lines of class G are dropped even when every field reads well.
        if (word != "VORQ" || cls == "G") return;
        std::string text;
        std::getline(in, text);
        text.erase(0, text.find_first_not_of(' ') == std::string::npos ? text.size() : text.find_first_not_of(' '));
        if (text.empty()) return;
        Output::Message m;
        // Keeps the low 32 bits as a signed number, so 4294967295 becomes -1.
        m.key = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(key)));
        m.audio_hz = hz;
        m.snr_db = snr;
        // The line's seconds count from the stream start; while that is negative the time stays 0.
        m.time = bridge.stream_start() >= 0 ? bridge.stream_start() + seconds : 0;
        m.text = std::move(text);
        output.messages.push_back(std::move(m));
    }
};

VorqModem::VorqModem(const SignalTrack&, const ModemContext& context) : impl_(std::make_unique<Impl>(context)) {}
VorqModem::~VorqModem() = default;
void VorqModem::process(const AudioBlock& block) { impl_->bridge.process(block); }
Modem::Output VorqModem::take_output() { return std::exchange(impl_->output, Output{}); }

// The upper edge is 100 Hz below the bandwidth, held to 600..2800: 2500 gives {200, 2400}, 650
// gives {200, 600}.
std::pair<int, int> VorqModem::search_band(double bandwidth_hz) {
    double x = bandwidth_hz - 100;
    int high = x < 600 ? 600 : x > 2800 ? 2800 : static_cast<int>(std::trunc(x));
    return {std::min(200, high - 400), high};
}

}  // namespace sig
