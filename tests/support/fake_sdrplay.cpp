// A stand-in for the SDRplay API library: the thirteen functions the engine binds, over
// scripted devices, with a journal of every call. Its records are the engine's own
// declarations, so they have the vendor library's binary layout. Tests drive it in two ways:
//   - a script file named by FAKE_SDRPLAY_SCRIPT, read when the library is first used
//     (for engine processes), or fake_sdrplay_script() with the same text (in-process);
//   - fake_sdrplay_stream() and fake_sdrplay_event(), which run the installed callbacks
//     on the caller's thread.
// The journal is read with fake_sdrplay_journal(), and also appended line by line to the
// file named by FAKE_SDRPLAY_JOURNAL when that is set.
//
// Script lines (blank lines and lines starting with # are ignored):
//   version 3.15                     the API version ApiVersion reports
//   device hw=4 serial=DX1 [valid=0] [duo=1]   one receiver (hardware version byte, RSPduo mode bits)
//   fail <Function> <code> [times=N]  the next N calls (all when no times) of sdrplay_api_<Function> fail
//   confirm-rf off|skip=N            RF changes are never confirmed in the stream, or the
//                                    first N of them are not
//   missing-params                   GetDeviceParams hands out no record
//   param <name>=<value>             a parameter's value at selection (names of fake_sdrplay_value)
//   stream [block=N] [interval-ms=M] [file=PATH] [file-rate=R] [align=S] [gap-at=K:J]
//                                    Init starts a thread that delivers blocks of N samples,
//                                    every M ms, or paced at the sample rate when M is 0 or not
//                                    given; from PATH (16-bit I,Q pairs, looped) placed so that
//                                    the recording starts on a multiple of S seconds of UTC, else a
//                                    tone; a recording made at R samples/s (default: the stream's
//                                    rate) is interpolated up to the stream's rate; gap-at: the
//                                    counter of block K jumps ahead by J samples
//   event after-ms=T kind=K [tuner=1] [value=V] [no-params]
//                                    after T ms of streaming, the event callback runs once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/radio/sdrplay/sdrplay_api.hpp"

// Stands in for the receiver API with one process-wide State. Each API function first goes through
// call(), which loads the environment once, journals the call and applies any scripted failure.
// Selecting a device resets the parameter records, and GetDeviceParams hands out their addresses,
// so what the engine writes there is what the fake reads back. Init stores the callbacks and may
// start run() on a thread of its own; Uninit joins that thread. An RF update sets a flag that the
// next delivered block reports and clears.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Device {
    std::string serial;
    unsigned char hw = 255;
    bool valid = true;
    int duo = 0;
};

// A positive count goes down with each failing call and the entry goes quiet at 0: with times=2
// the first two calls fail and the third succeeds. A negative count is left as it is.
struct Failure {
    int code = 1;
    int remaining = -1;  // below 0: every call
};

struct TimedEvent {
    int after_ms = 0;
    int kind = 0;
    int tuner = sdrplay_api_Tuner_A;
    unsigned value = 0;
    // When false, the event callback gets a null pointer in place of its parameters.
    bool with_params = true;
};

// The defaults mean "not asked for": a file_rate of 0 stands for the stream's own rate, and
// gap_block -1 matches no block because blocks count from 0.
struct StreamPlan {
    bool on = false;
    unsigned block = 1000;
    int interval_ms = 0;
    std::string file;
    double file_rate = 0;
    double align = 0;
    long gap_block = -1;
    unsigned gap = 0;
};

struct Script {
    float version = 3.15f;
    std::vector<Device> devices;
    std::map<std::string, Failure> failures;
    bool confirm_rf = true;
    int unconfirmed = 0;  // RF changes still to leave unconfirmed
    bool missing_params = false;
    std::vector<std::pair<std::string, double>> params;
    StreamPlan stream;
    std::vector<TimedEvent> events;
};

