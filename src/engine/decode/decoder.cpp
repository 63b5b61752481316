/*
 * Runs an external decoder program on each queued channel period and passes its decodes through a
 * chain of sinks. submit puts a job in a bounded queue; a worker takes it, run_job writes the WAV
 * and runs the program, and deliver parses the output, merges repeats and hands one list to the
 * sinks in order. The queue, counters and closing flags are shared under state_mutex, while the
 * sinks are set up before the first worker starts and are then used without that lock. A fatal
 * error in a worker is stored and thrown later to the caller by submit, check or finish. shutdown
 * is the one way to end: it waits for the workers, joins them and only then finishes the sinks.
 */
#include "engine/decode/decoder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/core/ascii.hpp"
#include "engine/core/options.hpp"
#include "engine/core/signal.hpp"
#include "engine/core/state_paths.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/decode/decode.hpp"
#include "engine/decode/decode_sinks.hpp"
#include "engine/decode/decoder_run.hpp"
#include "engine/decode/heard_calls.hpp"
#include "engine/report/reception.hpp"
#include "engine/report/reporter.hpp"
#include "engine/decode/spot_gate.hpp"
#include "engine/decode/workspace.hpp"
#include "engine/report/wspr_reporter.hpp"
#include "engine/history/history_store.hpp"
#include "engine/history/psk_report_writer.hpp"
#include "platform/program.hpp"
#include "platform/thread.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Size of the per-mode counters. statistics casts the indexes 0 to 6 back to DigitalMode, so this
// has to stay in step with that enum.
constexpr std::size_t mode_count = 7;
constexpr std::uint64_t output_limit = 1048576;

// Reads errno, so call it before anything else that may change errno.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A mode value beyond the table shares slot 0 instead of indexing past the array.
std::size_t mode_index(DigitalMode mode) {
    auto v = static_cast<std::size_t>(mode);
    return v < mode_count ? v : 0;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the values by copy because it sorts them. The median is the upper middle one: 40, 10, 30,
// 20 sort to 10, 20, 30, 40, index 4 / 2 = 2, so the median is 30 and the maximum 40. With no
// values each field shows "-".
std::string spread(const char* name, std::vector<double> values, bool with_min) {
    std::sort(values.begin(), values.end());
    auto text = [&](std::size_t i) {
        return values.empty() ? std::string("-") : std::to_string(std::llround(values[i]));
    };
    std::string out;
    std::string key = std::string(" ") + name + "_ms_";
    if (with_min) out += key + "min=" + text(0);
    out += key + "median=" + text(values.size() / 2);
    out += key + "max=" + text(values.empty() ? 0 : values.size() - 1);
    return out;
}

std::string dial_text(double dial) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", dial);
    return buffer;
}

// The cast drops a fraction of a second: a period starting at 7.5 s is stamped with second 7.
std::string period_stamp(double start) {
    return utc_stamp(static_cast<std::int64_t>(start), "%y%m%d_%H%M%S");
}

}  // namespace

// Locking: state_mutex guards the queue, the counters, the window, the program slots and the
// closed, shut_down and failure fields; log_mutex guards only stderr. submit logs while it holds
// state_mutex, so code holding log_mutex must not ask for state_mutex.
struct DecoderPool::Impl {
    struct ModeCounters {
        std::uint64_t submitted = 0, completed = 0, spots = 0, failures = 0, backlog_drops = 0;
    };
    // Figures since the last performance call, which swaps in a fresh window.
    struct Window {
        std::vector<double> decode_ms, start_ms, wav_ms, wait_ms, latency_ms;
        std::uint64_t decodes = 0, decode_failures = 0, backlog_drops = 0, late_decodes = 0, queue_max = 0;
        int busy_max = 0;
        // Jobs taken by a worker whose decoder run has not ended yet; the one figure here that
        // carries over into the next window.
        int busy = 0;
    };

