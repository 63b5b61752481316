// What one automatic analysis channel (3 kHz, modes=auto: the detector finds, classifies
// and decodes) makes of signals our code did not make, against SNR (signal power over the
// noise in 2500 Hz), medians over noise seeds:
//   - RTTY keyed by minimodem --tx (45.45/170, 50/170, 50/450, 50/850), beside minimodem's
//     own receiver on the same audio; characters lost at the start of each transmission;
//   - CW from the kit's hand keyer (timing jitter), beside multimon-ng on the same audio;
//   - PSK31 and PSK63 from the kit;
//   - a weather-fax chart from the kit: the picture's correlation with its source;
//   - 30 minutes of white and of SSB-shaped noise: characters printed (minimodem beside);
// each figure beside its target; the exit status is 1 when one is missed.
// With --engine the same transmissions go the way a station owner's do: morlith-iq-synth
// puts them at 14.080 MHz in a 64 kHz IQ recording with its noise, and `morlith --mode
// receivers --iq-file` decodes it through the channelizer and one automatic analysis channel;
// the text and pictures are read from its SIG lines (the peers read the kit's noisy audio at
// the same SNR).
//
//   morlith-channel-cer [--seeds N] [--only NAME] [--snrs a,b,c] [--start-seeds N]
//                       [--noise-minutes M] [--smoke] [--detail] [--engine]
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine/analysis/analyzer.hpp"
#include "engine/imaging/png_read.hpp"
#include "engine/modems/psk31.hpp"
#include "peer_decoders.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/modem_run.hpp"

namespace fs = std::filesystem;
using dsp_kit::Samples;