// The mutex covers the script, the journal and the selection. The two flags are atomic because the
// streaming thread uses them without taking the mutex.
struct State {
    std::mutex mutex;
    Script script;
    std::vector<std::string> journal;
    // Owns the characters that fake_sdrplay_journal() returns, so that pointer holds until the
    // next call of that function.
    std::string journal_text;
    std::string journal_file;
    // Index into script.devices, or -1 while no receiver is selected.
    int selected = -1;
    sdrplay_api_DevParamsT dev{};
    sdrplay_api_RxChannelParamsT rx{};
    sdrplay_api_DeviceParamsT params{};
    sdrplay_api_CallbackFnsT callbacks{};
    void* context = nullptr;
    bool initialised = false;
    std::atomic<bool> pending_rf{false};
    std::atomic<bool> stop{false};
    std::thread runner;

    // Destroying a std::thread that is still joinable would end the process, so the thread is
    // joined first.
    ~State() { end_runner(); }
    // Call this without holding the mutex: the thread may be inside a callback that calls back
    // into the API and waits for it, and the join would then hang. For the same reason it can't be
    // called from a callback on that thread. The flag is lowered again afterwards, or the next
    // thread would end at once.
    void end_runner() {
        stop = true;
        if (runner.joinable()) runner.join();
        stop = false;
    }
};

State& state() {
    static State s;
    return s;
}

// Reads the rest of the line as key=value words. A word without "=" becomes a key with an empty
// value, which is how bare switches such as no-params are found; for a repeated key the last value
// stays.
std::map<std::string, std::string> words(std::istringstream& in) {
    std::map<std::string, std::string> out;
    std::string w;
    while (in >> w) {
        auto eq = w.find('=');
        out[w.substr(0, eq)] = eq == std::string::npos ? "" : w.substr(eq + 1);
    }
    return out;
}

// Starts from a fresh Script, so anything the text doesn't mention returns to its default instead
// of carrying over. Unknown verbs are ignored, while a number that can't be read throws out of
// std::stoi and its relatives.
Script parse(const std::string& text) {
    Script s;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string verb;
        if (!(in >> verb) || verb[0] == '#') continue;
        if (verb == "version") {
            in >> s.version;
        } else if (verb == "device") {
            auto w = words(in);
            Device d;
            d.serial = w["serial"];
            // count() is asked before the lookup because operator[] would insert an empty value,
            // and std::stoi throws on an empty string.
            d.hw = static_cast<unsigned char>(std::stoi(w.count("hw") ? w["hw"] : "255"));
            d.valid = w.count("valid") ? w["valid"] != "0" : true;
            d.duo = w.count("duo") ? std::stoi(w["duo"]) : 0;
            s.devices.push_back(d);
        } else if (verb == "fail") {
            std::string name;
            Failure f;
            in >> name >> f.code;
            auto w = words(in);
            if (w.count("times")) f.remaining = std::stoi(w["times"]);
            // Keyed by function name without the sdrplay_api_ prefix, as call() looks it up. A
            // second line for the same function replaces the first.
            s.failures[name] = f;
        } else if (verb == "confirm-rf") {
            std::string v;
            in >> v;
            // "skip=2" isn't "off", so confirmation stays on and the counter becomes 2: two RF
            // changes pass unconfirmed and the third is confirmed.
            s.confirm_rf = v != "off";
            if (v.rfind("skip=", 0) == 0) s.unconfirmed = std::stoi(v.substr(5));
        } else if (verb == "missing-params") {
            s.missing_params = true;
        } else if (verb == "param") {
            std::string pair;
            in >> pair;
            auto eq = pair.find('=');
            // Kept in script order and applied at selection, so the last line for a name decides
            // its value.
            s.params.emplace_back(pair.substr(0, eq), std::stod(pair.substr(eq + 1)));
        } else if (verb == "stream") {
            auto w = words(in);
            s.stream.on = true;
            if (w.count("block")) s.stream.block = static_cast<unsigned>(std::stoul(w["block"]));
            if (w.count("interval-ms")) s.stream.interval_ms = std::stoi(w["interval-ms"]);
            if (w.count("file")) s.stream.file = w["file"];
            if (w.count("file-rate")) s.stream.file_rate = std::stod(w["file-rate"]);
            if (w.count("align")) s.stream.align = std::stod(w["align"]);
            if (w.count("gap-at")) {
                auto g = w["gap-at"];
                auto colon = g.find(':');
                // "gap-at=5:300" makes the counter of block 5 jump by 300.
                s.stream.gap_block = std::stol(g.substr(0, colon));
                s.stream.gap = static_cast<unsigned>(std::stoul(g.substr(colon + 1)));
            }
        } else if (verb == "event") {
            auto w = words(in);
            TimedEvent e;
            // after-ms and kind are required: a missing one reads as an empty string, on which
            // std::stoi throws.
            e.after_ms = std::stoi(w["after-ms"]);
            e.kind = std::stoi(w["kind"]);
            if (w.count("tuner")) e.tuner = std::stoi(w["tuner"]);
            if (w.count("value")) e.value = static_cast<unsigned>(std::stoul(w["value"]));
            e.with_params = !w.count("no-params");
            s.events.push_back(e);
        }
    }
    return s;
}

