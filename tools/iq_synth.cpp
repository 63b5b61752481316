// morlith-iq-synth: writes a wideband IQ recording (little-endian signed 16-bit I,Q pairs)
// holding FT8, WSPR and JS8 stations at their RF frequencies in white noise, for tests, the
// demo and the sensitivity benchmark.
//
// FT8 audio comes from the real generator `ft8sim` (noiseless), WSPR audio from the
// channel symbols of `wsprcode`, JS8 audio from our JS8 transmit side; each signal is turned into its analytic (upper-sideband)
// form, moved to dial + audio frequency and scaled so that a receiver's 12 kHz USB audio
// of the dial shows the asked SNR in 2500 Hz. With --wav-dir the tool also writes, per
// dial and period, the 12 kHz WAV a perfect receiver would hear (the same signals at the
// same SNRs in fresh noise), named as the decoders expect, for direct decoding.
//
// Usage:
//   morlith-iq-synth --out FILE --iq-rate HZ --center HZ --start-utc YYYYMMDD_HHMMSS
//                    --seconds S [--noise-dbfs DB] [--seed N] [--wav-dir DIR]
//                    --signal mode=FT8,dial=HZ,audio=HZ,snr=DB[,dt=S][,period=K],text=MESSAGE
//                    --signal mode=WSPR,dial=HZ,audio=HZ,snr=DB[,drift=HZ][,period=K],text=MESSAGE
//                    --signal mode=JS8,dial=HZ,audio=HZ,snr=DB,call=CALL[,grid=GRID][,submode=A|B|C|E]
//                             [,period=K],text=MESSAGE
//                    --signal mode=RTTY|CW|CARRIER,dial=HZ,audio=HZ,snr=DB[,text=MESSAGE]
// RTTY (45.45 baud, 170 Hz shift, from the shared DSP test kit's keyer), CW (20 WPM) and
// CARRIER signals are continuous: they start with the recording and repeat their text to
// its end (a carrier needs no text).
//                    --signal mode=AUDIO,dial=HZ,snr=DB[,dt=S],wav=FILE
// AUDIO places the 12 kHz audio of a 16-bit mono WAV (another program's transmitter, a test
// signal) once, S seconds (0 unless given) after the start of the recording, as the upper
// sideband of the dial; its mean power over the whole file gives the SNR.
//                    --analog mode=USB|LSB|AM|FM,freq=HZ,audio=HZ,level=DBFS[,depth=X][,deviation=HZ]
// An analog signal runs for the whole recording: USB and LSB a single tone at freq +- audio
// (the dial is freq), AM a carrier at freq modulated to `depth` (0.5 unless given) by a
// tone of `audio` Hz, FM a carrier at freq swung +-deviation (2500 Hz unless given) by it.
// `level` is the carrier's (for USB and LSB the tone's) amplitude in dB of full scale.
// A JS8 message of several frames sends its frames in consecutive periods, one per period.
// A signal is sent in every complete period of its mode inside the recording, or only in
// the K-th one (from 0) with period=K. One manifest line per transmission goes to standard
// output: "<yymmdd_HHMMSS> <mode> <dial> <audio> <snr> <message>".
#include <fftw3.h>
#include <samplerate.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/decode/pcm16_wav.hpp"
#include "js8/submode.hpp"
#include "js8/transmit.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "tools/keyers.hpp"

namespace fs = std::filesystem;
using cf = std::complex<float>;