    Options options;
    // Atomic because set_decode_depth changes it without the lock while workers read it for each
    // run.
    std::atomic<int> decode_depth;
    std::unique_ptr<HistoryWriter> history;  // until the history sink takes it
    const std::atomic<int>* stop;
    // An empty string means not looked up yet; a worker drops a job whose slot is empty.
    std::string ftx_program, js8_program, wspr_program;
    WorkFolder work;
    std::shared_ptr<HeardCalls> callsign_check;
    // What becomes of each period's decodes, in order; the reporters' sink also answers
    // the live WSPRnet switch.
    std::vector<std::unique_ptr<DecodeSink>> sinks;
    // Points into an element of sinks and owns nothing; null when no reporting sink was made, as
    // in a replay.
    SpotReportSink* reporters = nullptr;
    std::set<std::string> side_warned;  // kinds of side-call failure already reported
    std::mutex state_mutex, log_mutex;
    // Shared by idle workers waiting for a job and by a replay's submit waiting for room.
    std::condition_variable wake;
    std::deque<DecodeJob> queue;
    std::vector<std::thread> threads;
    // Raised by fatal, a stop or a shutdown without waiting, and not lowered again. Each decoder
    // run is given its address, so raising it reaches runs already under way.
    std::atomic<bool> abandon{false};
    // Workers that have not left their loop. shutdown polls it because a blocking join could not
    // watch the stop flag.
    std::atomic<int> running{0};
    // No new jobs are accepted; workers still empty the queue before they leave.
    bool closed = false;
    // Makes a second shutdown a no-op, so the destructor after finish does not finish the sinks
    // twice.
    bool shut_down = false;
    std::string failure;
    // A period whose decodes were delivered but where a sink failed counts in both completed and
    // failures.
    std::uint64_t submitted = 0, completed = 0, spots = 0, backlog_drops = 0, failures = 0;
    // The failures that were time-outs: a busy computer costs those periods, never the run.
    std::uint64_t timeouts = 0;
    std::uint64_t backlog_limit = 2;
    std::array<ModeCounters, mode_count> modes{};
    Window window;

    Impl(const Options& o, const std::atomic<int>* s)
        : options(o),
          decode_depth(o.decode_depth),
          history(std::make_unique<HistoryWriter>(o.history_db, o.history_days)),
          stop(s) {}

    bool stopping() const { return stop && stop->load() != 0; }

    // The lock keeps lines from several workers whole. The caller supplies the line end.
    void log(const std::string& line) {
        std::lock_guard lock(log_mutex);
        std::cerr << line << std::flush;
    }

    // All modes outside the JS8 family and WSPR share one slot. Once workers run, hold state_mutex
    // while using the reference.
    std::string& program_slot(DigitalMode mode) {
        if (js8_family(mode)) return js8_program;
        if (mode == DigitalMode::WSPR) return wspr_program;
        return ftx_program;
    }
    // Looks a program up only once; a later call for the same slot keeps the first result.
    void resolve(DigitalMode mode) {
        std::string& slot = program_slot(mode);
        if (slot.empty()) slot = decoder_program(decoder_option(options, mode));
    }

    // Drops every queued job; state_mutex held.
    void drop_queue() { queue.clear(); }

    // Keeps the first text, since later failures are often its consequences. Takes state_mutex
    // itself, so a caller must not already hold it.
    void fatal(const std::string& text) {
        std::lock_guard lock(state_mutex);
        if (failure.empty()) failure = text;
        closed = true;
        abandon = true;
        drop_queue();
        wake.notify_all();
    }