// Reads the script and journal file named in the environment, once per load.
void load_environment() {
    static std::once_flag once;
    // Runs before call() takes the mutex. Threads that arrive together wait here until the script
    // is complete, so none sees it half loaded.
    std::call_once(once, [] {
        State& s = state();
        if (const char* j = std::getenv("FAKE_SDRPLAY_JOURNAL")) s.journal_file = j;
        if (const char* path = std::getenv("FAKE_SDRPLAY_SCRIPT")) {
            std::ifstream in(path);
            std::stringstream text;
            text << in.rdbuf();
            s.script = parse(text.str());
        }
    });
}

// Journals the call and returns the scripted failure code for it (0: succeed).
int call(const std::string& function, const std::string& details = "") {
    load_environment();
    State& s = state();
    std::lock_guard lock(s.mutex);
    int result = 0;
    auto f = s.script.failures.find(function);
    // An entry whose count has reached 0 stays in the map but is passed over.
    if (f != s.script.failures.end() && f->second.remaining != 0) {
        result = f->second.code;
        if (f->second.remaining > 0) --f->second.remaining;
    }
    // The failure code is appended only for scripted failures, as in "GetDevices max=16 -> 1". A
    // refusal decided later, in the function itself, leaves no mark in the journal.
    std::string line = function + (details.empty() ? "" : " " + details);
    if (result != 0) line += " -> " + std::to_string(result);
    s.journal.push_back(line);
    // Opening and closing the file for each line puts it on disk before the call returns, so
    // another process can read it. Doing so under the mutex keeps the file in the journal's order.
    if (!s.journal_file.empty()) std::ofstream(s.journal_file, std::ios::app) << line << '\n';
    return result;
}