namespace {

// The time given to the first sample of a run. event_lines subtracts it again to print seconds
// from the start.
constexpr double t0 = 1.7e9;
constexpr double dial = 14080000;

struct Collect : sig::EventSink {
    std::mutex mutex;
    std::vector<sig::SignalEvent> events;
    // The lock keeps the list whole should events arrive from more than one thread.
    void emit(const sig::ChannelInfo&, const sig::SignalEvent& e) override {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
};

// Every event of one channel over `audio`: automatic, or with the one fixed mode given.
std::vector<sig::SignalEvent> run_channel(const Samples& audio, const fs::path& pictures,
                                          sig::SignalMode fixed = sig::SignalMode::UNKNOWN) {
    // The sink is held here as well as by the analyzer. The inner block ends the analyzer first,
    // so nothing can still add events when the list is moved out.
    auto sink = std::make_shared<Collect>();
    {
        sig::Analyzer::Config config;
        config.id = "bench";
        config.receiver = "bench";
        config.dial_hz = dial;
        config.bandwidth_hz = 3000;
        config.pictures = pictures.string();
        config.pooled = false;
        config.sinks = {sink};
        // UNKNOWN stands for the automatic channel. Any other mode switches the automatic choice
        // off and becomes the only one selected.
        if (fixed != sig::SignalMode::UNKNOWN) {
            config.selection.auto_modes = false;
            config.selection.modes = {fixed};
        }
        sig::Analyzer a(config);
        for (std::size_t at = 0; at < audio.size(); at += 1024)
            a.push(audio.data() + at, std::min<std::size_t>(1024, audio.size() - at), t0 + double(at) / 12000);
        // Called while the sink is still attached, so events emitted for the end of the audio are
        // collected too.
        a.flush();
    }
    return std::move(sink->events);
}

// Makes measure and fax_run use run_engine instead of run_channel. noise_section takes the direct
// way in either case. Set before any thread starts.
bool through_engine = false;  // --engine
bool detail = false;          // print what each run decoded, and its events

#ifndef MORLITH_BIN_DIR
// Without a directory from the build, the programs are looked for in the current one.
#define MORLITH_BIN_DIR "."
#endif
std::string bin(const char* name) { return std::string(MORLITH_BIN_DIR) + "/" + name; }

// The quoted value of `key` in a SIG line, unescaped.
std::string quoted_field(const std::string& line, const std::string& key) {
    // The leading blank makes the key match as a whole word: looking for path does not stop at a
    // field whose name merely ends in path.
    const auto at = line.find(" " + key + "=\"");
    if (at == std::string::npos) return {};
    std::string out;
    // The 3 skips the blank, the equals sign and the opening quote around the key. A value without
    // a closing quote runs to the end of the line.
    for (std::size_t i = at + key.size() + 3; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            // \x41 becomes the letter A: i moves on by 3 here and by 1 in the loop, past all four
            // characters. Any other escaped character is taken as it stands, so an escaped quote
            // does not end the value.
            if (line[i + 1] == 'x' && i + 3 < line.size()) {
                out += char(std::stoi(line.substr(i + 2, 2), nullptr, 16));
                i += 3;
            } else {
                out += line[++i];
            }
        } else {
            out += line[i];
        }
    }
    return out;
}

// The text and picture events of `audio` (a transmission after `lead` seconds) sent at `snr`
// through a recording and the engine.
std::vector<sig::SignalEvent> run_engine(const Samples& audio, double lead, double seconds, double snr,
                                         std::uint32_t seed, const fs::path& dir, const std::string& modes = "auto") {
    // All file names below are fixed, so runs going on at the same time need a directory each.
    fs::create_directories(dir / "pictures");
    dsp_kit::write_wav(dir / "tx.wav", audio);
    char spec[600];
    std::snprintf(spec, sizeof spec, "mode=AUDIO,dial=%.0f,snr=%.2f,dt=%.3f,wav=%s", dial, snr, lead,
                  (dir / "tx.wav").c_str());
    // Rate, centre and start time must agree with the arguments given to morlith below, or the
    // recording would be read at the wrong frequency or time. The dial lies 10 kHz below the
    // centre, well inside the 64 kHz.
    peers::run_program({bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate", "64000", "--center",
                        "14090000", "--start-utc", "20250101_120000", "--seconds", peers::number(seconds), "--seed",
                        std::to_string(seed), "--signal", spec});
    // The SIG lines go to standard error.
    platform::Child::Options merged;
    merged.merge_errors = true;
    auto child = platform::Child::start(
        {bin("morlith"), "--mode", "receivers", "--iq-file", (dir / "rec.iq").string(), "--iq-rate", "64000",
         "--start-utc", "20250101_120000", "--center-frequency", "14.09M", "--analysis-channel",
         "id=a,frequency=14.08M,modes=" + modes, "--wefax-images", (dir / "pictures").string(), "--work-dir",
         dir.string(), "--signal-journal", (dir / "journal.jsonl").string(), "--all-txt", (dir / "ALL.TXT").string()},
        merged);
    std::string out;
    char buffer[4096];
    // The output is read to its end before the wait. A child that fills the pipe while nobody
    // reads would block and never exit.
    for (int n; (n = child->read_some(buffer, sizeof buffer, 120000)) > 0;) out.append(buffer, std::size_t(n));
    child->wait();
    std::vector<sig::SignalEvent> events;
    std::size_t at = 0;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        // Only the lines of the one channel, named a in the arguments above, become events.
        if (line.rfind("SIG ", 0) != 0 || line.find(" ch=a") == std::string::npos) continue;
        sig::SignalEvent e;
        if (line.find(" MHz: text ") != std::string::npos) {
            e.kind = sig::EventKind::text;
            e.text = quoted_field(line, "text");
        } else if (line.find(" MHz: wefax-image ") != std::string::npos) {
            e.kind = sig::EventKind::wefax_image;
            e.text = quoted_field(line, "path");
            const auto l = line.find(" lines=");
            // The 7 is the length of " lines=", so " lines=300" gives 300. Without the field the
            // picture counts as having 0 lines.
            e.lines = l == std::string::npos ? 0 : std::atoi(line.c_str() + l + 7);
        } else {
            if (detail) e.note = line;
            // Lines of any other sort become events without text, which text_of and fax_run pass
            // over. With --detail the whole line goes along as the note that event_lines prints.
            e.kind = sig::EventKind::updated;
        }
        events.push_back(e);
    }
    // Only the recording is removed. The pictures must stay, because fax_run opens them by the
    // paths in the events.
    fs::remove(dir / "rec.iq");
    return events;
}