namespace {

constexpr double audio_rate = 12000;

struct Signal {
    std::string mode;  // "FT8", "WSPR", "JS8", the continuous "RTTY", "CW", "CARRIER", or "AUDIO"
    std::string wav;   // AUDIO: the file
    double dial = 0;
    double audio = 1500;
    double snr = 0;
    double dt = 0;
    double drift = 0;
    int period = -1;
    std::string text;
    std::string call, grid;  // JS8 sender
    std::int32_t submode = 0;  // JS8 submode code
    char submode_letter = 'A';
};

// A continuous analog signal, made at the IQ rate.
struct Analog {
    std::string mode;  // USB, LSB, AM or FM
    double freq = 0;
    double audio = 1000;
    double level = -20;
    double depth = 0.5;
    double deviation = 2500;
};

struct Settings {
    std::string out;
    double iq_rate = 0;
    double center = 0;
    std::int64_t start = 0;
    double seconds = 0;
    double noise_dbfs = -30;
    std::uint64_t seed = 1;
    std::string wav_dir;
    std::vector<Signal> signals;
    std::vector<Analog> analogs;
};

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

double number(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    double v = 0;
    try {
        v = std::stod(text, &used);
    } catch (...) {
        used = 0;
    }
    if (used != text.size() || !std::isfinite(v)) fail("bad " + what + ": " + text);
    return v;
}

std::int64_t parse_start(const std::string& text) {
    std::tm tm{};
    if (text.size() != 15 || text[8] != '_' || std::sscanf(text.c_str(), "%4d%2d%2d_%2d%2d%2d", &tm.tm_year, &tm.tm_mon,
                                                          &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        fail("--start-utc must be YYYYMMDD_HHMMSS");
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm));
}

Signal parse_signal(const std::string& spec) {
    Signal s;
    std::size_t at = 0;
    while (at < spec.size()) {
        std::size_t eq = spec.find('=', at);
        if (eq == std::string::npos) fail("bad --signal: " + spec);
        std::string key = spec.substr(at, eq - at);
        if (key == "text") {
            s.text = spec.substr(eq + 1);
            break;
        }
        std::size_t comma = spec.find(',', eq);
        std::string value = spec.substr(eq + 1, comma == std::string::npos ? std::string::npos : comma - eq - 1);
        if (key == "mode") s.mode = value;
        else if (key == "dial") s.dial = number(value, "dial");
        else if (key == "audio") s.audio = number(value, "audio");
        else if (key == "snr") s.snr = number(value, "snr");
        else if (key == "dt") s.dt = number(value, "dt");
        else if (key == "drift") s.drift = number(value, "drift");
        else if (key == "period") s.period = static_cast<int>(number(value, "period"));
        else if (key == "call") s.call = value;
        else if (key == "wav") s.wav = value;
        else if (key == "grid") s.grid = value;
        else if (key == "submode") {
            static const std::map<std::string, std::int32_t> codes = {{"A", 0}, {"B", 1}, {"C", 2}, {"E", 4}};
            auto it = codes.find(value);
            if (it == codes.end()) fail("--signal submode must be A, B, C or E");
            s.submode = it->second;
            s.submode_letter = value[0];
        }
        else fail("unknown --signal key: " + key);
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    static const std::set<std::string> modes = {"FT8", "WSPR", "JS8", "RTTY", "CW", "CARRIER", "AUDIO"};
    if (!modes.count(s.mode)) fail("--signal mode must be FT8, WSPR, JS8, RTTY, CW, CARRIER or AUDIO");
    if (s.mode == "AUDIO" && s.wav.empty()) fail("--signal mode=AUDIO needs wav=FILE");
    if (s.mode == "JS8" && s.call.empty()) fail("--signal mode=JS8 needs call=CALL");
    if (s.text.empty() && s.mode != "CARRIER" && s.mode != "AUDIO") fail("--signal needs text=MESSAGE (last)");
    if (s.dial <= 0) fail("--signal needs a dial");
    return s;
}

Analog parse_analog(const std::string& spec) {
    Analog a;
    std::stringstream items(spec);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::size_t eq = item.find('=');
        if (eq == std::string::npos) fail("bad --analog: " + spec);
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "mode") a.mode = value;
        else if (key == "freq") a.freq = number(value, "freq");
        else if (key == "audio") a.audio = number(value, "audio");
        else if (key == "level") a.level = number(value, "level");
        else if (key == "depth") a.depth = number(value, "depth");
        else if (key == "deviation") a.deviation = number(value, "deviation");
        else fail("unknown --analog key: " + key);
    }
    if (a.mode != "USB" && a.mode != "LSB" && a.mode != "AM" && a.mode != "FM")
        fail("--analog mode must be USB, LSB, AM or FM");
    return a;
}