std::string hex(unsigned v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

// The parameter fields tests read and scripts preset, by name.
template <typename F>
void each_field(State& s, F&& visit) {
    // One table serves both directions: the visitor gets each name with a getter and a setter and
    // picks the one it wants, so a field added here can be read and preset at once. Values travel
    // as double, and setters of integer fields cut the fraction: gRdB=40.7 stores 40.
    auto& d = s.dev;
    auto& r = s.rx;
    visit("fsHz", [&] { return d.fsHz; }, [&](double v) { d.fsHz = v; });
    visit("ppm", [&] { return d.ppm; }, [&](double v) { d.ppm = v; });
    visit("mode", [&] { return double(d.mode); }, [&](double v) { d.mode = int(v); });
    visit("rfHz", [&] { return r.tunerParams.rfHz; }, [&](double v) { r.tunerParams.rfHz = v; });
    visit("bwType", [&] { return double(r.tunerParams.bwType); }, [&](double v) { r.tunerParams.bwType = int(v); });
    visit("ifType", [&] { return double(r.tunerParams.ifType); }, [&](double v) { r.tunerParams.ifType = int(v); });
    visit("loMode", [&] { return double(r.tunerParams.loMode); }, [&](double v) { r.tunerParams.loMode = int(v); });
    visit("gRdB", [&] { return double(r.tunerParams.gain.gRdB); },
          [&](double v) { r.tunerParams.gain.gRdB = int(v); });
    visit("LNAstate", [&] { return double(r.tunerParams.gain.LNAstate); },
          [&](double v) { r.tunerParams.gain.LNAstate = static_cast<unsigned char>(v); });
    visit("decimation.enable", [&] { return double(r.ctrlParams.decimation.enable); },
          [&](double v) { r.ctrlParams.decimation.enable = static_cast<unsigned char>(v); });
    visit("decimation.factor", [&] { return double(r.ctrlParams.decimation.decimationFactor); },
          [&](double v) { r.ctrlParams.decimation.decimationFactor = static_cast<unsigned char>(v); });
    visit("decimation.wideBandSignal", [&] { return double(r.ctrlParams.decimation.wideBandSignal); },
          [&](double v) { r.ctrlParams.decimation.wideBandSignal = static_cast<unsigned char>(v); });
    visit("agc.enable", [&] { return double(r.ctrlParams.agc.enable); },
          [&](double v) { r.ctrlParams.agc.enable = int(v); });
    visit("agc.setPoint", [&] { return double(r.ctrlParams.agc.setPoint_dBfs); },
          [&](double v) { r.ctrlParams.agc.setPoint_dBfs = int(v); });
    visit("dcEnable", [&] { return double(r.ctrlParams.dcEnable); },
          [&](double v) { r.ctrlParams.dcEnable = static_cast<unsigned char>(v); });
    visit("iqEnable", [&] { return double(r.ctrlParams.iqEnable); },
          [&](double v) { r.ctrlParams.iqEnable = static_cast<unsigned char>(v); });
    // Names are grouped by receiver model, not by record: this notch lies in the device record,
    // while the bias below it lies in the channel record.
    visit("rsp1a.rfNotch", [&] { return double(d.rsp1aParams.rfNotchEnable); },
          [&](double v) { d.rsp1aParams.rfNotchEnable = static_cast<unsigned char>(v); });
    visit("rsp1a.biasT", [&] { return double(r.rsp1aTunerParams.biasTEnable); },
          [&](double v) { r.rsp1aTunerParams.biasTEnable = static_cast<unsigned char>(v); });
    visit("rsp2.amPortSel", [&] { return double(r.rsp2TunerParams.amPortSel); },
          [&](double v) { r.rsp2TunerParams.amPortSel = int(v); });
    visit("rsp2.antennaSel", [&] { return double(r.rsp2TunerParams.antennaSel); },
          [&](double v) { r.rsp2TunerParams.antennaSel = int(v); });
    visit("rsp2.rfNotch", [&] { return double(r.rsp2TunerParams.rfNotchEnable); },
          [&](double v) { r.rsp2TunerParams.rfNotchEnable = static_cast<unsigned char>(v); });
    visit("rsp2.biasT", [&] { return double(r.rsp2TunerParams.biasTEnable); },
          [&](double v) { r.rsp2TunerParams.biasTEnable = static_cast<unsigned char>(v); });
    visit("duo.amPortSel", [&] { return double(r.rspDuoTunerParams.tuner1AmPortSel); },
          [&](double v) { r.rspDuoTunerParams.tuner1AmPortSel = int(v); });
    visit("duo.amNotch", [&] { return double(r.rspDuoTunerParams.tuner1AmNotchEnable); },
          [&](double v) { r.rspDuoTunerParams.tuner1AmNotchEnable = static_cast<unsigned char>(v); });
    visit("duo.rfNotch", [&] { return double(r.rspDuoTunerParams.rfNotchEnable); },
          [&](double v) { r.rspDuoTunerParams.rfNotchEnable = static_cast<unsigned char>(v); });
    visit("duo.biasT", [&] { return double(r.rspDuoTunerParams.biasTEnable); },
          [&](double v) { r.rspDuoTunerParams.biasTEnable = static_cast<unsigned char>(v); });
    visit("dx.antennaSel", [&] { return double(d.rspDxParams.antennaSel); },
          [&](double v) { d.rspDxParams.antennaSel = int(v); });
    visit("dx.rfNotch", [&] { return double(d.rspDxParams.rfNotchEnable); },
          [&](double v) { d.rspDxParams.rfNotchEnable = static_cast<unsigned char>(v); });
    visit("dx.biasT", [&] { return double(d.rspDxParams.biasTEnable); },
          [&](double v) { d.rspDxParams.biasTEnable = static_cast<unsigned char>(v); });
}

// The API's own choices when a receiver is selected.
void reset_parameters(State& s) {
    // Clearing both records first keeps settings written under an earlier selection from showing
    // up in this one.
    s.dev = {};
    s.rx = {};
    s.dev.fsHz = 2000000;
    s.rx.tunerParams.rfHz = 200000000;
    s.rx.tunerParams.bwType = 200;
    s.rx.tunerParams.gain.gRdB = 50;
    s.rx.rsp2TunerParams.antennaSel = 5;
    // Runs after the defaults so that the script's values win. A name that matches no field
    // changes nothing.
    for (const auto& [name, value] : s.script.params)
        each_field(s, [&](const char* field, auto, auto set) {
            if (name == field) set(value);
        });
    // Both point into the static State, so the addresses stay the same from one selection to the
    // next.
    s.params.devParams = &s.dev;
    s.params.rxChannelA = &s.rx;
}

// The rate after decimation: fsHz 2000000 with decimation enabled and factor 4 gives 500000. A
// factor of 0 counts as 1, which avoids dividing by zero.
double iq_rate(const State& s) {
    double factor = s.rx.ctrlParams.decimation.enable ? std::max<int>(1, s.rx.ctrlParams.decimation.decimationFactor) : 1;
    return s.dev.fsHz / factor;
}

void deliver(State& s, std::uint32_t first, unsigned count, bool reset, bool with_params, const short* xi,
             const short* xq) {
    sdrplay_api_StreamCbParamsT p{};
    p.firstSampleNum = first;
    // Reads and clears the flag in one step, so a change is reported in one block, and an update
    // arriving from another thread meanwhile is kept for the next. Several changes before a block
    // merge into one report. The flag is spent even when no parameters are passed.
    p.rfChanged = s.pending_rf.exchange(false) ? 1 : 0;
    s.callbacks.StreamACbFn(const_cast<short*>(xi), const_cast<short*>(xq), with_params ? &p : nullptr, count,
                            reset ? 1 : 0, s.context);
}

// The value goes into the field that belongs to the kind: the gain reduction for a gain change,
// the overload type for anything else. The record lives on the stack, so the callback must not
// keep its address.
void fire(State& s, int kind, int tuner, bool with_params, unsigned value) {
    sdrplay_api_EventParamsT p{};
    if (kind == sdrplay_api_GainChange) p.gainParams.gRdB = value;
    else p.powerOverloadParams.powerOverloadChangeType = static_cast<int>(value);
    s.callbacks.EventCbFn(kind, tuner, with_params ? &p : nullptr, s.context);
}

// The device thread of a streaming receiver.
void run(State& s, StreamPlan plan, std::vector<TimedEvent> events) {
    using Clock = std::chrono::steady_clock;
    std::vector<short> recording;
    if (!plan.file.empty()) {
        std::ifstream in(plan.file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Rounds down to whole I,Q pairs: 11 bytes hold 5 shorts, of which 4 are kept. The copy
        // below then takes exactly that many bytes.
        recording.resize(bytes.size() / sizeof(short) / 2 * 2);
        std::memcpy(recording.data(), bytes.data(), recording.size() * sizeof(short));
    }
    // Read once at the start, so a sample rate or decimation changed while streaming doesn't alter
    // the pace of this thread.
    const double rate = iq_rate(s);
    // Counted in pairs. It is 0 without a file or with an unreadable one, and the tone is sent
    // instead.
    const std::size_t length = recording.size() / 2;
    const double file_rate = plan.file_rate > 0 ? plan.file_rate : rate;
    // A recording at 500000 in a stream at 2000000 gives 0.25: four delivered samples for each
    // recorded one.
    const double step = file_rate / rate;  // recording samples per delivered sample
    double position = 0;
    if (length > 0 && plan.align > 0) {
        double utc = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Starts as far into the recording as the clock is past the last multiple. With align 15,
        // 3.5 s past it and 1000 samples/s, that is sample 3500; a recording of 3000 pairs has
        // looped by then, so the outer fmod gives 500.
        position = std::fmod(std::floor(std::fmod(utc, plan.align) * file_rate), static_cast<double>(length));
    }
    std::vector<short> xi(plan.block), xq(plan.block);
    std::vector<bool> fired(events.size(), false);
    const auto start = Clock::now();
    std::uint32_t counter = 0;
    std::uint64_t delivered = 0;
    long index = 0;
    while (!s.stop.load()) {
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        for (std::size_t k = 0; k < events.size(); ++k) {
            if (!fired[k] && elapsed >= events[k].after_ms) {
                // Elapsed time stays past the due time on later rounds, so this mark is what keeps
                // the event from firing again.
                fired[k] = true;
                // Events run on the streaming thread between blocks, so one can come late by the
                // wait for a block.
                fire(s, events[k].kind, events[k].tuner, events[k].with_params, events[k].value);
            }
        }
        if (!plan.on) {
            // With events but no stream the loop just polls the clock, at a rate that doesn't keep
            // a core busy.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A block goes out once its last sample has been "received".
        if (plan.interval_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(plan.interval_ms));
        } else {
            // Due times are counted from the start and the total delivered, not from the previous
            // block, so late wake-ups don't add up. With 1000 samples at 2000000/s the first block
            // is due after 0.5 ms and the second after 1 ms.
            auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                   static_cast<double>(delivered + plan.block) / rate));
            // Sleeping in slices of at most 5 ms lets a stop request through quickly even when
            // blocks are long.
            while (!s.stop.load() && Clock::now() < due)
                std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), std::chrono::milliseconds(5)));
            if (s.stop.load()) break;
        }
        for (unsigned k = 0; k < plan.block; ++k) {
            if (length > 0) {
                // Linear interpolation between recording samples.
                std::size_t a = static_cast<std::size_t>(position);
                // The last sample is blended with the first, so the loop has no step beyond the
                // one in the recording itself.
                std::size_t b = (a + 1) % length;
                double f = position - static_cast<double>(a);
                // With f 0.25 between 100 and 200 the result is 125.
                xi[k] = static_cast<short>(std::lround((1 - f) * recording[2 * a] + f * recording[2 * b]));
                xq[k] = static_cast<short>(std::lround((1 - f) * recording[2 * a + 1] + f * recording[2 * b + 1]));
                position += step;
                // Subtracting instead of setting 0 keeps the fraction: in a recording of 1000
                // pairs, 1000.25 becomes 0.25.
                if (position >= static_cast<double>(length)) position -= static_cast<double>(length);
            } else {
                // One turn every 64 samples, which is 31250 Hz at 2000000 samples/s. Counting from
                // the total delivered keeps the phase continuous from block to block.
                double phase = 2 * M_PI * static_cast<double>((delivered + k) % 64) / 64;
                xi[k] = static_cast<short>(3000 * std::cos(phase));
                xq[k] = static_cast<short>(3000 * std::sin(phase));
            }
        }
        // Only the reported number jumps; samples and pacing go on unbroken. Blocks of 1000 with
        // gap-at=2:300 are numbered 0, 1000, 2300, 3300.
        if (index == plan.gap_block) counter += plan.gap;
        // The reset flag goes with the first block of this thread and no other.
        deliver(s, counter, plan.block, index == 0, true, xi.data(), xq.data());
        counter += plan.block;
        delivered += plan.block;
        ++index;
    }
}