// Upper case, every run of blanks one space, none at the ends.
std::string normalised(const std::string& s) {
    std::string out;
    // The characters are taken as unsigned because isspace and toupper are undefined for negative
    // values, which a plain char above 127 can have. "cq  de\n k " becomes "CQ DE K".
    for (unsigned char c : s) {
        if (std::isspace(c)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out += char(std::toupper(c));
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Events are joined in the order they came with a blank after each, and normalised then folds
// double blanks and drops the last one.
std::string text_of(const std::vector<sig::SignalEvent>& events) {
    std::string out;
    for (const auto& e : events)
        if (e.kind == sig::EventKind::text) out += e.text + " ";
    return normalised(out);
}

// Characters of `sent` before the first one the alignment of least edits matches in `got`.
std::size_t lost_at_start(const std::string& sent, const std::string& got) {
    const std::size_t n = sent.size(), m = got.size();
    // d[i][j] is the least number of edits that turn the first i characters sent into the first j
    // received. The first row and column are pure insertions and deletions.
    std::vector<std::vector<int>> d(n + 1, std::vector<int>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) d[i][0] = int(i);
    for (std::size_t j = 0; j <= m; ++j) d[0][j] = int(j);
    for (std::size_t i = 1; i <= n; ++i)
        for (std::size_t j = 1; j <= m; ++j)
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (sent[i - 1] == got[j - 1] ? 0 : 1)});
    // Walks back from the end of both texts along one cheapest path. Each match overwrites first
    // with a smaller index, so the earliest one remains. For ABCD sent and CD received, D sets 3,
    // C sets 2, and 2 characters were lost. Without any match, or with nothing received, the
    // result is the whole length.
    std::size_t first = n, i = n, j = m;
    while (i > 0 && j > 0) {
        if (sent[i - 1] == got[j - 1] && d[i][j] == d[i - 1][j - 1]) {
            first = i - 1;
            --i, --j;
        } else if (d[i][j] == d[i - 1][j - 1] + 1) {
            --i, --j;
        } else if (d[i][j] == d[i - 1][j] + 1) {
            --i;
        } else {
            --j;
        }
    }
    return first;
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Runs job(i) for i in 0..count-1 on a few threads.
void parallel(std::size_t count, const std::function<void(std::size_t)>& job) {
    // Returns only after every job has run. The jobs run in no fixed order, so each must write to
    // a slot of its own or take a lock. None may let an exception out, which would end the
    // program.
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    // Half the hardware threads, but at least 1 and at most 6: 4 give 2 and 16 give 6. A count of
    // 0, meaning unknown, gives 1.
    const unsigned threads = std::max(1u, std::min(6u, std::thread::hardware_concurrency() / 2));
    for (unsigned w = 0; w < threads; ++w)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) job(i);
        });
    for (auto& t : pool) t.join();
}

// Already in upper case with single blanks, so normalised leaves it unchanged and each character
// sent counts in the error rate.
const std::string kQso =
    "VE3KRP DE HJ3IZ HJ3IZ GM OM TNX FER CALL UR RST 599 599 QTH BOGOTA NAME JOSE QRM HR. BTU ANT DIPOLE "
    "RIG 100 W WX 18 C VE3KRP DE HJ3IZ K";

// One kind of transmission with its sweep and its target. baud, shift and centre go to the peer,
// not to the channel under test, which has to find the signal by itself.
struct TextCase {
    std::string name;
    std::string text;
    std::function<Samples(const fs::path& dir)> keyed;  // the clean transmission
    // What the figure stands beside: an outside decoder, or our demodulator alone at the
    // signal's frequency (what detection costs).
    enum Peer { none, minimodem, multimon, demodulator } peer = none;
    double baud = 0, shift = 0, centre = 1500;
    std::vector<double> snrs;
    // The target: a fixed SNR, or an offset from the peer's figure.
    double target = NAN, peer_margin = NAN;
};

std::vector<double> steps(double from, double to, double step = 1) {
    std::vector<double> out;
    // Runs downwards and includes both ends: from 10 to -12 gives 23 values. The small tolerance
    // keeps the last one when repeated subtraction of a fractional step lands just below it. step
    // must be positive.
    for (double s = from; s >= to - 1e-9; s -= step) out.push_back(s);
    return out;
}