// Adds samples [first, first + count) of an analog signal; phases in double precision
// from the sample index, so long recordings keep their frequencies exact.
void add_analog(const Analog& a, double center, double rate, std::uint64_t first, std::size_t count, cf* out) {
    const double amplitude = std::pow(10.0, a.level / 20.0);
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(first + i) / rate;
        const double tone = 2 * M_PI * std::fmod(a.audio * t, 1.0);
        double phase, magnitude = amplitude;
        if (a.mode == "USB" || a.mode == "LSB") {
            const double f = a.freq + (a.mode == "USB" ? a.audio : -a.audio) - center;
            phase = 2 * M_PI * std::fmod(f * t, 1.0);
        } else if (a.mode == "AM") {
            phase = 2 * M_PI * std::fmod((a.freq - center) * t, 1.0);
            magnitude = amplitude * (1 + a.depth * std::cos(tone));
        } else {
            phase = 2 * M_PI * std::fmod((a.freq - center) * t, 1.0) + a.deviation / a.audio * std::sin(tone);
        }
        out[i] += cf(static_cast<float>(magnitude * std::cos(phase)), static_cast<float>(magnitude * std::sin(phase)));
    }
}

const char* const usage =
    "Usage: morlith-iq-synth --out FILE --iq-rate HZ --center HZ --start-utc YYYYMMDD_HHMMSS --seconds S\n"
    "                        [--noise-dbfs DB] [--seed N] [--wav-dir DIR] [--signal SPEC]... [--analog SPEC]...\n"
    "Writes a recording of little-endian 16-bit I,Q pairs with stations in white noise, and one\n"
    "manifest line per transmission on standard output.\n"
    "  --out FILE            the recording\n"
    "  --iq-rate HZ          its sample rate (at least 24000)\n"
    "  --center HZ           its centre frequency\n"
    "  --start-utc STAMP     UTC of its first sample\n"
    "  --seconds S           its length\n"
    "  --noise-dbfs DB       noise level in dB of full scale\n"
    "  --seed N              noise seed\n"
    "  --wav-dir DIR         also the 12 kHz WAV of each dial and period, as a perfect receiver hears it\n"
    "  --signal SPEC         mode=FT8|WSPR|JS8|RTTY|CW|CARRIER|AUDIO,dial=HZ,audio=HZ,snr=DB[,dt=S][,drift=HZ]\n"
    "                        [,period=K][,call=CALL][,grid=GRID][,submode=A|B|C|E][,wav=FILE],text=MESSAGE\n"
    "  --analog SPEC         mode=USB|LSB|AM|FM,freq=HZ,audio=HZ,level=DBFS[,depth=X][,deviation=HZ]\n"
    "  --help                print this text\n"
    "  --version             print the version\n";

// Bad usage: the program's sentence and exit code 2.
struct Usage : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Settings parse(int argc, char** argv) {
    Settings s;
    bool have_start = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) fail(a + " needs a value");
            return argv[++i];
        };
        if (a == "--out") s.out = next();
        else if (a == "--iq-rate") s.iq_rate = number(next(), "--iq-rate");
        else if (a == "--center") s.center = number(next(), "--center");
        else if (a == "--start-utc") s.start = parse_start(next()), have_start = true;
        else if (a == "--seconds") s.seconds = number(next(), "--seconds");
        else if (a == "--noise-dbfs") s.noise_dbfs = number(next(), "--noise-dbfs");
        else if (a == "--analog") s.analogs.push_back(parse_analog(next()));
        else if (a == "--seed") s.seed = static_cast<std::uint64_t>(number(next(), "--seed"));
        else if (a == "--wav-dir") s.wav_dir = next();
        else if (a == "--signal") s.signals.push_back(parse_signal(next()));
        else if (a == "--help") {
            std::cout << usage;
            std::exit(0);
        } else if (a == "--version") {
            std::cout << "morlith-iq-synth " << platform::version << "\n";
            std::exit(0);
        } else
            throw Usage("Unknown option: " + a);
    }
    if (s.out.empty() || s.iq_rate < 24000 || s.seconds <= 0 || !have_start)
        fail("usage: morlith-iq-synth --out FILE --iq-rate HZ --center HZ --start-utc YYYYMMDD_HHMMSS --seconds S "
             "[--noise-dbfs DB] [--seed N] [--wav-dir DIR] --signal mode=FT8,dial=HZ,audio=HZ,snr=DB,text=MSG ...");
    return s;
}