// Undoes the index + 1 that GetDevices puts in the handle, so a null handle gives -1 and is
// refused as no device.
int device_index(sdrplay_api_HANDLE dev) { return static_cast<int>(reinterpret_cast<std::intptr_t>(dev)) - 1; }

std::string serial_of(const sdrplay_api_DeviceT* d) {
    // The length is bounded by the field, since a serial that fills it has no terminator.
    return d ? std::string(d->SerNo, strnlen(d->SerNo, sizeof d->SerNo)) : "";
}

}  // namespace

EXPORT sdrplay_api_ErrT sdrplay_api_Open() { return call("Open"); }

EXPORT sdrplay_api_ErrT sdrplay_api_Close() { return call("Close"); }

EXPORT sdrplay_api_ErrT sdrplay_api_ApiVersion(float* version) {
    int r = call("ApiVersion");
    if (r == 0) *version = state().script.version;
    return r;
}

EXPORT sdrplay_api_ErrT sdrplay_api_LockDeviceApi() { return call("LockDeviceApi"); }

EXPORT sdrplay_api_ErrT sdrplay_api_UnlockDeviceApi() { return call("UnlockDeviceApi"); }

EXPORT sdrplay_api_ErrT sdrplay_api_GetDevices(sdrplay_api_DeviceT* devices, unsigned int* count, unsigned int max) {
    int r = call("GetDevices", "max=" + std::to_string(max));
    if (r != 0) return r;
    State& s = state();
    std::lock_guard lock(s.mutex);
    unsigned n = 0;
    for (const auto& d : s.script.devices) {
        // Stops at the caller's capacity; the devices beyond it are dropped and count reports just
        // those written.
        if (n == max) break;
        sdrplay_api_DeviceT& out = devices[n];
        std::strncpy(out.SerNo, d.serial.c_str(), sizeof out.SerNo - 1);
        out.hwVer = d.hw;
        // Devices marked invalid are listed too; SelectDevice is what turns them down.
        out.valid = d.valid ? 1 : 0;
        out.rspDuoMode = d.duo;
        out.tuner = sdrplay_api_Tuner_Neither;
        out.dev = reinterpret_cast<sdrplay_api_HANDLE>(static_cast<std::intptr_t>(n + 1));
        ++n;
    }
    *count = n;
    return 0;
}