    // With `wait` the queue is decoded to its end, unless stop_flag rises and turns the wait into
    // an abandon. Without it, queued jobs go at once and running decoders are told to stop. Never
    // call it from a worker: it would wait for that worker to end.
    void shutdown(bool wait, const std::atomic<int>* stop_flag) {
        {
            std::lock_guard lock(state_mutex);
            if (shut_down) return;
            closed = true;
            if (!wait) {
                abandon = true;
                drop_queue();
            }
            wake.notify_all();
        }
        // state_mutex is free during the sleep, because workers need it to take and complete their
        // jobs.
        while (running.load() != 0) {
            if (stop_flag && stop_flag->load() != 0) {
                std::lock_guard lock(state_mutex);
                abandon = true;
                drop_queue();
                wake.notify_all();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // A worker lowers `running` just before its thread really ends, so the join is still
        // needed.
        for (auto& t : threads)
            if (t.joinable()) t.join();
        // With the workers joined, no take can run beside finish.
        for (auto& sink : sinks) sink->finish();
        std::lock_guard lock(state_mutex);
        shut_down = true;
    }

    // Takes state_mutex, so code already holding it must update the counters itself, as the WAV
    // failure branch of run_job does.
    void count_failure(DigitalMode mode, bool timed_out = false) {
        std::lock_guard lock(state_mutex);
        failures += 1;
        if (timed_out) timeouts += 1;
        modes[mode_index(mode)].failures += 1;
        window.decode_failures += 1;
    }

    void worker(const fs::path& folder);
    void run_job(DecodeJob& job, const std::string& program, const fs::path& folder, int& wav_failures);
    void deliver(const DecodeJob& job, const std::string& output);
};

// Runs until the pool is closed and the queue is empty. `folder` belongs to this worker alone.
void DecoderPool::Impl::worker(const fs::path& folder) {
    int wav_failures = 0;
    for (;;) {
        DecodeJob job;
        std::string program;
        {
            std::unique_lock lock(state_mutex);
            wake.wait(lock, [&] { return !queue.empty() || closed; });
            if (queue.empty()) return;
            job = std::move(queue.front());
            queue.pop_front();
            // Tells a replay's submit that there is room. notify_all is needed because idle
            // workers wait on the same condition and could swallow a single notification.
            wake.notify_all();
            // Copied under the lock, since the program is used after the lock is gone and
            // prepare_channels may be filling slots.
            program = program_slot(job.mode);
            if (program.empty()) {
                modes[mode_index(job.mode)].backlog_drops += 1;
                continue;
            }
            // run_job lowers this again after a failed WAV, after a decoder that cannot start and
            // after a run that ended. The drop above comes first, so it has nothing to undo.
            window.busy += 1;
            window.busy_max = std::max(window.busy_max, window.busy);
        }
        // Whatever escapes run_job ends the whole pool, not just this period; failures that cost
        // one period are dealt with inside it.
        try {
            run_job(job, program, folder, wav_failures);
        } catch (const std::exception& e) {
            fatal(e.what());
            return;
        }
    }
}

// Writes the WAV, runs the decoder on it, records the timings, removes the WAV, then delivers the
// output or counts a failure. state_mutex is taken only for short updates, so workers decode side
// by side.
void DecoderPool::Impl::run_job(DecodeJob& job, const std::string& program, const fs::path& folder,
                                int& wav_failures) {
    const char* mode_name = digital_mode_name(job.mode);
    const auto taken = Clock::now();
    // The name comes from start and mode, not from the dial: two FT8 channels of the same period
    // get the same name, and only the separate worker folders keep them apart.
    const std::string name = period_wav_name(job.start, job.mode);
    const fs::path wav = folder / name;
    try {
        write_period_wav(wav, job.audio);
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(state_mutex);
            window.busy -= 1;
            failures += 1;
            modes[mode_index(job.mode)].failures += 1;
            window.decode_failures += 1;
        }
        log(std::string(mode_name) + " interval not decoded: " + period_stamp(job.start) + " " + dial_text(job.dial) +
            " Hz: its WAV file failed (" + e.what() + "); the receiver carries on\n");
        // Four failures in a row are tolerated and the fifth throws, which the worker turns into a
        // fatal failure.
        if (++wav_failures > 4) throw std::runtime_error(std::string("Decoder WAV files keep failing (") + e.what() + ")");
        return;
    }
    // Only consecutive failures count, so one good write clears them.
    wav_failures = 0;
    const auto written = Clock::now();
    // The samples are on disk now; nothing below may read job.audio.
    job.audio = {};

    // The arguments carry the bare WAV name, which works because the child starts in the worker's
    // folder.
    std::vector<std::string> argv{program};
    for (auto& a : decoder_arguments(job.mode, job.start, job.dial, decode_depth.load(), options.bandwidth, name))
        argv.push_back(std::move(a));
    platform::Child::Options child;
    child.directory = folder;
    // Error text lands in the same output, so the process error line below can quote it.
    child.merge_errors = true;
    child.low_priority = true;
    const double limit = job.mode == DigitalMode::WSPR ? options.wspr_timeout : options.decoder_timeout;

    platform::CapturedRun run;
    // Set only when the output limit was passed. The catch recognises that case by a message
    // beginning with "Output of ", so rewording that message would make a flooding decoder fatal.
    // `run` is not assigned then, which is why success also requires this to be empty.
    std::string oversized;
    try {
        run = platform::run_captured(argv, child, limit, &abandon, output_limit);
    } catch (const std::exception& e) {
        // A decoder that floods its output is a failed run; one that cannot start is fatal.
        if (std::string(e.what()).rfind("Output of ", 0) != 0) {
            // The worker's catch neither removes the WAV nor lowers the busy count, so both happen
            // before the rethrow.
            std::error_code ec;
            fs::remove(wav, ec);
            std::lock_guard lock(state_mutex);
            window.busy -= 1;
            throw;
        }
        oversized = e.what();
    }
    const auto ended = Clock::now();
    {
        std::lock_guard lock(state_mutex);
        window.busy -= 1;
        // Timed-out and failed runs are measured too; only a stopped run is left out, as its times
        // say nothing about decoding.
        if (!run.stopped) {
            window.decodes += 1;
            // The parts add up to the latency: 200 ms waiting, 50 ms writing the WAV and 900 ms
            // decoding give 1150 ms. A run is late when that sum exceeds its period, for example
            // 16 s for a period of 15 s.
            window.wait_ms.push_back(ms(taken - job.queued));
            window.wav_ms.push_back(ms(written - taken));
            window.start_ms.push_back(run.start_seconds * 1000.0);
            window.decode_ms.push_back(ms(ended - written));
            window.latency_ms.push_back(ms(ended - job.queued));
            if (ended - job.queued > std::chrono::duration<double>(period_seconds(job.mode))) window.late_decodes += 1;
        }
    }
    std::error_code ec;
    fs::remove(wav, ec);
    // An abandoned period is neither completed nor failed.
    if (run.stopped) return;
    if (ec) log("Could not remove the decoded WAV " + name + " (" + ec.message() + "); it goes with the work folder\n");

    // A clean run without decodes is still delivered: it counts as completed and gets a summary
    // line with 0 spots.
    if (oversized.empty() && run.exit_code == 0 && !run.timed_out) {
        deliver(job, run.output);
        return;
    }
    // Time-outs are also counted apart, so that finish can leave them out of its verdict.
    count_failure(job.mode, run.timed_out);
    std::string line = std::string(mode_name) + " decoder failed: " + period_stamp(job.start) + " " +
                       dial_text(job.dial) + " Hz";
    if (run.timed_out) line += " (timeout)";
    else line += " (process error): " + (oversized.empty() ? run.output.substr(0, 300) : oversized);
    log(line + "\n");
}

// Runs on the worker's thread without state_mutex, so several periods can be inside the same sink
// at once.
void DecoderPool::Impl::deliver(const DecodeJob& job, const std::string& output) {
    std::vector<Decode> list;
    std::string text = output;
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    std::size_t at = 0;
    // The `<=` also covers a last line without a line end. For "a\nb" the pieces are [0,1) and
    // [2,3), then `at` is 4 and the loop ends; empty output gives one empty piece.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        auto d = parse_decode(text.substr(at, end - at), job.start, job.mode, job.dial);
        at = end + 1;
        if (!d) continue;
        // The same message, frame and flags within 10 Hz is one signal reported twice, and the
        // stronger report stays. At 1500 Hz with -12 dB and 1506 Hz with -9 dB, only the 1506 Hz
        // entry remains, and later lines are compared with that one.
        auto same = std::find_if(list.begin(), list.end(), [&](const Decode& e) {
            return e.message == d->message && e.frame == d->frame && e.flags == d->flags &&
                   std::abs(e.audio_hz - d->audio_hz) <= 10;
        });
        if (same == list.end()) list.push_back(std::move(*d));
        else if (same->snr < d->snr) *same = std::move(*d);
    }
    std::sort(list.begin(), list.end(), [](const Decode& a, const Decode& b) { return a.audio_hz < b.audio_hz; });