std::vector<TextCase> text_cases() {
    std::vector<TextCase> out;
    // The third number is the margin in dB added to minimodem's threshold. At -2, a peer that
    // reaches 10 % CER at 3 dB sets the target at 1 dB; at 0 the channel has to be as good as the
    // peer.
    for (auto [baud, shift, margin] : {std::tuple{45.45, 170.0, -2.0}, {50.0, 170.0, -2.0}, {50.0, 450.0, 0.0}, {50.0, 850.0, 0.0}}) {
        TextCase c;
        c.name = "RTTY " + peers::number(baud) + "/" + peers::number(shift);
        c.text = kQso;
        // The lambda takes a copy of the text, since c ends with this pass of the loop while the
        // lambda lives on in the returned list.
        c.keyed = [baud, shift, text = c.text](const fs::path& dir) { return peers::minimodem_keyed(dir, text, baud, shift); };
        c.peer = TextCase::minimodem;
        c.baud = baud, c.shift = shift;
        c.snrs = steps(10, -12);
        c.peer_margin = margin;
        out.push_back(c);
    }
    {
        TextCase c;
        c.name = "CW 20 WPM hand";
        c.text = "CQ CQ DE HJ3IZ HJ3IZ K VE3KRP DE HJ3IZ UR 599 599 NAME JOSE BTU VE3KRP DE HJ3IZ K";
        c.keyed = [text = c.text](const fs::path&) { return dsp_kit::cw(text, 20, 800, 0, 0, 0.05, 7); };
        c.peer = TextCase::multimon;
        c.centre = 800;
        c.snrs = steps(20, -8);
        c.peer_margin = -5;
        out.push_back(c);
    }
    for (double baud : {31.25, 62.5}) {
        TextCase c;
        c.name = baud < 40 ? "PSK31" : "PSK63";
        c.text = kQso;
        c.keyed = [baud, text = c.text](const fs::path&) {
            return dsp_kit::psk(testing_support::psk_bits(text), baud, 1000);
        };
        c.centre = 1000;
        c.peer = TextCase::demodulator;
        c.baud = baud;
        c.snrs = steps(0, -16);
        // PSK is judged against a fixed SNR. The figure of the demodulator alone is printed beside
        // it and does not move the target.
        c.target = baud < 40 ? -11 : -8;
        out.push_back(c);
    }
    return out;
}

// The result of one seed at one SNR. The peer's fields keep their defaults when no peer was run,
// so a peer_cer of 0 is then not a measurement.
struct Point {
    double cer = 0, peer_cer = 0;
    std::size_t lost = 0;
    std::string got, peer_got, events;
};

// The events of a run other than its text, one a line, for --detail.
std::string event_lines(const std::vector<sig::SignalEvent>& events) {
    std::string out;
    for (const auto& e : events) {
        if (e.kind == sig::EventKind::text || e.kind == sig::EventKind::spot) continue;
        char line[400];
        std::snprintf(line, sizeof line, "      %7.2f s %-16s track %u %s %s %.0f Hz %s\n", e.time - t0,
                      sig::event_kind_name(e.kind), e.track, sig::mode_name(e.mode), e.variant.c_str(), e.audio_hz,
                      e.note.c_str());
        out += line;
    }
    return out;
}


// One transmission between 1.5 s of noise before and 3 s after, at `snr`.
Samples noisy(const Samples& clean, double snr, std::uint32_t seed) {
    // The 1.5 s must equal the lead that measure and fax_run pass to run_engine, so that a
    // transmission starts at the same point on both ways. A clean transmission of 10 s becomes
    // 14.5 s.
    Samples x = dsp_kit::silence(1.5);
    dsp_kit::mix_in(x, clean, x.size());
    dsp_kit::mix_in(x, dsp_kit::silence(3), x.size());
    // The power is taken from the transmission without the silence around it, which would
    // otherwise lower the mean and so shift the SNR.
    return dsp_kit::add_noise(x, snr, seed * 7919u + 3u, dsp_kit::mean_power(clean));
}

Point measure(const TextCase& c, const Samples& clean, double snr, std::uint32_t seed, const fs::path& dir, bool peer) {
    Point p;
    const Samples x = noisy(clean, snr, seed);
    // The engine gets the clean transmission, as the recording adds its own lead and noise. x
    // supplies only its length there, and is still the audio the peer hears.
    const auto events = through_engine ? run_engine(clean, 1.5, double(x.size()) / 12000, snr, seed, dir)
                                       : run_channel(x, dir);
    const std::string got = text_of(events);
    p.events = event_lines(events);
    const std::string sent = normalised(c.text);
    p.cer = dsp_kit::char_error_rate(sent, got);
    p.lost = lost_at_start(sent, got);
    p.got = got;
    if (peer && c.peer != TextCase::none) {
        const auto wav = dir / "signal.wav";
        dsp_kit::write_wav(wav, x);
        std::string theirs;
        if (c.peer == TextCase::minimodem) {
            theirs = peers::minimodem_rtty(wav, c.baud, c.shift, c.centre);
        } else if (c.peer == TextCase::multimon) {
            theirs = peers::multimon_cw(wav, dir / "signal.raw");
        } else {
            // Our own demodulator is told the frequency and the baud rate, so it needs no
            // detection. The gap between its error rate and the channel's is what finding and
            // classifying the signal costs.
            sig::SignalTrack at;
            at.audio_hz = c.centre;
            sig::Psk31Modem modem(at, {}, c.baud);
            theirs = testing_support::run_modem(modem, x).text;
        }
        p.peer_got = normalised(theirs);
        p.peer_cer = dsp_kit::char_error_rate(sent, p.peer_got);
    }
    return p;
}