EXPORT sdrplay_api_ErrT sdrplay_api_SelectDevice(sdrplay_api_DeviceT* device) {
    // The device must not be null: serial_of() copes with that, but the tuner and mode are read
    // directly.
    int r = call("SelectDevice", "serial=" + serial_of(device) + " tuner=" + std::to_string(device->tuner) +
                                     " duo=" + std::to_string(device->rspDuoMode));
    if (r != 0) return r;
    State& s = state();
    std::lock_guard lock(s.mutex);
    int k = device_index(device->dev);
    // One receiver can be selected at a time, so a second selection without a release in between
    // is refused, even for the same device.
    if (k < 0 || k >= static_cast<int>(s.script.devices.size()) || !s.script.devices[k].valid || s.selected >= 0)
        return 2;
    s.selected = k;
    reset_parameters(s);
    return 0;
}

EXPORT sdrplay_api_ErrT sdrplay_api_ReleaseDevice(sdrplay_api_DeviceT* device) {
    int r = call("ReleaseDevice", "serial=" + serial_of(device));
    std::lock_guard lock(state().mutex);
    // The selection is dropped even when the script makes this call report a failure.
    state().selected = -1;
    return r;
}

EXPORT sdrplay_api_ErrT sdrplay_api_GetDeviceParams(sdrplay_api_HANDLE, sdrplay_api_DeviceParamsT** params) {
    int r = call("GetDeviceParams");
    if (r != 0) return r;
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Past this check the call reports success even when the script withholds the record, so the
    // null pointer is all that tells the caller.
    if (s.selected < 0) return 10;
    *params = s.script.missing_params ? nullptr : &s.params;
    return 0;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Init(sdrplay_api_HANDLE, sdrplay_api_CallbackFnsT* callbacks, void* context) {
    int r = call("Init");
    if (r != 0) return r;
    State& s = state();
    StreamPlan plan;
    std::vector<TimedEvent> events;
    {
        std::lock_guard lock(s.mutex);
        if (s.selected < 0) return 10;
        if (s.initialised) return 9;
        // The callback table is copied, so the caller's may go away after Init. The context is
        // kept as a bare pointer and must live as long as callbacks can run.
        s.callbacks = *callbacks;
        s.context = context;
        s.initialised = true;
        plan = s.script.stream;
        events = s.script.events;
    }
    // The thread works on its own copies of plan and events. With neither a stream nor events no
    // thread starts, and callbacks run only through the test functions at the end.
    if (plan.on || !events.empty()) s.runner = std::thread(run, std::ref(s), plan, events);
    return 0;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Uninit(sdrplay_api_HANDLE) {
    int r = call("Uninit");
    State& s = state();
    // Done before the mutex is taken, and also when a failure is scripted. Once it returns, the
    // thread makes no more callbacks.
    s.end_runner();
    std::lock_guard lock(s.mutex);
    s.initialised = false;
    return r;
}

EXPORT sdrplay_api_ErrT sdrplay_api_Update(sdrplay_api_HANDLE, int tuner, unsigned reasons, unsigned extension) {
    std::string details = "tuner=" + std::to_string(tuner) + " reason=" + hex(reasons) + " ext=" + hex(extension);
    if (reasons & sdrplay_api_Update_Tuner_Frf) {
        std::ostringstream rf;
        // 17 digits write a double without loss; the default of 6 would turn 145500000 into
        // 1.455e+08 in the journal.
        rf.precision(17);
        rf << state().rx.tunerParams.rfHz;
        details += " rf=" + rf.str();
    }
    int r = call("Update", details);
    // An update that the script made fail confirms nothing and uses up none of the skipped
    // confirmations.
    if (r == 0 && (reasons & sdrplay_api_Update_Tuner_Frf)) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (s.script.unconfirmed > 0) --s.script.unconfirmed;
        else if (s.script.confirm_rf) s.pending_rf = true;
    }
    return r;
}

EXPORT const char* sdrplay_api_GetErrorString(sdrplay_api_ErrT error) {
    // The result is ignored, so a failure scripted for this function shows in the journal but
    // doesn't change the text.
    call("GetErrorString", std::to_string(error));
    switch (error) {
        case 0: return "Success";
        case 1: return "Failure";
        case 2: return "Invalid parameter";
        case 3: return "Out of range";
        case 5: return "RF update error";
        case 7: return "Hardware error";
        case 9: return "Already initialised";
        case 10: return "Not initialised";
        case 14: return "Service not responding";
        // Codes not listed give a null pointer, so a caller has to check before using the text.
        default: return nullptr;
    }
}

// Test control.

EXPORT void fake_sdrplay_script(const char* text) {
    // Loading the environment first matters: otherwise the first API call would load it later and
    // overwrite the script set here.
    load_environment();
    State& s = state();
    s.end_runner();
    std::lock_guard lock(s.mutex);
    s.script = parse(text);
    s.journal.clear();
    // Only the selection is forgotten; the parameter records keep their values until the next
    // SelectDevice resets them.
    s.selected = -1;
    s.initialised = false;
    s.pending_rf = false;
}

EXPORT const char* fake_sdrplay_journal() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.journal_text.clear();
    for (const auto& line : s.journal) s.journal_text += line + "\n";
    return s.journal_text.c_str();
}