std::string stamp(std::int64_t t, const char* format) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    ::gmtime_r(&tt, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, format, &tm);
    return buffer;
}

std::vector<float> read_wav_pcm16(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44) fail("short WAV from generator: " + path.string());
    std::vector<float> out((bytes.size() - 44) / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto lo = static_cast<unsigned char>(bytes[44 + 2 * i]);
        auto hi = static_cast<unsigned char>(bytes[45 + 2 * i]);
        out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8)));
    }
    return out;
}

void write_wav_pcm16(const fs::path& path, const std::vector<float>& samples, float scale) {
    std::string out = wav::pcm16_header(samples.size());
    for (float v : samples)
        wav::append_sample(out, static_cast<std::int16_t>(std::lround(std::clamp(v * scale, -32767.0f, 32767.0f))));
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
}

// Analytic signal (cos -> exp) of a real waveform: zero the negative frequencies.
std::vector<cf> analytic(const std::vector<float>& x) {
    int n = static_cast<int>(x.size());
    std::vector<cf> buf(x.size());
    for (int i = 0; i < n; ++i) buf[i] = x[i];
    auto* p = reinterpret_cast<fftwf_complex*>(buf.data());
    fftwf_plan fwd = fftwf_plan_dft_1d(n, p, p, FFTW_FORWARD, FFTW_ESTIMATE);
    fftwf_plan inv = fftwf_plan_dft_1d(n, p, p, FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(fwd);
    for (int k = 1; k < (n + 1) / 2; ++k) buf[k] *= 2.0f;
    for (int k = n / 2 + 1; k < n; ++k) buf[k] = 0;
    fftwf_execute(inv);
    for (auto& v : buf) v /= static_cast<float>(n);
    fftwf_destroy_plan(fwd);
    fftwf_destroy_plan(inv);
    return buf;
}

// One FT8 period (15 s at 12 kHz) of unit amplitude, from ft8sim without noise.
std::vector<cf> ft8_wave(const Signal& s, const fs::path& scratch) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    platform::Child::Options options;
    options.directory = scratch;
    options.merge_errors = true;
    char audio[32], dt[32];
    std::snprintf(audio, sizeof audio, "%.3f", s.audio);
    std::snprintf(dt, sizeof dt, "%.3f", s.dt);
    auto run = platform::run_captured({"ft8sim", s.text, audio, dt, "0", "0", "1", "99"}, options, 60, nullptr, 1 << 20);
    fs::path wav = scratch / "000000_000001.wav";
    if (run.exit_code != 0 || !fs::exists(wav)) fail("ft8sim failed for \"" + s.text + "\": " + run.output);
    std::vector<float> x = read_wav_pcm16(wav);
    x.resize(180000, 0.0f);
    double power = 0;
    std::size_t on = 0;
    for (float v : x)
        if (v != 0) power += double(v) * v, ++on;
    if (on == 0) fail("ft8sim wrote silence for \"" + s.text + "\"");
    float amplitude = static_cast<float>(std::sqrt(2.0 * power / on));
    for (auto& v : x) v /= amplitude;
    return analytic(x);
}