// An empty snrs leaves each case its own sweep, and only the text section reads it. `only` is
// compared as a prefix, with case: RTTY 50 selects three of the four RTTY cases.
struct Options {
    std::size_t seeds = 8, start_seeds = 20;
    double noise_minutes = 30;
    std::string only;
    std::vector<double> snrs;
    bool smoke = false;
};

// Number 0 holds the files of the keyed transmission and the runs count from 1. Later SNRs and
// sections use the same directories again and overwrite the files, so only jobs running at the
// same time need different numbers.
fs::path work_dir(const fs::path& base, std::size_t i) {
    auto d = base / std::to_string(i);
    fs::create_directories(d);
    return d;
}

int text_section(const Options& o, const fs::path& base) {
    int failures = 0;
    std::printf("Text through one automatic channel, 10 %% CER (median of %zu seeds):\n", o.seeds);
    for (auto& c : text_cases()) {
        if (c.name.rfind(o.only, 0) != 0) continue;
        if (!o.snrs.empty()) c.snrs = o.snrs;
        // The built-in sweeps start at their highest SNR, so a smoke run tries each signal where
        // it is easiest to read.
        if (o.smoke) c.snrs = {c.snrs.front()};
        // Keyed once per case: all seeds and SNRs share this transmission, and a difference
        // between two runs comes from the noise alone.
        const Samples clean = c.keyed(work_dir(base, 0));
        std::vector<double> ours, theirs;
        for (double snr : c.snrs) {
            std::vector<Point> points(o.seeds);
            parallel(o.seeds, [&](std::size_t i) {
                // Each job fills its own element of a vector that already has its full size, so no
                // lock is needed. The peer is left out of a smoke run.
                points[i] = measure(c, clean, snr, std::uint32_t(i + 1), work_dir(base, i + 1), !o.smoke);
            });
            std::vector<double> a, b;
            for (const auto& p : points) a.push_back(p.cer), b.push_back(p.peer_cer);
            if (detail)
                for (std::size_t i = 0; i < points.size(); ++i)
                    std::printf("    seed %zu: CER %.1f %%: %s\n      peer: %s\n%s", i + 1, 100 * points[i].cer,
                                points[i].got.c_str(), points[i].peer_got.c_str(), points[i].events.c_str());
            // The two medians are taken separately, so they may come from different seeds. ours
            // and theirs get one entry for each SNR, as the threshold search below pairs them with
            // c.snrs by index.
            ours.push_back(median(a));
            theirs.push_back(median(b));
            if (c.peer != TextCase::none && !o.smoke)
                std::printf("  %-16s %+6.1f dB  CER %5.1f %%   %s %5.1f %%\n", c.name.c_str(), snr, 100 * ours.back(),
                            c.peer == TextCase::minimodem  ? "minimodem"
                            : c.peer == TextCase::multimon ? "multimon-ng"
                                                           : "demodulator alone",
                            100 * theirs.back());
            else
                std::printf("  %-16s %+6.1f dB  CER %5.1f %%\n", c.name.c_str(), snr, 100 * ours.back());
            std::fflush(stdout);
        }
        const peers::Threshold at = peers::threshold(c.snrs, ours, 0.10);
        if (o.smoke) {
            // One SNR gives no threshold, so a smoke run only asks that the error rate there is at
            // most 10 %.
            if (ours.front() > 0.10) ++failures;
            continue;
        }
        // A peer's figure the sweep does not bound leaves its target unknown: missed.
        bool met = false;
        std::string beside;
        if (c.peer == TextCase::demodulator) {
            beside = "; the demodulator alone " + peers::threshold(c.snrs, theirs, 0.10).text();
            met = at.at_most(c.target);
        } else if (c.peer != TextCase::none) {
            const peers::Threshold peer_at = peers::threshold(c.snrs, theirs, 0.10);
            beside = std::string("; ") + (c.peer == TextCase::minimodem ? "minimodem " : "multimon-ng ") + peer_at.text();
            // For CW the margin is -5: if multimon-ng crosses 10 % CER at 4 dB, the channel must
            // do so at -1 dB or lower.
            c.target = peer_at.snr + c.peer_margin;
            met = peer_at.where == peers::Threshold::crossed && at.at_most(c.target);
        } else {
            met = at.at_most(c.target);
        }
        std::printf("%-16s 10 %% CER at %s%s; target %+.2f dB (%s)\n", c.name.c_str(), at.text().c_str(),
                    beside.c_str(), c.target, met ? "met" : "not met");
        failures += !met;
        std::fflush(stdout);
    }
    return failures;
}

