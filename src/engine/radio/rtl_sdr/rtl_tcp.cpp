/*
 * Streams IQ samples from an rtl_tcp server and steers the dongle over the same socket. The
 * constructor connects, checks the header and tunes; start() then runs one receive thread that
 * turns bytes into IQBlocks for the queue and feeds the clip detector, the tuner AGC, the HF check
 * and the level meter on the way. control() changes settings and reads status while that thread
 * runs, so commands sent after start-up go out under command_mutex, and agc_on, agc_restart,
 * current_gain and stopping are atomics. Stopping is final: a stopped radio cannot be started
 * again.
 */
#include "engine/radio/rtl_sdr/rtl_tcp.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <thread>

#include "engine/radio/meters.hpp"
#include "engine/radio/radio_settings.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_agc.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_net.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_server.hpp"
#include "platform/thread.hpp"

namespace {

using rtl_tcp_net::Clock;
using rtl_tcp_net::say;

// In tenths of a dB like the gain tables, so -100.0 dB, far below the lowest table step (-99, or
// -9.9 dB) and never a real gain. It marks a gain the engine does not track: manual gain, the
// dongle's own automatic gain, or direct sampling.
constexpr std::int32_t no_gain = -1000;
// One nanosecond short and compared with `>`, so a wait of exactly five seconds already counts.
constexpr auto five_seconds = std::chrono::nanoseconds(4999999999);

std::string tuner_name(std::uint32_t type) {
    switch (type) {
        case 1: return "E4000";
        case 2: return "FC0012";
        case 3: return "FC0013";
        case 4: return "FC2580";
        case 5: return "R820T/R820T2";
        case 6: return "R828D";
        default: return "unknown";
    }
}

// Protocol values are unsigned 32-bit words; a negative one wraps to two's complement, so a gain
// of -99 goes out as 4294967197.
std::uint32_t word(std::int64_t value) { return static_cast<std::uint32_t>(value); }

std::uint32_t big_endian(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads exactly `size` bytes before the deadline (the server header).
void read_header(int fd, unsigned char* out, std::size_t size) {
    // The deadline is fixed once for the whole header, not per read, so partial reads do not
    // restart the five seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw std::runtime_error("rtl_tcp disconnected during the server header");
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            rtl_tcp_net::wait_readable(fd, deadline);
        } else {
            throw std::runtime_error("Cannot read rtl_tcp server header");
        }
    }
}

}  // namespace

struct RtlTcpRadio::Impl {
    std::unique_ptr<RtlTcpServer> server;
    rtl_tcp_net::Socket socket;
    std::thread receiver;
    std::atomic<bool> stopping{false};
    int rate = 0;
    double offset = 0;
    std::string description;
    bool direct_sampling = false;
    std::atomic<bool> agc_on{true};
    std::mutex command_mutex;
    double rtl_gain = 25;
    double ppm = 0;
    std::vector<std::int32_t> gains;
    // Once streaming starts, only the receive thread replaces or steps this; set() asks for a
    // fresh one through agc_restart instead of touching it.
    std::unique_ptr<TunerAgc> agc;
    std::atomic<bool> agc_restart{false};
    std::atomic<std::int32_t> current_gain{no_gain};
    Clock::time_point last_agc_log{};
    bool agc_log_pending = false;
    IQLevelMonitor levels;
    RFOverloadMonitor overload;
    // Overload bookkeeping: report side (main thread) and clip side (receive thread).
    std::uint64_t reported_events = 0;
    bool overload_announced = false;
    Clock::time_point last_report{};
    bool clipping = false;
    bool clean_recorded = false;
    std::uint64_t clean_pairs = 0;
    std::unique_ptr<HfCheck> hf_check;

    void send(std::uint8_t code, std::uint32_t value) { rtl_tcp_net::command(socket.get(), code, value); }

    // Caller holds command_mutex, or nothing else runs yet.
    void start_agc(double start_gain) {
        // A new TunerAgc drops the old window, hold and low count. `gains` must not be empty,
        // because the table is indexed at once. The dongle is put in manual gain mode (3, 1)
        // before the step is sent (4), since the engine now does the regulating. A start gain of
        // 25 with the R820T table picks 254, so 25.4 dB.
        auto state = std::make_unique<TunerAgc>(gains, rate, start_gain);
        const std::int32_t step = state->table[state->index];
        agc = std::move(state);
        send(3, 1);
        send(4, word(step));
        current_gain = step;
        say("Tuner AGC (Morlith's own, from the sample levels): starting at " + tenths_text(step) + " dB of " +
            std::to_string(gains.size()) + " steps");
        last_agc_log = Clock::now();
        agc_log_pending = false;
    }

