/*
 * Runs DecoderPool from submitted audio to its results: a worker writes a WAV file, starts a
 * decoder program on it and turns the output into ALL.TXT lines, history rows, stderr messages and
 * statistics. Two tests use the real jt9 and wsprd; the others use a fake decoder that takes its
 * behaviour from MORLITH_FAKE_DECODER and can log its runs. Both variables must be set before the
 * jobs run, and stderr is captured before a pool is built. The pools have one worker, so their
 * jobs run in the order submitted.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/decode/decoder.hpp"
#include "engine/history/history_store.hpp"
#include "platform/program.hpp"
#include "support/test_data.hpp"
#include "support/signal_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::bin;
using testing_support::error_of;
using testing_support::eventually;
using testing_support::ft8sim_period;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::wav_samples;

namespace {

using testing_support::decode_job;

// A multiple of 15 s, so noon + 15 * k starts an FT8 period; k = 3 shows up as 250101_120045.
constexpr double noon = 1735732800.0;  // 2025-01-01 12:00:00 UTC

// One FT8 channel and one worker, with the fake program standing in for both decoders unless a
// test names another. iq_file stays unset, which makes the pool live: it drops old jobs when full.
// Tests that must not lose a job set it.
Options pool_options(const TempDir& dir, const std::string& decoder = bin("morlith-fake-decoder")) {
    Options o;
    o.decoder_channels = {{14074000, DigitalMode::FT8}};
    o.decoders = 1;
    o.workers = 1;
    o.bandwidth = 4000;
    o.decoder = decoder;
    o.wspr_decoder = decoder;
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    o.decoder_timeout = 60;  // a busy machine may take longer than a live period allows
    return o;
}

// Splits at line feeds only: a carriage return stays on its line, and a final line feed adds no
// empty line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Compares whole lines, so that "1 spots" cannot be found inside "11 spots".
bool has_line(const std::string& text, const std::string& line) {
    for (const auto& l : lines_of(text))
        if (l == line) return true;
    return false;
}

// Counts the pools' work folders by their prefix; rfind from position 0 matches only at the start
// of the name. Zero after a pool is gone shows that it cleaned up.
std::size_t work_folders(const TempDir& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("morlith-decode-", 0) == 0) ++n;
    return n;
}

// The fake decoder logs one line per run, so this is the number of runs started. Callers that poll
// check first that the file exists.
std::size_t log_lines(const fs::path& log) { return lines_of(read_file(log)).size(); }

}  // namespace

TEST(DecoderPool, DecodesAnFt8PeriodWithJt9IntoAllTxtAndHistory) {
    TempDir dir;
    Options o = pool_options(dir, "jt9");
    o.history_db = (dir / "history.sqlite3").string();
    o.serial = "rx-9";
    // A recent period, so that the history's retention keeps it.
    const double start = std::floor(static_cast<double>(std::time(nullptr)) / 15 - 240) * 15;
    // The same stamp names the WAV file, the stderr line and the ALL.TXT line.
    const std::string stamp = utc_stamp(static_cast<std::int64_t>(start), "%y%m%d_%H%M%S");
    auto audio = ft8sim_period(dir / "ft8sim", "CQ K1ABC FN42", -10);
    std::string err;
    std::string work;
    testing::internal::CaptureStderr();
    // With 022 a folder made with default rights would be readable by others, so the owner-only
    // check below proves that the pool sets them itself. The mask belongs to the whole process and
    // is put back as soon as the pool is built.
    const mode_t umask_was = ::umask(022);
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        ::umask(umask_was);
        // Kept outside the scope, as the path is needed again once the pool is gone.
        work = pool.work_folder();
        pool.submit(decode_job(start, DigitalMode::FT8, 14074000, audio));
        // Waits for the job. The worker folder outlives this call and goes with the pool, but the
        // WAV file must already be deleted.
        pool.finish(true, nullptr);
        EXPECT_TRUE(fs::is_directory(fs::path(work) / "worker-1"));
        // Its recordings are the station's: the owner's alone whatever the umask.
        EXPECT_EQ(fs::status(fs::path(work) / "worker-1").permissions(), fs::perms::owner_all);
        EXPECT_FALSE(fs::exists(fs::path(work) / "worker-1" / (stamp + ".wav")));
        EXPECT_EQ(pool.statistics(),
                  "Decoder jobs: submitted=1, completed=1, queued=0, spots=1, backlog drops=0, failures=0; "
                  "FT8 submitted=1, completed=1, spots=1, backlog drops=0, failures=0");
    }
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "Decoder work folder: " + work +
                                  " (interval WAV files, marked temporary and removed after each decode)"))
        << err;
    EXPECT_TRUE(has_line(err, "FT8 " + stamp + " 14.074000 MHz: 1 spots; callsigns=K1ABC")) << err;
    // The pool's destructor removed the folder.
    EXPECT_FALSE(fs::exists(work));

    std::string log = read_file(dir / "ALL.TXT");
    // jt9's frequency estimate may land a hertz off in noise.
    std::regex line(stamp + "    14\\.074 Rx FT8 +-(9|10|11) +-?0\\.[0-9] 150[01] CQ K1ABC FN42\r\n");
    EXPECT_TRUE(std::regex_match(log, line)) << log;

    // The history holds one row per period with a count of decodes, not one row per decode.
    auto history = read_history(o.history_db, start, start + 60);
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].receiver, "rx-9");
    EXPECT_EQ(history[0].mode, "FT8");
    EXPECT_EQ(history[0].period_start, start);
    EXPECT_EQ(history[0].decodes, 1u);
}

// Follows a signal with a drift of 2 through wsprd into ALL.TXT.
TEST(DecoderPool, DecodesAWsprPeriodWithWsprdAndLogsItsDrift) {
    TempDir dir;
    auto synth = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate", "24000", "--center", "14097100",
         "--start-utc", "20250101_120200", "--seconds", "120", "--wav-dir", (dir / "ref").string(), "--signal",
         "mode=WSPR,dial=14095600,audio=1500,snr=-15,drift=2,text=K1ABC FN42 37"},
        {}, 120, nullptr, 1 << 20);
    ASSERT_EQ(synth.exit_code, 0) << synth.output;
    Options o = pool_options(dir, "jt9");
    o.wspr_decoder = "wsprd";
    o.decoder_channels = {{14095600, DigitalMode::WSPR}};
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        // noon + 120 is 12:02, the time for which the audio was made.
        pool.submit(decode_job(noon + 120, DigitalMode::WSPR, 14095600,
                               wav_samples(dir / "ref" / "WSPR-14095600" / "250101_1202.wav")));
        pool.finish(true, nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "WSPR 250101_120200 14.095600 MHz: 1 spots; callsigns=K1ABC")) << err;
    std::string log = read_file(dir / "ALL.TXT");
    // The dial is rounded to three decimals, so 14.095600 appears as 14.096. The drift is added in
    // brackets after the message. The SNR may be one dB off the -15 asked for.
    std::regex line("250101_120200    14\\.096 Rx WSPR +-1[4-6] +-?0\\.[0-9] 1500 K1ABC FN42 37 \\[drift=2\\]\r\n");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

// Takes one worker through three kinds of failure and then a good run, to show that none of them
// stops the pool or leaves files behind.
TEST(DecoderPool, FailedRunsAreReportedAndThePoolGoesOn) {
    TempDir dir;
    Options o = pool_options(dir);
    o.iq_file = "replay";  // submit waits instead of dropping
    o.decoder_timeout = 1;
    fs::path log = dir / "runs.log";
    // The steps between the bars serve one run each, in order: an exit code of 3 with the text
    // boom, a sleep of 5 s against the 1 s timeout, endless output, and a good decode. {HHMMSS}
    // becomes the time of the job's period, without which the parser would refuse the line.
    ScopedEnv script("MORLITH_FAKE_DECODER", "exit:3:boom|sleep:5|flood|print:{HHMMSS} -12  0.3 1234 ~  CQ K1ABC FN42");
    ScopedEnv runs("MORLITH_FAKE_DECODER_LOG", log.string());
    std::string work;
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        work = pool.work_folder();
        for (int k = 0; k < 4; ++k) pool.submit(decode_job(noon + 15 * k));
        // finish throws only after the queue is worked off, so the fourth job still completes.
        EXPECT_EQ(error_of([&] { pool.finish(true, nullptr); }), "One or more decoder jobs failed; see diagnostics");
        EXPECT_EQ(pool.statistics(),
                  "Decoder jobs: submitted=4, completed=1, queued=0, spots=1, backlog drops=0, failures=3; "
                  "FT8 submitted=4, completed=1, spots=1, backlog drops=0, failures=3");
        // The WAV files of the failed runs must be gone too, not just that of the good one.
        EXPECT_TRUE(fs::is_empty(fs::path(work) / "worker-1"));
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "FT8 decoder failed: 250101_120000 14074000.000000 Hz (process error): boom")) << err;
    EXPECT_TRUE(has_line(err, "FT8 decoder failed: 250101_120015 14074000.000000 Hz (timeout)")) << err;
    // Output is cut off at 1 MiB (1 << 20 bytes), so a runaway decoder cannot fill the memory.
    EXPECT_TRUE(has_line(err, "FT8 decoder failed: 250101_120030 14074000.000000 Hz (process error): Output of " +
                                  bin("morlith-fake-decoder") + " exceeds 1048576 bytes"))
        << err;
    EXPECT_TRUE(has_line(err, "FT8 250101_120045 14.074000 MHz: 1 spots; callsigns=K1ABC")) << err;

    auto runs_seen = lines_of(read_file(log));
    ASSERT_EQ(runs_seen.size(), 4u);
    // The log line starts with the folder the program ran in, which is why the WAV file is given
    // by its bare name. The 4000 after -H is the bandwidth from pool_options.
    EXPECT_EQ(runs_seen[0], work + "/worker-1 360044 -8 -p 15 -d 2 -w 0 -m 1 -L 0 -H 4000 -c b -x b -Q 0 -a . -t . "
                                   "250101_120000.wav");
}

// Fills a live pool past its limit of two waiting jobs and checks that the oldest waiting one
// gives way, not the new one or the one running.
TEST(DecoderPool, LiveBacklogDropsTheOldestPeriod) {
    TempDir dir;
    Options o = pool_options(dir);
    fs::path log = dir / "runs.log";
    ScopedEnv script("MORLITH_FAKE_DECODER", "sleep:20");
    ScopedEnv runs("MORLITH_FAKE_DECODER_LOG", log.string());
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        // Starts as true, so that the false expected below must have been written by the call.
        bool warn = true;
        // Times without a sample are printed as "-", not as 0.
        EXPECT_EQ(pool.performance(&warn),
                  "decode_queue=0 decode_queue_max=0 decode_queue_limit=2 decodes=0 decode_failures=0 backlog_drops=0 "
                  "late_decodes=0 workers=1 busy_workers_max=0 decode_ms_min=- decode_ms_median=- decode_ms_max=- "
                  "start_ms_median=- start_ms_max=- wav_ms_median=- wav_ms_max=- wait_ms_median=- wait_ms_max=- "
                  "latency_ms_median=- latency_ms_max=-");
        EXPECT_FALSE(warn);
        pool.submit(decode_job(noon));
        // The first job must have left the queue for the worker before more are added; otherwise
        // it would count towards the limit and the drops would differ.
        ASSERT_TRUE(eventually([&] { return fs::exists(log) && log_lines(log) == 1; }));
        // The oldest waiting job is the only FT4 one, so the statistics per mode show which job
        // was dropped.
        pool.submit(decode_job(noon + 15, DigitalMode::FT4));
        pool.submit(decode_job(noon + 30));
        pool.submit(decode_job(noon + 45));
        // The four jobs are one running, two queued and one dropped. A drop is not counted as a
        // failure.
        EXPECT_EQ(pool.statistics(),
                  "Decoder jobs: submitted=4, completed=0, queued=2, spots=0, backlog drops=1, failures=0; "
                  "FT8 submitted=3, completed=0, spots=0, backlog drops=0, failures=0; "
                  "FT4 submitted=1, completed=0, spots=0, backlog drops=1, failures=0");
        std::string perf = pool.performance(&warn);
        EXPECT_TRUE(warn);
        EXPECT_NE(perf.find("decode_queue=2 decode_queue_max=2 decode_queue_limit=2 decodes=0 decode_failures=0 "
                            "backlog_drops=1 late_decodes=0 workers=1 busy_workers_max=1 "),
                  std::string::npos)
            << perf;
        // Asking again at once gives no warning: it covers only drops since the previous call,
        // while the total in the text stays.
        pool.performance(&warn);
        EXPECT_FALSE(warn);
        auto started = std::chrono::steady_clock::now();
        pool.finish(false, nullptr);  // stops the sleeping decoder, drops the queue
        // Far less than the 20 s sleep, so the decoder was stopped and not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(error_of([&] { pool.submit(decode_job(noon + 60)); }), "Decoder pool is closed");
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::size_t drops = 0;
    // The comparison adds 1 for each match.
    for (const auto& l : lines_of(err)) drops += l == "Decoder backlog: discarded oldest queued channel interval";
    EXPECT_EQ(drops, 1u);
    EXPECT_EQ(log_lines(log), 1u);
    EXPECT_EQ(work_folders(dir), 0u);
}

// In a replay a full queue makes submit wait instead of dropping. Here it stays full until the
// stop flag is raised, which must free the caller.
TEST(DecoderPool, ReplayWaitsForRoomUntilTheStopFlagRises) {
    TempDir dir;
    Options o = pool_options(dir);
    o.iq_file = "replay";
    fs::path log = dir / "runs.log";
    ScopedEnv script("MORLITH_FAKE_DECODER", "sleep:20");
    ScopedEnv runs("MORLITH_FAKE_DECODER_LOG", log.string());
    // Declared before the pool, which keeps a pointer to it.
    std::atomic<int> stop{0};
    testing::internal::CaptureStderr();
    DecoderPool pool(o, &stop, nullptr, nullptr);
    pool.submit(decode_job(noon));
    // Once the worker is busy, the next two jobs fill the queue and the fourth has to wait.
    ASSERT_TRUE(eventually([&] { return fs::exists(log) && log_lines(log) == 1; }));
    pool.submit(decode_job(noon + 15));
    pool.submit(decode_job(noon + 30));
    std::atomic<bool> returned{false};
    // submit blocks, so it needs its own thread while the test watches the returned flag.
    std::thread blocked([&] {
        pool.submit(decode_job(noon + 45));
        returned = true;
    });
    // Long enough for a submit that did not wait to have returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(returned);
    stop = 1;
    EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(2)));
    blocked.join();
    auto started = std::chrono::steady_clock::now();
    // Although asked to wait for the queue, finish gives up at once because the flag is up.
    pool.finish(true, &stop);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(log_lines(log), 1u);
    // submitted=3 shows that the fourth job was given up and not queued. The 55 characters end at
    // "spots", before the counts that follow.
    EXPECT_EQ(pool.statistics().substr(0, 55), "Decoder jobs: submitted=3, completed=0, queued=0, spots");
}

// Covers refused settings first and then constructors that throw.
TEST(DecoderPool, SettingsAndConstructionFailures) {
    TempDir dir;
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(pool_options(dir), nullptr, nullptr, nullptr);
        // error_of gives the text of the exception, or an empty string if none was thrown.
        EXPECT_EQ(error_of([&] { pool.set_decode_depth(0); }), "Decode depth must be 1..3");
        EXPECT_EQ(error_of([&] { pool.set_decode_depth(4); }), "Decode depth must be 1..3");
        EXPECT_EQ(error_of([&] { pool.set_decode_depth(3); }), "");
        EXPECT_FALSE(pool.can_wsprnet());
        // pool_options sets no callsign, grid or WSPR channel, so uploads stay impossible even
        // when switched on.
        pool.set_wsprnet(true);
        EXPECT_FALSE(pool.can_wsprnet());
    }
    Options device = pool_options(dir);
    // A device opens for writing without an error, so the pool has to check the file type itself.
    device.all_txt = "/dev/null";
    EXPECT_EQ(error_of([&] { DecoderPool(device, nullptr, nullptr, nullptr); }), "ALL.TXT output must be a regular file");
    Options missing = pool_options(dir);
    missing.all_txt = (dir / "missing" / "ALL.TXT").string();
    EXPECT_EQ(error_of([&] { DecoderPool(missing, nullptr, nullptr, nullptr); }),
              "Open ALL.TXT: No such file or directory");
    Options no_parent = pool_options(dir);
    no_parent.work_dir = (dir / "nowhere").string();
    EXPECT_EQ(error_of([&] { DecoderPool(no_parent, nullptr, nullptr, nullptr); }),
              "Create decoder workspace: No such file or directory");
    testing::internal::GetCapturedStderr();
    // A destructor does not run for an object whose constructor threw, so the constructor itself
    // must remove any folder it has made.
    EXPECT_EQ(work_folders(dir), 0u);
}

// Two pools share an ALL.TXT with spot_dedup on, and a third writes its own file with it off. The
// fake prints the same lines in each run, so the differences come from the pools.
TEST(DecoderPool, TwoEnginesOnOneAllTxtLogEachDecodeOnce) {
    TempDir dir;
    // Repeats within 10 Hz keep the better line; 11 Hz apart are two decodes, which the
    // spot gate then holds to one (its key has no audio frequency).
    ScopedEnv script("MORLITH_FAKE_DECODER",
                     "print:{HHMMSS} -12  0.3 1234 ~  CQ K1ABC FN42\\n{HHMMSS}  -8  0.1 1242 ~  CQ K1ABC FN42\\n"
                     "{HHMMSS} -15  0.3 1253 ~  CQ K1ABC FN42\\n{HHMMSS} -10  0.0  800 ~  W9XYZ K2DEF -12\\n"
                     "<DecodeFinished>   0   3        0\\n");
    Options a = pool_options(dir);
    a.spot_dedup = true;
    a.serial = "rx-1";
    // Copied from a, so both write to the same file; only the serial differs.
    Options b = a;
    b.serial = "rx-2";
    Options alone = a;
    alone.spot_dedup = false;
    alone.all_txt = (dir / "ALONE.TXT").string();
    testing::internal::CaptureStderr();
    {
        DecoderPool first(a, nullptr, nullptr, nullptr);
        DecoderPool second(b, nullptr, nullptr, nullptr);
        first.submit(decode_job(noon));
        // Finished before the second pool gets the same period, so it is certain which pool logs
        // the spots.
        first.finish(true, nullptr);
        second.submit(decode_job(noon));
        // A new period is not a repeat, so this one is logged in full.
        second.submit(decode_job(noon + 15));
        second.finish(true, nullptr);
        DecoderPool third(alone, nullptr, nullptr, nullptr);
        third.submit(decode_job(noon));
        third.finish(true, nullptr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "FT8 250101_120000 14.074000 MHz: 2 spots; callsigns=K1ABC,K2DEF")) << err;
    // The second pool's run for noon: decoded, but everything was already in the shared file.
    EXPECT_TRUE(has_line(err, "FT8 250101_120000 14.074000 MHz: 0 spots; callsigns=")) << err;
    EXPECT_TRUE(has_line(err, "FT8 250101_120015 14.074000 MHz: 2 spots; callsigns=K1ABC,K2DEF")) << err;
    EXPECT_TRUE(has_line(err, "FT8 250101_120000 14.074000 MHz: 3 spots; callsigns=K1ABC,K2DEF")) << err;
    // Within a period the lines are ordered by audio frequency, so the 800 Hz line comes first
    // although the decoder printed it last.
    EXPECT_EQ(read_file(dir / "ALL.TXT"),
              "250101_120000    14.074 Rx FT8    -10  0.0  800 W9XYZ K2DEF -12\r\n"
              "250101_120000    14.074 Rx FT8     -8  0.1 1242 CQ K1ABC FN42\r\n"
              "250101_120015    14.074 Rx FT8    -10  0.0  800 W9XYZ K2DEF -12\r\n"
              "250101_120015    14.074 Rx FT8     -8  0.1 1242 CQ K1ABC FN42\r\n");
    // Without the gate the 1253 Hz line is kept as well.
    EXPECT_EQ(read_file(dir / "ALONE.TXT"),
              "250101_120000    14.074 Rx FT8    -10  0.0  800 W9XYZ K2DEF -12\r\n"
              "250101_120000    14.074 Rx FT8     -8  0.1 1242 CQ K1ABC FN42\r\n"
              "250101_120000    14.074 Rx FT8    -15  0.3 1253 CQ K1ABC FN42\r\n");
}

// Four WAV failures, one success and five more failures. Only the last row of five is fatal, which
// shows that a success resets the count.
TEST(DecoderPool, WavFailuresAreFatalOnlyFiveInARow) {
    TempDir dir;
    Options o = pool_options(dir);
    o.iq_file = "replay";
    // Prints nothing, so a run succeeds with no spots.
    ScopedEnv script("MORLITH_FAKE_DECODER", "print:");
    testing::internal::CaptureStderr();
    DecoderPool pool(o, nullptr, nullptr, nullptr);
    fs::path worker = fs::path(pool.work_folder()) / "worker-1";
    // Puts a plain file where the worker folder was. Creating a WAV file beneath it then fails
    // with error 20, which is ENOTDIR on Linux.
    auto block = [&] {
        fs::remove_all(worker);
        std::ofstream(worker) << "not a folder";
    };
    auto unblock = [&] {
        fs::remove(worker);
        fs::create_directory(worker);
    };
    // Waits until the queue is empty and the given number of jobs has ended, well or badly.
    // Without it the folder could be swapped while an earlier job still needs it. Only the overall
    // part of the statistics has a queued count, so the pattern cannot match a part for one mode.
    auto settle = [&](std::uint64_t completed_and_failed) {
        return eventually([&] {
            std::string s = pool.statistics();
            std::smatch m;
            std::regex r("completed=([0-9]+), queued=0, spots=0, backlog drops=0, failures=([0-9]+)");
            return std::regex_search(s, m, r) && std::stoull(m[1]) + std::stoull(m[2]) == completed_and_failed;
        });
    };
    block();
    // One failure short of the limit.
    for (int k = 0; k < 4; ++k) pool.submit(decode_job(noon + 15 * k));
    ASSERT_TRUE(settle(4));
    unblock();
    // This job succeeds. Had it not reset the count, the next failure would already be the fifth.
    pool.submit(decode_job(noon + 60));
    ASSERT_TRUE(settle(5));
    EXPECT_EQ(error_of([&] { pool.check(); }), "");
    block();
    for (int k = 5; k < 10; ++k) pool.submit(decode_job(noon + 15 * k));
    // The message names the fifth failure in the row: k = 9 is 135 s after noon, hence 120215.
    std::string fatal = "Decoder WAV files keep failing (Cannot create decoder WAV file " + (worker / "250101_120215.wav").string() +
                        " (error 20))";
    EXPECT_TRUE(eventually([&] { return error_of([&] { pool.check(); }) == fatal; })) << error_of([&] { pool.check(); });
    // The error is kept: submit and finish throw the same text that check did.
    EXPECT_EQ(error_of([&] { pool.submit(decode_job(noon + 150)); }), fatal);
    EXPECT_EQ(error_of([&] { pool.finish(true, nullptr); }), fatal);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(has_line(err, "FT8 interval not decoded: 250101_120000 14074000.000000 Hz: its WAV file failed (Cannot "
                              "create decoder WAV file " +
                                  (worker / "250101_120000.wav").string() + " (error 20)); the receiver carries on"))
        << err;
}

// Makes appends to ALL.TXT fail through a file size limit, while the decodes themselves succeed.
TEST(DecoderPool, AFailedAllTxtWriteIsReportedOnceAndDecodingGoesOn) {
    TempDir dir;
    Options o = pool_options(dir);
    o.iq_file = "replay";
    // The limit holds for each file that this process and its children write, so it must leave
    // room for the WAV files.
    const std::size_t limit = 1 << 20;
    // Ten bytes are free, too few for a line of ALL.TXT.
    testing_support::write_file(dir / "ALL.TXT", std::string(limit - 10, 'o'));
    ScopedEnv script("MORLITH_FAKE_DECODER", "print:{HHMMSS} -12  0.3 1234 ~  CQ K1ABC FN42");
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with "File too
    // large" instead, and the pool can handle that.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered; with the hard one unchanged, the old value can be restored
    // without special rights.
    rlimit small{limit, old.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    testing::internal::CaptureStderr();
    std::string stats;
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        pool.submit(decode_job(noon));
        pool.submit(decode_job(noon + 15));
        // Failed appends count as failures, so finish throws even though both jobs were decoded.
        EXPECT_EQ(error_of([&] { pool.finish(true, nullptr); }), "One or more decoder jobs failed; see diagnostics");
        stats = pool.statistics();
    }
    std::string err = testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    std::size_t reports = 0;
    for (const auto& l : lines_of(err))
        reports += l == "Append ALL.TXT: File too large; decoding goes on and such failures are counted";
    EXPECT_EQ(reports, 1u) << err;
    EXPECT_TRUE(has_line(err, "FT8 250101_120015 14.074000 MHz: 1 spots; callsigns=K1ABC")) << err;
    // Both jobs count as completed and as failed: the decode worked and its append did not.
    EXPECT_EQ(stats.substr(0, 86), "Decoder jobs: submitted=2, completed=2, queued=0, spots=2, backlog drops=0, failures=2");
    // The size is unchanged, so no part of a line was left in the ten free bytes.
    EXPECT_EQ(fs::file_size(dir / "ALL.TXT"), limit - 10);
}