// Characters lost at the start of RTTY transmissions at 0 to +4 dB; 1 when the target is missed.
int start_section(const Options& o, const fs::path& base) {
    std::printf("RTTY start of transmission, 0 to +4 dB, %zu seeds a point:\n", o.start_seeds);
    std::vector<std::size_t> all;
    for (auto& c : text_cases()) {
        // The cases keyed by minimodem are exactly the RTTY ones, and `only` can narrow them
        // further.
        if (c.peer != TextCase::minimodem || c.name.rfind(o.only, 0) != 0) continue;
        const Samples clean = c.keyed(work_dir(base, 0));
        std::vector<std::size_t> lost;
        std::mutex m;
        const std::vector<double> snrs = {0, 1, 2, 3, 4};
        parallel(snrs.size() * o.start_seeds, [&](std::size_t i) {
            // With 20 seeds a point, job 45 runs at 2 dB with seed 1045. Each job of a case has a
            // seed of its own, so no two SNRs share one.
            const double snr = snrs[i / o.start_seeds];
            const auto seed = std::uint32_t(1000 + i);
            // Directory numbers start again after 64, so job 64 uses that of job 0; at most six
            // jobs run at a time. No peer is run here.
            const auto p = measure(c, clean, snr, seed, work_dir(base, i % 64 + 1), false);
            // Taken only after the measurement, so the runs themselves stay parallel. It guards
            // the list and keeps the lines of one run together in the output.
            std::lock_guard lock(m);
            lost.push_back(p.lost);
            if (detail && p.lost > 2)
                std::printf("    %s %+.0f dB seed %u lost %zu: %s\n", c.name.c_str(), snr, seed, p.lost, p.got.c_str());
            if (detail && p.lost > 2) std::printf("%s", p.events.c_str());
        });
        std::sort(lost.begin(), lost.end());
        all.insert(all.end(), lost.begin(), lost.end());
        // The 95 % value is picked by index from the sorted list: of 100 runs, 0.95 * 99 rounds
        // down to 94, the 95th smallest. The list is never empty, since start_seeds is at least 1.
        std::printf("  %-16s lost at the start: median %zu, 95 %% %zu, worst %zu characters\n", c.name.c_str(),
                    lost[lost.size() / 2], lost[std::size_t(0.95 * double(lost.size() - 1))], lost.back());
    }
    if (all.empty()) return 0;
    std::sort(all.begin(), all.end());
    // Judged over the runs of all cases together, so one case may exceed the target while the
    // pooled figure still meets it.
    const std::size_t p95 = all[std::size_t(0.95 * double(all.size() - 1))];
    std::printf("RTTY start: 95 %% of %zu runs lose at most %zu characters; target 2 (%s)\n", all.size(), p95,
                p95 <= 2 ? "met" : "not met");
    return p95 <= 2 ? 0 : 1;
}

// What one channel made of a fax: the picture's correlation with the source (0 without a
// picture), and a note.
struct FaxRun {
    double correlation = 0;
    std::string note;
};