    void log_agc() {
        say("Tuner AGC: " + tenths_text(agc->table[agc->index]) + " dB (samples peak " + agc->peak_text() + " dBFS)");
        last_agc_log = Clock::now();
        agc_log_pending = false;
    }

    // Reports changes of state to the overload monitor, not each block. The first clipped block
    // records an overload at once; the end needs half a second of unbroken clean samples, 1200000
    // pairs at 2400000 samples/s, and one clipped block resets that count. The first clean half
    // second is recorded even when nothing has clipped yet.
    void clip_detection(const ByteRange& range, std::uint64_t pairs) {
        if (range.clipped()) {
            clean_pairs = 0;
            if (!clipping) {
                clipping = true;
                overload.record(true);
            }
            return;
        }
        clean_pairs += pairs;
        if (clean_pairs >= static_cast<std::uint64_t>(rate / 2) && (clipping || !clean_recorded)) {
            clipping = false;
            clean_recorded = true;
            overload.record(false);
        }
    }

    // Runs on the receive thread for each block. A failed gain command is only logged here, so it
    // does not end the stream by itself.
    void agc_step(const ByteRange& range, std::uint64_t pairs) {
        if (gains.empty() || !agc_on) return;
        try {
            if (agc_restart.exchange(false)) {
                std::lock_guard lock(command_mutex);
                // Checked again under the lock, because set() may have switched to manual gain
                // while this thread waited for it.
                if (agc_on) start_agc(rtl_gain);
            }
            if (!agc) return;
            auto change = agc->step(range, pairs);
            if (change) {
                {
                    std::lock_guard lock(command_mutex);
                    // The step was computed without the lock; sending it after a switch to manual
                    // gain would overwrite the user's gain.
                    if (!agc_on || stopping) return;
                    send(4, word(agc->table[*change]));
                }
                current_gain = agc->table[*change];
                // At most one change line per five seconds. A change that comes sooner is marked
                // pending, and a later block logs the step in force by then.
                if (Clock::now() - last_agc_log > five_seconds)
                    log_agc();
                else
                    agc_log_pending = true;
                return;
            }
            if (agc_log_pending && Clock::now() - last_agc_log > five_seconds) log_agc();
        } catch (const std::exception& e) {
            say(std::string("Tuner AGC could not set the gain: ") + e.what());
        }
    }

    void receive(SampleQueue& queue) {
        platform::name_this_thread("rtl-tcp");
        try {
            stream(queue);
        } catch (const std::exception& e) {
            // stop() sets `stopping` before it shuts the socket down, so an error seen after that
            // is the expected end and not a failure to pass on.
            if (stopping) return;
            std::string problem;
            if (server) {
                // The local server is stopped before its output is read, and a problem found there
                // is added to the socket error, which alone would not tell the cause.
                server->stop();
                problem = rtl_tcp_problem(server->output());
            }
            std::string message = problem.empty() ? e.what() : std::string(e.what()) + ": " + problem;
            queue.fail(message.c_str());
        } catch (...) {
            if (!stopping) queue.fail("rtl_tcp receive worker failed");
        }
    }