    // A failing side call (one ALL.TXT write, the history) costs this period's share of
    // it, never the decoding of later periods: reported once per kind, counted as a failure.
    bool side_failed = false;
    // Several failing sinks in one period still add just one failure, through side_failed. The
    // lock covers only the set, not the call or the logging.
    auto side_call = [&](const char* kind, const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& e) {
            side_failed = true;
            bool first;
            {
                std::lock_guard lock(state_mutex);
                first = side_warned.insert(kind).second;
            }
            if (first)
                log(std::string(e.what()) + "; decoding goes on and such failures are counted\n");
        }
    };
    // Order matters, as each sink sees the list as the one before left it. A sink with a null kind
    // is not shielded: what it throws reaches the worker and is fatal.
    for (auto& sink : sinks) {
        if (sink->kind()) side_call(sink->kind(), [&] { sink->take(job, list); });
        else sink->take(job, list);
    }

    // Built after the sinks ran, so callsigns and spot count cover only what they left in the
    // list. The set lists a sender once, in sorted order.
    std::set<std::string> calls;
    for (const auto& d : list)
        if (auto r = digital_reception(d, job.dial, job.start, job.mode)) calls.insert(r->sender);

    const std::size_t n = list.size();
    {
        std::lock_guard lock(state_mutex);
        auto& m = modes[mode_index(job.mode)];
        completed += 1;
        spots += n;
        m.completed += 1;
        m.spots += n;
    }
    // Called after the block above has released state_mutex, which count_failure takes again.
    if (side_failed) count_failure(job.mode);

    char mhz[64];
    std::snprintf(mhz, sizeof mhz, "%f", job.dial / 1000000.0);
    std::string summary = std::string(digital_mode_name(job.mode)) + " " + period_stamp(job.start) + " " + mhz +
                          " MHz: " + std::to_string(n) + " spots; callsigns=";
    bool first = true;
    for (const auto& c : calls) {
        if (!first) summary += ",";
        summary += c;
        first = false;
    }
    log(summary + "\n");
}