FaxRun fax_run(const Samples& tx, std::uint32_t seed, const std::vector<std::vector<float>>& picture,
               const fs::path& dir, sig::SignalMode fixed) {
    // The directory may hold files of an earlier section or run, and an old picture must not be
    // taken for this one's.
    fs::remove_all(dir);
    const Samples audio = noisy(tx, 10, seed);
    const auto events =
        through_engine ? run_engine(tx, 1.5, double(audio.size()) / 12000, 10, seed, dir,
                                    fixed == sig::SignalMode::UNKNOWN ? "auto" : "wefax")
                       : run_channel(audio, dir / "pictures", fixed);
    FaxRun run;
    std::string path;
    int kept = 0, texts = 0;
    for (const auto& e : events) {
        // When a run reports several pictures, the last one is compared.
        if (e.kind == sig::EventKind::wefax_image) path = e.text, kept = e.lines;
        if (e.kind == sig::EventKind::text) ++texts;
    }
    char note[160];
    if (path.empty()) {
        std::snprintf(note, sizeof note, "no picture, %d text lines", texts);
    } else {
        const auto png = read_png(path);
        std::vector<unsigned char> source;
        for (const auto& row : picture)
            for (float v : row) source.push_back((unsigned char)std::lround(std::clamp(v, 0.0f, 1.0f) * 255));
        double ma = 0, mb = 0, sab = 0, saa = 0, sbb = 0;
        // Pixels are compared by position over the shorter of the two. Lines missing at the end of
        // the picture do not lower the figure, while lines missing at its start shift all that
        // follow and do.
        const std::size_t n = std::min(png.pixels.size(), source.size());
        for (std::size_t k = 0; k < n; ++k) ma += png.pixels[k], mb += source[k];
        ma /= double(n), mb /= double(n);
        for (std::size_t k = 0; k < n; ++k) {
            sab += (png.pixels[k] - ma) * (source[k] - mb);
            saa += (png.pixels[k] - ma) * (png.pixels[k] - ma);
            sbb += (source[k] - mb) * (source[k] - mb);
        }
        // Means and spreads are divided out, so a picture that is evenly brighter or has less
        // contrast still reaches 1; only its pattern counts.
        run.correlation = sab / std::sqrt(saa * sbb);
        std::snprintf(note, sizeof note, "%d lines, correlation %.3f, %d text lines", kept, run.correlation, texts);
    }
    run.note = note;
    if (detail) run.note += "\n" + event_lines(events);
    return run;
}

// A weather-fax chart at 10 dB: the picture of the automatic channel beside a channel fixed
// on WEFAX, against the source chart.
int fax_section(const Options& o, const fs::path& base) {
    const int lines = o.smoke ? 120 : 300;
    const auto chart = dsp_kit::broadcast_fax(dsp_kit::fax_test_picture(lines, 1810, 3));
    const Samples tx = dsp_kit::fax_chart(chart);
    const std::size_t seeds = o.smoke ? 1 : o.seeds;
    std::printf("Weather fax (%d lines, 120/576), 10 dB, automatic channel | channel fixed on WEFAX:\n", lines);
    std::vector<FaxRun> automatic(seeds), fixed(seeds);
    // Even jobs run the automatic channel and odd ones the fixed channel with the same seed, so
    // both face the same noise. Job 5 is the fixed run of seed 3, in directory 6.
    parallel(2 * seeds, [&](std::size_t j) {
        const std::size_t i = j / 2;
        const auto dir = work_dir(base, j + 1);
        if (j % 2 == 0) automatic[i] = fax_run(tx, std::uint32_t(i + 1), chart.picture, dir, sig::SignalMode::UNKNOWN);
        else fixed[i] = fax_run(tx, std::uint32_t(i + 1), chart.picture, dir, sig::SignalMode::WEFAX);
    });
    std::vector<double> a, f;
    for (std::size_t i = 0; i < seeds; ++i) {
        std::printf("  seed %zu: %s | %s\n", i + 1, automatic[i].note.c_str(), fixed[i].note.c_str());
        a.push_back(automatic[i].correlation);
        f.push_back(fixed[i].correlation);
    }
    // Only the automatic channel is judged. The fixed one shows how much of a poor picture is due
    // to detection.
    const double m = median(a);
    std::printf("Weather fax: median correlation %.3f (fixed channel %.3f); target 0.8 (%s)\n", m, median(f),
                m >= 0.8 ? "met" : "not met");
    return m < 0.8 ? 1 : 0;
}