    void stream(SampleQueue& queue) {
        std::vector<std::uint8_t> buffer(65536);
        std::size_t carry = 0;
        std::uint64_t skip = static_cast<std::uint64_t>(rate / 4);  // the first quarter second is unsettled
        const int fd = socket.get();
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // The 100 ms limit lets the loop notice `stopping` even when the server sends nothing.
            int r = ::poll(&p, 1, 100);
            if (r < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("rtl_tcp receive poll failed");
            }
            if (r == 0) continue;
            ssize_t n = ::recv(fd, buffer.data() + carry, buffer.size() - carry, 0);
            if (n < 0) {
                if (stopping) return;
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                throw std::runtime_error("rtl_tcp receive failed");
            }
            if (stopping) return;
            if (n == 0)
                throw std::runtime_error(carry ? "rtl_tcp disconnected with an incomplete IQ pair"
                                               : "rtl_tcp disconnected");

            const std::size_t total = carry + static_cast<std::size_t>(n);
            const std::size_t pairs = total / 2;
            // The quarter second is 600000 pairs at 2400000 samples/s, more than one buffer's
            // 32768, so the remainder stays in `skip` across receives. Dropped pairs also stay out
            // of the meters, the AGC and the HF check.
            const std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(skip, pairs));
            skip -= dropped;
            const std::size_t count = pairs - dropped;
            if (count > 0) {
                const std::uint8_t* bytes = buffer.data() + 2 * dropped;
                std::vector<std::complex<float>> samples(count);
                // Unsigned bytes are centred on 127.5 and divided by 128, so 0 becomes -0.99609375
                // and 255 becomes 0.99609375.
                for (std::size_t i = 0; i < count; ++i)
                    samples[i] = {(bytes[2 * i] - 127.5f) * 0.0078125f, (bytes[2 * i + 1] - 127.5f) * 0.0078125f};
                // The block is stamped with its first sample's time: now, less its length. 24000
                // pairs at 2400000 samples/s go back 10 ms.
                const double time = iq_levels_now() - static_cast<double>(count) / rate;
                const ByteRange range = byte_range(bytes, 2 * count);
                clip_detection(range, count);
                agc_step(range, count);
                for (const auto& line : hf_check->feed(bytes, count)) say(line);
                levels.record(samples, iq_levels_now());
                IQBlock block;
                block.samples = std::move(samples);
                block.time = time;
                queue.push(std::move(block));
            }
            if (total % 2) {
                buffer[0] = buffer[total - 1];
                carry = 1;
            } else {
                carry = 0;
            }
        }
    }

    std::string settings_text() const {
        return radio_settings_text(
            {{"agc", agc_on ? "on" : "off"}, {"ppm", radio_real_text(ppm)}, {"rtl-gain", radio_real_text(rtl_gain)}});
    }

    // Applies a live change and answers with the resulting settings. Values are parsed and
    // range-checked before the first command is sent, so a refused request changes nothing. A key
    // that is not named keeps its current value.
    std::string set(const std::string& request) {
        // 10 is the length of "RADIO SET ".
        auto settings = parse_radio_settings(request.substr(10), false, true);
        std::lock_guard lock(command_mutex);
        if (stopping) throw std::runtime_error("The RTL-SDR is not streaming");
        const bool tuner = settings.count("agc") || settings.count("rtl-gain");
        // Only the gain keys are refused here; ppm can still be changed with direct sampling.
        if (direct_sampling && tuner)
            throw std::runtime_error(
                "With direct sampling (HF) the RTL-SDR's tuner is off, so it has no gain to set; an attenuator in "
                "front of it lowers the signal");
        const bool new_agc = settings.count("agc") ? settings["agc"] == "on" : agc_on.load();
        const double new_gain = settings.count("rtl-gain") ? radio_number(settings["rtl-gain"], 0, 50, false) : rtl_gain;
        const double new_ppm =
            settings.count("ppm") ? std::round(radio_number(settings["ppm"], -1000, 1000, false)) : ppm;
        if (settings.count("ppm") && new_ppm != ppm) send(5, word(static_cast<std::int64_t>(new_ppm)));
        if (tuner) {
            // With AGC already running on a known table none of these branches applies: a new
            // rtl-gain is just stored and serves as the starting gain when AGC is next switched
            // on.
            if (new_agc && gains.empty()) {
                send(3, 0);
                current_gain = no_gain;
            } else if (new_agc && !agc_on) {
                // The receive thread owns the AGC state, so it does the restart. The flag is
                // raised before agc_on becomes true below; agc_step tests agc_on first, so it
                // cannot step the stale state in between.
                agc_restart = true;
            } else if (!new_agc) {
                send(3, 1);
                // The gain goes out in tenths of a dB: 25 becomes 250.
                send(4, word(std::lround(10 * new_gain)));
                current_gain = no_gain;
            }
        }
        agc_on = new_agc;
        rtl_gain = new_gain;
        ppm = new_ppm;
        say("RTL-SDR settings changed live: " +
            (new_agc ? std::string("Tuner AGC")
                     : "tuner gain " + radio_real_text(new_gain) + " dB (the dongle uses its nearest step)") +
            ", correction " + radio_real_text(new_ppm) + " ppm");
        return "OK RADIO " + settings_text();
    }
};

