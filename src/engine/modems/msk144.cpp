/*
 * Feeds audio blocks to a decoder bridge and turns each line it hands back into a message.
 * Accepted lines are reworded for the reader and collect in the output until it is taken.
 */
#include <cmath>
#include <locale>
#include <sstream>

#include "engine/core/signal.hpp"
#include "engine/modems/bridge.hpp"
#include "engine/modems/vorq.hpp"

namespace sig {

struct Msk144Modem::Impl {
    int start_second = 0;
    std::int32_t next_key = 1;
    Output output;
    // Declared last, so it is destroyed first: its callbacks write to the members above.
    DecoderBridge bridge;

    Impl(const ModemContext& context)
        : bridge(context, {"MSK144", "MORLITH_MSK144", "trevalin",
                                   [this](double time) {
                                       start_second = Msk144Modem::start_second(time);
                                       return std::vector<std::string>{"--start", std::to_string(start_second)};
                                   },
                                   [this](const std::string& line) { parse(line); }}) {}

    void parse(const std::string& line) {
        std::istringstream in(line);
        // Keeps the decimal point independent of the global locale.
        in.imbue(std::locale::classic());
        std::string word;
        double seconds, hz;
        int snr;
        // "MSK144 12.5 -3 1500 CQ ..." gives 12.5 s, level -3 and 1500 Hz; the level must be a
        // whole number.
        if (!(in >> word >> seconds >> snr >> hz) || word != "MSK144") return;
        std::string text;
        std::getline(in, text);
        auto a = text.find_first_not_of(' ');
        if (a == std::string::npos) return;
        text = text.substr(a, text.find_last_not_of(' ') - a + 1);
        Output::Message m;
        m.key = next_key++;
        m.audio_hz = hz;
        m.snr_db = snr;
        m.text = for_reader(text);
        // Seconds count from the stream start; while that is negative, 0 stands for the end of the
        // current block.
        m.time = bridge.stream_start() >= 0 ? bridge.stream_start() + seconds : 0;
        output.messages.push_back(std::move(m));
    }
};

Msk144Modem::Msk144Modem(const SignalTrack&, const ModemContext& context) : impl_(std::make_unique<Impl>(context)) {}
Msk144Modem::~Msk144Modem() = default;
void Msk144Modem::process(const AudioBlock& block) { impl_->bridge.process(block); }
// Leaves an empty output behind, while keys run on across calls.
Modem::Output Msk144Modem::take_output() { return std::exchange(impl_->output, Output{}); }

// Second of the UTC day: 90000.7 gives 3600.
int Msk144Modem::start_second(double time) { return time > 0 ? static_cast<int>(std::fmod(time, 86400.0)) : 0; }

std::string Msk144Modem::for_reader(const std::string& text) {
    auto words = split_words(text);
    if (words.size() < 2) return text;
    auto call = [](const std::string& w) { return plausible_callsign(w); };
    if (words[0] == "CQ" || words[0] == "QRZ") {
        // Drops a word between CQ and a call, but keeps DX and TEST.
        if (words.size() >= 3 && !call(words[1]) && words[1] != "DX" && words[1] != "TEST" && call(words[2]))
            words.erase(words.begin() + 1);
    } else if (words[0] != "DE" && call(words[0]) && call(words[1])) {
        // Two leading calls, A then B, become "A DE B".
        words.insert(words.begin() + 1, "DE");
    }
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

}  // namespace sig