// White noise, and noise shaped like an SSB passband (300..2700 Hz, rolled off).
Samples noise_audio(std::size_t count, bool shaped, std::uint32_t seed) {
    Samples x = dsp_kit::white_noise(count, 0.01, seed);
    if (!shaped) return x;
    // Two second-order sections: a high-pass at 300 Hz and a low-pass at 2700 Hz.
    auto biquad = [&](double f, bool high) {
        // The low-pass passes a constant level unchanged and the high-pass removes it. A q of
        // 0.707 gives the flattest passband, about 3 dB down at f.
        const double w = 2 * M_PI * f / 12000, q = 0.707, alpha = std::sin(w) / (2 * q), c = std::cos(w);
        double b0 = high ? (1 + c) / 2 : (1 - c) / 2, b1 = high ? -(1 + c) : 1 - c, b2 = b0;
        const double a0 = 1 + alpha, a1 = -2 * c, a2 = 1 - alpha;
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : x) {
            const double y = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
            // The old input has to be saved before v is overwritten. The filter works in place, so
            // the next one starts from this one's result.
            x2 = x1, x1 = v, y2 = y1, y1 = y;
            v = float(y);
        }
    };
    // Each filter runs twice, which doubles its slope and puts the corners at 300 and 2700 Hz
    // about 6 dB down.
    for (int k = 0; k < 2; ++k) biquad(300, true), biquad(2700, false);
    return x;
}

int noise_section(const Options& o, const fs::path& base) {
    // At 12000 samples a second, 30 minutes are 21.6 million samples.
    const std::size_t count = std::size_t(o.noise_minutes * 60 * 12000);
    std::printf("Noise alone through the automatic channel, %.0f minutes each:\n", o.noise_minutes);
    int failures = 0;
    for (bool shaped : {false, true}) {
        const Samples x = noise_audio(count, shaped, shaped ? 2 : 1);
        const auto dir = work_dir(base, 1);
        std::size_t ours = 0, theirs = 0;
        // minimodem works on the same noise in a thread of its own while the channel runs here.
        // theirs belongs to that thread until the join below.
        std::thread peer([&] {
            const auto wav = dir / "noise.wav";
            dsp_kit::write_wav(wav, x);
            theirs = normalised(peers::minimodem_rtty(wav)).size();
        });
        // Every character of text counts, blanks included, because the target is none at all.
        for (const auto& e : run_channel(x, dir / "pictures"))
            if (e.kind == sig::EventKind::text) ours += e.text.size();
        peer.join();
        std::printf("  %-18s %zu characters (minimodem rtty %zu); target 0 (%s)\n",
                    shaped ? "SSB-shaped noise" : "white noise", ours, theirs, ours == 0 ? "met" : "not met");
        // Each kind of noise adds at most one failure, however many characters were printed.
        failures += ours != 0;
        std::fflush(stdout);
    }
    return failures;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") o.smoke = true;
        else if (a == "--detail") detail = true;
        else if (a == "--engine") through_engine = true;
        else if (a == "--seeds" && i + 1 < argc) o.seeds = std::size_t(std::max(1, std::atoi(argv[++i])));
        else if (a == "--start-seeds" && i + 1 < argc) o.start_seeds = std::size_t(std::max(1, std::atoi(argv[++i])));
        else if (a == "--noise-minutes" && i + 1 < argc) o.noise_minutes = std::atof(argv[++i]);
        else if (a == "--only" && i + 1 < argc) o.only = argv[++i];
        else if (a == "--snrs" && i + 1 < argc)
            for (const char* s = argv[++i]; *s;) {
                char* end = nullptr;
                o.snrs.push_back(std::strtod(s, &end));
                if (end == s) break;
                s = *end == ',' ? end + 1 : end;
            }
    }
    // Done after all arguments are read, so --smoke wins over --seeds in whatever order they are
    // given.
    if (o.smoke) o.seeds = 1;
    // The process number keeps two runs at the same time out of each other's files.
    const fs::path base = fs::temp_directory_path() / ("morlith-channel-cer-" + std::to_string(::getpid()));
    fs::create_directories(base);
    // Called whatever `only` holds: a name such as fax matches no text case, so nothing is
    // measured here.
    int failures = text_section(o, base);
    const bool everything = o.only.empty();
    if (!o.smoke && (everything || o.only.rfind("RTTY", 0) == 0)) failures += start_section(o, base);
    // Unlike the start and noise sections, this one is also part of a smoke run, with one seed and
    // a shorter chart.
    if (everything || o.only.rfind("fax", 0) == 0) failures += fax_section(o, base);
    if (!o.smoke && (everything || o.only.rfind("noise", 0) == 0)) failures += noise_section(o, base);
    // Comes last, as every section keeps its recordings and pictures below this directory.
    fs::remove_all(base);
    return failures == 0 ? 0 : 1;
}