RtlTcpRadio::RtlTcpRadio(const RtlTcpConfig& config) : impl_(std::make_unique<Impl>()) {
    Impl& d = *impl_;
    d.rate = config.sample_rate;
    d.direct_sampling = config.direct_sampling != 0;
    d.agc_on = config.agc;
    d.rtl_gain = config.rtl_gain;
    d.ppm = config.ppm;
    d.hf_check = std::make_unique<HfCheck>(config.direct_sampling == 2 && config.direct_sampling_check, d.rate);

    if (config.audio_mode) {
        d.offset = config.modulation == 0 ? -8000 : 8000;  // USB below, LSB and AM above
        // The offset is the dial minus the tuned centre, so USB at 7074000 tunes 7082000. The side
        // flips where the centre would leave 1000..2000000000 Hz: LSB at 5000 would tune -3000, so
        // it takes -8000 and tunes 13000.
        const double centre = config.frequency - d.offset;
        if (centre < 1000)
            d.offset = -8000;
        else if (centre > 2000000000)
            d.offset = 8000;
    }

    std::string source;  // for the start-up line
    if (!config.serial.empty()) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        bool told = false;
        // Only DongleInUse is retried, once a second until the deadline; other errors leave the
        // constructor at once. The waiting message is said a single time.
        for (;;) {
            try {
                d.server = start_local_server_once(config, d.socket, d.rate, d.description);
                break;
            } catch (const DongleInUse& e) {
                if (Clock::now() >= deadline) throw std::runtime_error(e.what());
                if (!told)
                    say("The RTL-SDR " + config.serial +
                        " is still in use, probably by the receiver that just stopped; waiting up to 10 seconds for "
                        "it to be released");
                told = true;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        }
        source = "the bundled rtl_tcp";
    } else {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        const std::string nothing = "Nothing answered at " + config.rtl_host + ":" + std::to_string(config.rtl_port) +
                                    " within 5 seconds (--rtl-port). Start rtl_tcp there, or name the dongle "
                                    "(--serial) so the receiver runs rtl_tcp itself.";
        for (;;) {
            if (Clock::now() >= deadline) throw std::runtime_error(nothing);
            // A name that cannot be looked up says so, however long the lookup took.
            if (rtl_tcp_net::try_connect(d.socket, config.rtl_host, config.rtl_port, deadline)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        source = "rtl_tcp " + config.rtl_host + ":" + std::to_string(config.rtl_port);
    }

    unsigned char header[12];
    // The header is "RTL0", then the tuner type and the number of gain steps, both big-endian. The
    // step count is only logged; the AGC takes its steps from rtl_tuner_gains.
    read_header(d.socket.get(), header, sizeof header);
    if (std::string(reinterpret_cast<char*>(header), 4) != "RTL0")
        throw std::runtime_error("Invalid rtl_tcp header (expected RTL0)");
    const std::uint32_t type = big_endian(header + 4);
    const std::uint32_t steps = big_endian(header + 8);
    const std::string tuner = tuner_name(type);
    // The tuner name replaces only a missing or generic description, so a more specific one from
    // the local server is kept.
    if ((d.description.empty() || d.description == "RTL-SDR") && tuner != "unknown") d.description = "RTL-SDR " + tuner;
    if (d.description.empty()) d.description = "RTL-SDR";
    // With direct sampling the table stays empty, which also keeps agc_step idle.
    if (!d.direct_sampling) d.gains = rtl_tuner_gains(type);

    d.send(9, word(config.direct_sampling));
    d.send(2, word(d.rate));
    d.send(5, word(static_cast<std::int64_t>(std::trunc(config.ppm))));
    d.send(1, word(std::llround(config.frequency - d.offset)));
    d.send(7, 0);
    d.send(8, 0);
    d.send(10, 0);
    d.send(14, config.rtl_bias_t ? 1 : 0);

    if (!d.direct_sampling) {
        if (d.agc_on && !d.gains.empty()) {
            d.start_agc(d.rtl_gain);
        } else if (d.agc_on) {
            d.send(3, 0);
            say("Tuner AGC: this tuner's gain steps are not known, so the dongle's own automatic gain is used");
        } else {
            d.send(3, 1);
            d.send(4, word(std::lround(10 * d.rtl_gain)));
            say("RTL tuner gain requested: " + radio_real_text(d.rtl_gain) + " dB (server applies supported gain)");
        }
    }
    say("Receiver: RTL-SDR via " + source + ", tuner=" + tuner + ", gain steps=" + std::to_string(steps) +
        ", requested hardware=" + std::to_string(d.rate) + " samples/s");
}

RtlTcpRadio::~RtlTcpRadio() {
    stop();
    impl_->socket.reset();
}

void RtlTcpRadio::start(SampleQueue& queue) {
    Impl& d = *impl_;
    // A second start, or one after stop(), is refused: the thread handle is taken, or the socket
    // is already shut down.
    if (d.receiver.joinable() || d.stopping) throw std::runtime_error("rtl_tcp stream cannot be restarted");
    d.receiver = std::thread([&d, &queue] { d.receive(queue); });
}

void RtlTcpRadio::stop() {
    Impl& d = *impl_;
    // The order matters. The flag comes first so the receive thread takes the broken connection as
    // a planned end; the shutdown wakes it; the join comes before the server is stopped, because
    // that thread may be using the server in its error path. The socket is only shut down here and
    // released in the destructor, so the descriptor stays valid while the thread uses it.
    d.stopping = true;
    if (d.socket.get() >= 0) ::shutdown(d.socket.get(), SHUT_RDWR);
    if (d.receiver.joinable()) d.receiver.join();
    if (d.server) d.server->stop();
}

double RtlTcpRadio::sample_rate() const { return impl_->rate; }

double RtlTcpRadio::offset() const { return impl_->offset; }

std::string RtlTcpRadio::control(const std::string& request) {
    Impl& d = *impl_;
    if (request == "RADIO DEVICE") return "OK DEVICE " + d.description;
    if (request == "RADIO STATUS") {
        std::lock_guard lock(d.command_mutex);
        return "OK RADIO " + d.settings_text();
    }
    if (request == "RADIO LEVELS") return iq_levels_text(d.levels.status(iq_levels_now(), false));
    if (request == "RADIO LEVELS RESET") return iq_levels_text(d.levels.status(iq_levels_now(), true));
    if (request == "RADIO METER") {
        RadioMeterStatus meter;
        meter.levels = d.levels.fast_status(iq_levels_now());
        meter.overload = d.overload.status();
        const std::int32_t gain = d.current_gain;
        // Without a tracked gain the meter keeps its default tuner entry; otherwise tenths become
        // dB, 254 giving 25.4.
        if (gain != no_gain) meter.tuner = {"ready", gain / 10.0};
        return radio_meter_text(meter);
    }
    if (request == "RADIO OVERLOAD") return overload_status_text(d.overload.status());
    if (request.rfind("RADIO SET ", 0) == 0) return d.set(request);
    return Radio::control(request);
}

void RtlTcpRadio::report_health() {
    Impl& d = *impl_;
    const RFOverloadStatus s = d.overload.status();
    const auto now = Clock::now();
    // The first overload is told at once, later ones at least five seconds after the last report.
    // Events in between are not lost, since the message carries the running total.
    if (d.reported_events < s.events && (d.reported_events == 0 || now - d.last_report > five_seconds)) {
        const std::int32_t gain = d.current_gain;
        std::string advice;
        // Tested first because current_gain is no_gain with direct sampling too, and advice about
        // tuner gain would be useless there.
        if (d.direct_sampling)
            advice = "the HF signal is too strong for direct sampling; an attenuator in front of the dongle helps";
        else if (gain == no_gain)
            advice = d.agc_on ? "untick Tuner AGC and lower Tuner gain, or put an attenuator in front of the dongle"
                              : "lower Tuner gain in SDR Config";
        else if (!d.gains.empty() && gain == d.gains.front())
            advice = "Tuner AGC is at its lowest gain (" + tenths_text(gain) +
                     " dB): put an attenuator in front of the dongle";
        else
            advice = "Tuner AGC is lowering the gain (now " + tenths_text(gain) +
                     " dB); if it keeps clipping, put an attenuator in front of the dongle";
        if (s.state == "detected") {
            say("RF overload detected (events=" + std::to_string(s.events) + "); the RTL-SDR's samples are clipping: " +
                advice);
            d.overload_announced = true;
        } else {
            say("RF overload: the RTL-SDR's samples clipped briefly (events=" + std::to_string(s.events) +
                "); if it recurs, " + advice);
        }
        d.last_report = now;
        d.reported_events = s.events;
    }
    // Only an announced "detected" gets a "cleared" line; a brief clip, already over when
    // reported, gets none.
    if (s.state == "clear" && d.overload_announced) {
        say("RF overload cleared (events=" + std::to_string(s.events) + ")");
        d.overload_announced = false;
    }
}

std::unique_ptr<Radio> open_rtl_tcp(const RtlTcpConfig& config) { return std::make_unique<RtlTcpRadio>(config); }