// Programs, work folder and sinks come first and the threads last, so a worker never meets a
// half-built chain.
DecoderPool::DecoderPool(const Options& options, const std::atomic<int>* stop, std::shared_ptr<PskReporter> psk,
                         std::shared_ptr<HeardCalls> check)
    : impl_(std::make_unique<Impl>(options, stop)) {
    Impl& p = *impl_;
    // Two periods per channel and at least 2: five channels allow 10 queued jobs, none or one
    // allow 2.
    p.backlog_limit = std::max<std::uint64_t>(2, 2 * p.options.decoder_channels.size());
    if (p.options.decoder_channels.empty()) p.resolve(DigitalMode::FT8);
    for (const auto& c : p.options.decoder_channels) p.resolve(c.mode);
    // A replayed recording gets neither the spot gate nor the reporting sink.
    const bool live = p.options.iq_file.empty();
    try {
        fs::path parent = work_parent(p.options);
        remove_stale_work_folders(parent);
        p.work = WorkFolder(create_work_folder(parent));
        std::cerr << "Decoder work folder: " << p.work.path().string()
                  << " (interval WAV files, marked temporary and removed after each decode)\n";

        // A FIFO or device is refused before opening it (opening a FIFO would block).
        struct stat st {};
        // A path that does not exist yet passes this test.
        if (::stat(p.options.all_txt.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            throw std::runtime_error("ALL.TXT output must be a regular file");
        std::unique_ptr<ClaimingSink> gate;
        // The claims file lies beside ALL.TXT, so receivers writing the same ALL.TXT share one set
        // of claims. If it cannot be opened, `gate` stays null and the pool runs without it.
        if (p.options.spot_dedup && !p.options.all_txt.empty() && live) {
            try {
                gate = spot_gate_sink(std::make_unique<SpotGate>(p.options.all_txt + ".dedup.sqlite3"),
                                      p.options.serial, [&p](const std::string& line) { p.log(line); });
            } catch (const std::exception& e) {
                std::cerr << "Cross-receiver spot de-duplication unavailable (" << e.what()
                          << "); each receiver counts on its own\n";
            }
        }
        // errno is tested straight after this call, before anything can overwrite it.
        const int all_txt = open_all_txt(p.options.all_txt);
        if (all_txt < 0 && (errno == EINVAL || errno == ENXIO))
            throw std::runtime_error("ALL.TXT output must be a regular file");
        if (all_txt < 0 && errno == EPERM) throw std::runtime_error("ALL.TXT output must be a file owned by this user");
        if (all_txt < 0) throw std::runtime_error(system_error("Open ALL.TXT"));
        // The sink owns the descriptor from here, so the throws below still close it. Its plain
        // pointer to the gate stays valid when the gate moves into sinks, because only the owning
        // pointer moves.
        auto all_txt_owner = all_txt_sink(all_txt, p.options.all_txt, gate.get());
        // Checked again on the open file, since the path may have come to name something else
        // after the stat above.
        if (::fstat(all_txt, &st) != 0 || !S_ISREG(st.st_mode))
            throw std::runtime_error("ALL.TXT output must be a regular file");
        if (st.st_uid != ::geteuid()) throw std::runtime_error("ALL.TXT output must be a file owned by this user");

        // The gate goes first, so that ALL.TXT, the reporters and the history get only what it
        // lets through.
        if (gate) p.sinks.push_back(std::move(gate));
        p.sinks.push_back(std::move(all_txt_owner));
        // Spots of a replayed recording are never reported to outside networks.
        if (live) {
            const std::string call = ascii_upper(p.options.callsign), grid = ascii_upper(p.options.grid);
            std::unique_ptr<WsprReporter> wsprnet;
            p.callsign_check = std::move(check);
            if (!psk && p.options.pskreporter) psk = station_psk_reporter(call, grid);
            if (p.options.pskreporter)
                std::cerr << "PSK Reporter enabled: receiver=" << call << ", grid=" << grid
                          << "; batched live decoder reports\n";
            if (p.options.wsprnet) {
                wsprnet = std::make_unique<WsprReporter>(call, grid);
                std::cerr << "WSPRnet enabled: receiver=" << call << ", grid=" << grid << "; live WSPR uploads\n";
            } else if (psk && valid_callsign(call) && valid_grid(grid)) {
                // Off until a live setting switches it on.
                wsprnet = std::make_unique<WsprReporter>(call, grid);
                // Creating the client now, switched off, lets set_wsprnet turn it on later without
                // changing the sinks under running workers.
                wsprnet->enabled = false;
            }
            if (psk || wsprnet || p.callsign_check) {
                auto reporters =
                    std::make_unique<SpotReportSink>(std::move(psk), std::move(wsprnet), p.callsign_check);
                p.reporters = reporters.get();
                p.sinks.push_back(std::move(reporters));
            }
        }
        // Last, so its spot count is taken after the other sinks have dropped what they drop.
        p.sinks.push_back(history_sink(std::move(p.history), p.options.serial));

        for (int n = 1; n <= p.options.workers; ++n) {
            fs::path folder = p.work.path() / ("worker-" + std::to_string(n));
            // One folder per worker, because periods of different channels can share a WAV name.
            fs::create_directory(folder);
            // Its recordings are the station's: the owner's alone, also one an older run left.
            fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
            // Raised before the thread exists, so shutdown cannot read zero while a worker is
            // still starting; the catch takes it back when no thread was made.
            p.running += 1;
            try {
                // `folder` and `n` are copied because they end with this loop pass; `p` stays
                // valid since shutdown waits for the thread.
                p.threads.emplace_back([&p, folder, n] {
                    platform::name_this_thread("dec-" + std::to_string(n));
                    p.worker(folder);
                    p.running -= 1;
                });
            } catch (...) {
                p.running -= 1;
                throw;
            }
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, so threads already started must
        // be ended here; destroying a joinable std::thread would terminate the program.
        p.shutdown(false, nullptr);
        throw;  // the sinks and the work folder go with the pool's state
    }
}

// After finish the shutdown does nothing. The sinks go only once no worker can use them.
DecoderPool::~DecoderPool() {
    impl_->shutdown(false, nullptr);
    impl_->sinks.clear();
    impl_->callsign_check.reset();
}

void DecoderPool::submit(DecodeJob job) {
    Impl& p = *impl_;
    std::unique_lock lock(p.state_mutex);
    // A replay can wait, so it loses no period to the backlog. The 50 ms limit is there because a
    // rising stop flag notifies nobody.
    if (!p.options.iq_file.empty()) {
        while (!p.closed && p.queue.size() >= p.backlog_limit && !p.stopping())
            p.wake.wait_for(lock, std::chrono::milliseconds(50));
    }
    // Tested before `closed`, since fatal sets both and the caller should get the cause.
    if (!p.failure.empty()) throw std::runtime_error(p.failure);
    // A stop is not an error: the job is dropped quietly, and so are later ones while the flag is
    // up.
    if (p.stopping()) {
        p.abandon = true;
        p.closed = true;
        p.drop_queue();
        p.wake.notify_all();
        return;
    }
    if (p.closed) throw std::runtime_error("Decoder pool is closed");
    // With a limit of 4 and 4 jobs queued, the front one goes and the new one makes 4 again. The
    // counting comes before pop_front, which ends the reference `oldest`.
    if (p.queue.size() >= p.backlog_limit) {
        DecodeJob& oldest = p.queue.front();
        p.modes[mode_index(oldest.mode)].backlog_drops += 1;
        p.backlog_drops += 1;
        p.window.backlog_drops += 1;
        p.queue.pop_front();
        p.log("Decoder backlog: discarded oldest queued channel interval\n");
    }
    p.modes[mode_index(job.mode)].submitted += 1;
    // Stamped after any wait for room, so that wait is not part of the latency.
    job.queued = Clock::now();
    p.queue.push_back(std::move(job));
    p.submitted += 1;
    p.window.queue_max = std::max<std::uint64_t>(p.window.queue_max, p.queue.size());
    p.wake.notify_one();
}

void DecoderPool::check() {
    std::lock_guard lock(impl_->state_mutex);
    if (!impl_->failure.empty()) throw std::runtime_error(impl_->failure);
}

// A fatal failure is thrown first by check. Otherwise failures are compared with time-outs: 3 and
// 3 pass, 4 and 3 throw. Failed sinks and WAV writes count here too.
void DecoderPool::finish(bool wait, const std::atomic<int>* stop) {
    impl_->shutdown(wait, stop);
    check();
    bool failed;
    {
        std::lock_guard lock(impl_->state_mutex);
        failed = impl_->failures > impl_->timeouts;
    }
    if (wait && !(stop && stop->load() != 0) && failed)
        throw std::runtime_error("One or more decoder jobs failed; see diagnostics");
}

// The limit only grows: going from 1 channel to 8 raises it from 2 to 16, and going back leaves it
// at 16. The lock is needed because workers read the program slots.
void DecoderPool::prepare_channels(const std::vector<DecoderChannel>& channels) {
    std::lock_guard lock(impl_->state_mutex);
    impl_->backlog_limit = std::max<std::uint64_t>(impl_->backlog_limit, 2 * channels.size());
    for (const auto& c : channels) impl_->resolve(c.mode);
}

bool DecoderPool::can_wsprnet() const { return impl_->reporters && impl_->reporters->wsprnet(); }

void DecoderPool::set_wsprnet(bool on) {
    if (can_wsprnet()) impl_->reporters->wsprnet()->enabled = on;
}

void DecoderPool::set_decode_depth(int depth) {
    if (depth < 1 || depth > 3) throw std::runtime_error("Decode depth must be 1..3");
    impl_->decode_depth = depth;
}

std::string DecoderPool::work_folder() const { return impl_->work.path().string(); }

// Each sink's statistics runs with state_mutex held, so a sink must not call back into anything
// that takes it.
std::string DecoderPool::statistics() {
    Impl& p = *impl_;
    std::lock_guard lock(p.state_mutex);
    std::string out = "Decoder jobs: submitted=" + std::to_string(p.submitted) +
                      ", completed=" + std::to_string(p.completed) + ", queued=" + std::to_string(p.queue.size()) +
                      ", spots=" + std::to_string(p.spots) + ", backlog drops=" + std::to_string(p.backlog_drops) +
                      ", failures=" + std::to_string(p.failures);
    for (std::size_t m = 0; m < mode_count; ++m) {
        const auto& c = p.modes[m];
        if (c.submitted == 0) continue;
        out += std::string("; ") + digital_mode_name(static_cast<DigitalMode>(m)) +
               " submitted=" + std::to_string(c.submitted) + ", completed=" + std::to_string(c.completed) +
               ", spots=" + std::to_string(c.spots) + ", backlog drops=" + std::to_string(c.backlog_drops) +
               ", failures=" + std::to_string(c.failures);
    }
    for (const auto& sink : p.sinks) out += sink->statistics();
    return out;
}

std::shared_ptr<PskReporter> station_psk_reporter(const std::string& call, const std::string& grid) {
    // The callback holds a share of the writer, which keeps it alive as long as the reporter keeps
    // the callback.
    auto log = std::make_shared<PskReportWriter>(user_state_file("psk-reports.sqlite3"));
    return std::make_shared<PskReporter>(
        call, grid, nullptr, std::chrono::milliseconds(300000),
        [log](std::uint64_t count, std::int64_t time) { log->enqueue(count, time); }, PskReportPolicy{});
}

std::string DecoderPool::performance(bool* warn) {
    Impl& p = *impl_;
    Impl::Window w;
    std::size_t queued;
    std::uint64_t limit;
    {
        std::lock_guard lock(p.state_mutex);
        queued = p.queue.size();
        limit = p.backlog_limit;
        // Swapping the window out keeps the lock short; sorting and formatting work on the private
        // copy.
        w = std::exchange(p.window, Impl::Window{});
        // The next window starts from what is queued and running now.
        p.window.queue_max = queued;
        // Running jobs will still lower `busy` in the new window, so starting it from 0 would take
        // it below zero.
        p.window.busy = p.window.busy_max = w.busy;
    }
    if (warn) *warn = w.backlog_drops != 0 || w.late_decodes != 0;
    std::string out = "decode_queue=" + std::to_string(queued) +
                      " decode_queue_max=" + std::to_string(std::max<std::uint64_t>(queued, w.queue_max)) +
                      " decode_queue_limit=" + std::to_string(limit) + " decodes=" + std::to_string(w.decodes) +
                      " decode_failures=" + std::to_string(w.decode_failures) +
                      " backlog_drops=" + std::to_string(w.backlog_drops) +
                      " late_decodes=" + std::to_string(w.late_decodes) + " workers=" + std::to_string(p.options.workers) +
                      " busy_workers_max=" + std::to_string(w.busy_max);
    out += spread("decode", std::move(w.decode_ms), true);
    out += spread("start", std::move(w.start_ms), false);
    out += spread("wav", std::move(w.wav_ms), false);
    out += spread("wait", std::move(w.wait_ms), false);
    out += spread("latency", std::move(w.latency_ms), false);
    return out;
}