// The periods of a JS8 message, one frame each, of unit amplitude: the JS8 transmit side's
// frames of the message, each as its audio from the period's start.
std::vector<std::vector<cf>> js8_waves(const Signal& s) {
    const auto frames = gfsk8::message_frames(s.call, s.grid, s.text, 0);
    if (frames.empty()) fail("no JS8 frames for \"" + s.text + "\"");
    const std::size_t period = static_cast<std::size_t>(GFSK8::Submode::period_samples(s.submode));
    std::vector<std::vector<cf>> out;
    for (const auto& [frame, type] : frames) {
        std::vector<float> x = gfsk8::frame_audio(s.submode, type, frame, s.audio);
        if (x.empty()) fail("bad JS8 frame \"" + frame + "\" for \"" + s.text + "\"");
        x.resize(period, 0.0f);
        out.push_back(analytic(x));
    }
    return out;
}

// One WSPR period (120 s) of unit amplitude: continuous-phase 4-FSK of wsprcode's channel
// symbols, 8192 samples per symbol, starting 1 s into the period; `drift` Hz end to end.
std::vector<cf> wspr_wave(const Signal& s) {
    auto run = platform::run_captured({"wsprcode", s.text}, {}, 60, nullptr, 1 << 20);
    std::size_t at = run.output.find("Channel symbols:");
    if (run.exit_code != 0 || at == std::string::npos) fail("wsprcode failed for \"" + s.text + "\": " + run.output);
    std::istringstream in(run.output.substr(at + 16));
    std::vector<int> symbols;
    int v;
    while (symbols.size() < 162 && in >> v) symbols.push_back(v);
    if (symbols.size() != 162) fail("wsprcode gave no channel symbols for \"" + s.text + "\"");
    std::vector<cf> out(1440000);
    double phase = 0;
    std::size_t n = 12000;
    for (int i = 0; i < 162; ++i) {
        double f = s.audio + (symbols[i] - 1.5) * 12000.0 / 8192.0 + s.drift * (i - 81) / 162.0;
        for (int k = 0; k < 8192; ++k, ++n) {
            out[n] = cf(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
            phase = std::remainder(phase + 2 * M_PI * f / audio_rate, 2 * M_PI);
        }
    }
    return out;
}

// One resampling stage, pulling its input from the stage before it. libsamplerate takes
// ratios up to 256, so wideband rates are reached in several stages.
class Stage {
public:
    using Source = std::function<std::size_t(cf*, std::size_t)>;  // fills up to n, returns how many; 0: the end

    Stage(int converter, double ratio, Source source) : ratio_(ratio), source_(std::move(source)) {
        int error = 0;
        src_ = src_new(converter, 2, &error);
        if (!src_) fail(src_strerror(error));
    }
    ~Stage() { src_delete(src_); }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    // Writes up to `count` samples; fewer only once the input has ended.
    std::size_t pull(cf* out, std::size_t count) {
        std::size_t have = 0;
        while (have < count) {
            if (used_ == input_.size() && !ended_) refill();
            SRC_DATA d{};
            d.data_in = reinterpret_cast<const float*>(input_.data() + used_);
            d.input_frames = static_cast<long>(input_.size() - used_);
            d.data_out = reinterpret_cast<float*>(out + have);
            d.output_frames = static_cast<long>(count - have);
            d.src_ratio = ratio_;
            d.end_of_input = ended_;
            if (int e = src_process(src_, &d)) fail(src_strerror(e));
            used_ += static_cast<std::size_t>(d.input_frames_used);
            have += static_cast<std::size_t>(d.output_frames_gen);
            if (d.input_frames_used == 0 && d.output_frames_gen == 0) {
                if (ended_) break;  // drained
                refill();
            }
        }
        return have;
    }

private:
    void refill() {
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
        std::size_t at = input_.size();
        input_.resize(at + block);
        std::size_t got = source_(input_.data() + at, block);
        input_.resize(at + got);
        if (got == 0) ended_ = true;
    }

    static constexpr std::size_t block = 16384;
    double ratio_;
    Source source_;
    std::vector<cf> input_;
    std::size_t used_ = 0;
    bool ended_ = false;
    SRC_STATE* src_ = nullptr;
};

// Upsamples one dial's 12 kHz analytic track and moves it to its RF offset, a block at a time.
//
// Up to 256 x 12 kHz (libsamplerate's limit) in one band-limited stage; beyond that the
// first stage goes to 192 kHz and linear stages (at most 64 each) climb to the IQ rate: the track occupies
// only about 4 kHz around 0 Hz there, so linear interpolation's images lie 40 dB and
// more below the signal, well under the recording's noise.
class DialTrack {
public:
    DialTrack(std::vector<cf> track, double offset_hz, double iq_rate)
        : track_(std::move(track)), step_(2 * M_PI * (offset_hz + shift) / iq_rate) {
        // Centre the audio band (about 0..4 kHz) on 0 Hz so the resampler's low-pass keeps it.
        for (std::size_t n = 0; n < track_.size(); ++n) {
            double p = -2 * M_PI * shift * static_cast<double>(n) / audio_rate;
            track_[n] *= cf(static_cast<float>(std::cos(p)), static_cast<float>(std::sin(p)));
        }
        const double total = iq_rate / audio_rate;
        const double first = total <= 256 ? total : 16.0;
        stages_.push_back(std::make_unique<Stage>(SRC_SINC_MEDIUM_QUALITY, first, [this](cf* out, std::size_t n) {
            std::size_t take = std::min(n, track_.size() - used_);
            std::copy_n(track_.begin() + static_cast<std::ptrdiff_t>(used_), take, out);
            used_ += take;
            return take;
        }));
        if (total > first) {
            const double rest = total / first;
            const int count = static_cast<int>(std::ceil(std::log(rest) / std::log(64.0) - 1e-9));
            const double each = std::pow(rest, 1.0 / count);
            for (int k = 0; k < count; ++k) {
                Stage* before = stages_.back().get();
                stages_.push_back(std::make_unique<Stage>(
                    SRC_LINEAR, each, [before](cf* out, std::size_t n) { return before->pull(out, n); }));
            }
        }
    }
    DialTrack(const DialTrack&) = delete;
    DialTrack& operator=(const DialTrack&) = delete;

    // Adds the next `count` IQ samples of this dial into `out`.
    void add(cf* out, std::size_t count) {
        got_.resize(count);
        std::size_t have = stages_.back()->pull(got_.data(), count);
        // A rotator in double precision, renormalised now and then, instead of a sine
        // and cosine per sample: wideband rates make millions of samples a second.
        const std::complex<double> turn(std::cos(step_), std::sin(step_));
        for (std::size_t i = 0; i < have; ++i) {
            out[i] += got_[i] * cf(rotor_);
            rotor_ *= turn;
            if ((i & 1023) == 1023) rotor_ /= std::abs(rotor_);
        }
        rotor_ /= std::abs(rotor_);
        // Samples the resampler did not produce are silence; keep the mixer's phase running.
        if (have < count) rotor_ *= std::polar(1.0, std::remainder(step_ * static_cast<double>(count - have), 2 * M_PI));
    }

private:
    static constexpr double shift = 2000;
    std::vector<cf> track_;
    double step_;
    std::complex<double> rotor_{1, 0};
    std::size_t used_ = 0;
    std::vector<std::unique_ptr<Stage>> stages_;
    std::vector<cf> got_;
};

int run(const Settings& s) {
    const double sigma2 = std::pow(10.0, s.noise_dbfs / 10.0);  // total complex noise power
    const std::size_t track_length = static_cast<std::size_t>(std::llround(s.seconds * audio_rate));
    std::map<double, std::vector<cf>> tracks;  // per dial, 12 kHz analytic audio
    struct Reference {
        std::vector<float> audio;
        std::string mode;
    };
    std::map<std::pair<double, std::int64_t>, Reference> references;  // per dial and period start
    fs::path scratch = fs::temp_directory_path() / ("morlith-iq-synth-" + std::to_string(::getpid()));

    for (const auto& sig : s.signals) {
        if (sig.mode == "AUDIO") {
            std::vector<float> audio = read_wav_pcm16(sig.wav);
            double power = 0;
            for (float v : audio) power += double(v) * v;
            power = audio.empty() ? 0 : power / double(audio.size());
            if (power <= 0) fail("silent or empty WAV: " + sig.wav);
            if (std::abs(sig.dial + 1500 - s.center) + 1500 > s.iq_rate / 2) fail("signal outside the IQ bandwidth: " + sig.wav);
            const std::size_t from = std::min(track_length, std::size_t(std::llround(std::max(0.0, sig.dt) * audio_rate)));
            audio.resize(std::min(audio.size(), track_length - from));
            const auto wave = analytic(audio);
            auto& track = tracks[sig.dial];
            track.resize(track_length);
            // As a tone of amplitude 1 (power 1/2) at the same SNR.
            const float amplitude = static_cast<float>(
                std::sqrt(std::pow(10.0, sig.snr / 10.0) * 2500.0 * sigma2 / s.iq_rate * 0.5 / power));
            for (std::size_t n = 0; n < wave.size(); ++n) track[from + n] += amplitude * wave[n];
            char line[128];
            std::snprintf(line, sizeof line, "%s AUDIO %.0f - %.1f ", stamp(s.start, "%y%m%d_%H%M%S").c_str(), sig.dial,
                          sig.snr);
            std::cout << line << sig.wav << "\n";
            continue;
        }
        if (sig.mode == "RTTY" || sig.mode == "CW" || sig.mode == "CARRIER") {
            // Continuous: the keyed text repeated from the start to the end of the recording.
            if (std::abs(sig.dial + sig.audio - s.center) + 100 > s.iq_rate / 2)
                fail("signal outside the IQ bandwidth: " + sig.mode);
            std::vector<float> audio;
            if (sig.mode == "CARRIER") audio = dsp_kit::carrier(sig.audio, s.seconds);
            while (audio.size() < track_length) {
                const auto piece = sig.mode == "RTTY" ? dsp_kit::rtty(sig.text + " ", 45.45, 170, sig.audio)
                                                      : dsp_kit::cw(sig.text, 20, sig.audio);
                audio.insert(audio.end(), piece.begin(), piece.end());
            }
            audio.resize(track_length);
            const auto wave = analytic(audio);
            auto& track = tracks[sig.dial];
            track.resize(track_length);
            // The keyers' tones have amplitude 1, like the period modes' waves (key-down for CW).
            const float amplitude = static_cast<float>(std::sqrt(std::pow(10.0, sig.snr / 10.0) * 2500.0 * sigma2 / s.iq_rate));
            for (std::size_t n = 0; n < wave.size(); ++n) track[n] += amplitude * wave[n];
            char line[128];
            std::snprintf(line, sizeof line, "%s %s %.0f %.0f %.0f ", stamp(s.start, "%y%m%d_%H%M%S").c_str(),
                          sig.mode.c_str(), sig.dial, sig.audio, sig.snr);
            std::cout << line << sig.text << "\n";
            continue;
        }
        const bool js8 = sig.mode == "JS8";
        double period = sig.mode == "WSPR" ? 120 : js8 ? GFSK8::Submode::period_seconds(sig.submode) : 15;
        double offset = sig.dial + sig.audio - s.center;
        if (std::abs(offset) + 100 > s.iq_rate / 2) fail("signal outside the IQ bandwidth: " + sig.text);
        std::int64_t first = static_cast<std::int64_t>(std::ceil(s.start / period));
        int index = 0;
        std::vector<std::vector<cf>> waves;  // generated once, at the first period sent
        std::size_t sent = 0;
        for (std::int64_t k = first; (k + 1) * period <= s.start + s.seconds; ++k, ++index) {
            if (sig.period >= 0 && sig.period != index) continue;
            if (waves.empty()) {
                if (js8) waves = js8_waves(sig);
                else waves.push_back(sig.mode == "WSPR" ? wspr_wave(sig) : ft8_wave(sig, scratch));
            }
            const auto& wave = waves[sent++ % waves.size()];
            std::int64_t period_start = static_cast<std::int64_t>(k * period);
            std::size_t at = static_cast<std::size_t>(std::llround((period_start - s.start) * audio_rate));
            auto& track = tracks[sig.dial];
            track.resize(track_length);
            float amplitude = static_cast<float>(std::sqrt(std::pow(10.0, sig.snr / 10.0) * 2500.0 * sigma2 / s.iq_rate));
            for (std::size_t n = 0; n < wave.size() && at + n < track.size(); ++n) track[at + n] += amplitude * wave[n];
            if (!s.wav_dir.empty()) {
                // Reference audio in ft8sim's scale: unit noise variance over 0..6 kHz.
                auto& ref = references[{sig.dial, period_start}];
                ref.mode = sig.mode;
                ref.audio.resize(wave.size());
                float a = static_cast<float>(std::sqrt(2.0 * std::pow(10.0, sig.snr / 10.0) * 2500.0 / 6000.0));
                for (std::size_t n = 0; n < wave.size(); ++n) ref.audio[n] += a * wave[n].real();
            }
            char line[128];
            std::snprintf(line, sizeof line, "%s %s %.0f %.0f %.0f ", stamp(period_start, "%y%m%d_%H%M%S").c_str(),
                          sig.mode.c_str(), sig.dial, sig.audio, sig.snr);
            std::cout << line << sig.text << "\n";
        }
    }
    fs::remove_all(scratch);

    std::mt19937_64 random(s.seed);
    if (!s.wav_dir.empty()) {
        std::normal_distribution<float> unit(0.0f, 1.0f);
        for (auto& [key, ref] : references) {
            for (auto& v : ref.audio) v += unit(random);
            bool wspr = ref.mode == "WSPR";
            std::string name = stamp(key.second, wspr ? "%y%m%d_%H%M" : "%y%m%d_%H%M%S") + ".wav";
            char folder[64];
            std::snprintf(folder, sizeof folder, "%s-%.0f", ref.mode.c_str(), key.first);
            write_wav_pcm16(fs::path(s.wav_dir) / folder / name, ref.audio, 1000.0f);
        }
    }

    std::vector<std::unique_ptr<DialTrack>> dials;
    for (auto& [dial, track] : tracks) dials.push_back(std::make_unique<DialTrack>(std::move(track), dial - s.center, s.iq_rate));

    std::ofstream out(s.out, std::ios::binary | std::ios::trunc);
    if (!out) fail("cannot write " + s.out);
    std::normal_distribution<float> noise(0.0f, static_cast<float>(std::sqrt(sigma2 / 2)));
    const std::size_t total = static_cast<std::size_t>(std::llround(s.seconds * s.iq_rate));
    const std::size_t block = 1 << 16;
    std::vector<cf> buffer(block);
    std::vector<std::int16_t> pcm(2 * block);
    for (std::size_t done = 0; done < total; done += block) {
        std::size_t n = std::min(block, total - done);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = cf(noise(random), noise(random));
        for (auto& d : dials) d->add(buffer.data(), n);
        for (const auto& a : s.analogs) add_analog(a, s.center, s.iq_rate, done, n, buffer.data());
        for (std::size_t i = 0; i < n; ++i) {
            pcm[2 * i] = static_cast<std::int16_t>(std::lround(std::clamp(buffer[i].real() * 32768.0f, -32768.0f, 32767.0f)));
            pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround(std::clamp(buffer[i].imag() * 32768.0f, -32768.0f, 32767.0f)));
        }
        // The file is little-endian; so is every machine this builds for.
        out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(n * 4));
    }
    if (!out) fail("cannot write " + s.out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed output pipe is a write error, not the end
    try {
        return run(parse(argc, argv));
    } catch (const Usage& e) {
        std::cerr << e.what() << "\n" << usage;
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "morlith-iq-synth: " << e.what() << "\n";
        return 1;
    }
}