// Empties the journal in memory; lines already appended to the journal file stay there.
EXPORT void fake_sdrplay_clear_journal() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.journal.clear();
}

// Runs the stream callback with `count` samples of I 1000 and Q -1000 on the caller's
// thread; -1 when no stream is running.
EXPORT int fake_sdrplay_stream(unsigned first, unsigned count, int reset, int with_params) {
    State& s = state();
    // Needs a successful Init, not a scripted stream, and returns after the callback has finished.
    if (!s.initialised) return -1;
    // Numbers come from the caller, so a test makes its own gaps: 100 samples from 0 and then a
    // block from 150 leave 50 missing.
    std::vector<short> xi(count, 1000), xq(count, -1000);
    deliver(s, first, count, reset != 0, with_params != 0, xi.data(), xq.data());
    return 0;
}

EXPORT int fake_sdrplay_event(int kind, int tuner, int with_params, unsigned value) {
    State& s = state();
    // Same condition as for the stream: without Init there is no callback to run.
    if (!s.initialised) return -1;
    fire(s, kind, tuner, with_params != 0, value);
    return 0;
}

// A parameter of the selected receiver by name (see each_field); NaN for an unknown name.
EXPORT double fake_sdrplay_value(const char* name) {
    State& s = state();
    // Reads the live record, so a value the engine has written shows up here even before it calls
    // Update.
    std::lock_guard lock(s.mutex);
    double out = std::nan("");
    each_field(s, [&](const char* field, auto get, auto) {
        if (std::strcmp(field, name) == 0) out = get();
    });
    return out;
}
