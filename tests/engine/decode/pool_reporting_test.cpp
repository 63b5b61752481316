// The decoder pool's reporters: decodes of real jt9 and wsprd runs reach a loopback
// PSK Reporter collector and a loopback WSPRnet, and the sent batches the report log.
#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/options.hpp"
#include "engine/decode/decoder.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/wspr_reporter.hpp"
#include "engine/history/psk_report_writer.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/test_data.hpp"
#include "support/loopback.hpp"
#include "support/psk_datagram.hpp"
#include "support/signal_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

using testing_support::decode_job;

// One WSPR period of the test-signal tool's audio.
std::vector<float> wspr_audio(const TempDir& dir, const std::string& message) {
    // The tool writes an IQ recording and also reference WAV files under ref; the tests submit the
    // WAV audio straight to the pool.
    auto run = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "wspr.iq").string(), "--iq-rate", "24000", "--center", "14097100",
         "--start-utc", "20250101_120200", "--seconds", "120", "--wav-dir", (dir / "ref").string(), "--signal",
         "mode=WSPR,dial=14095600,audio=1500,snr=-15,text=" + message},
        {}, 120, nullptr, 1 << 20);
    // Not an ASSERT, because gtest's fatal checks return without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The path follows from the arguments above: mode and dial name the folder, and the start time
    // 12:02 names the file.
    return wav_samples(dir / "ref" / "WSPR-14095600" / "250101_1202.wav");
}

// Two channels and two workers running the real decoders. pskreporter, wsprnet and iq_file stay
// unset, so each test switches on what it needs.
Options reporting_options(const TempDir& dir) {
    Options o;
    o.decoder_channels = {{14074000, DigitalMode::FT8}, {14095600, DigitalMode::WSPR}};
    o.decoders = 2;
    o.workers = 2;
    o.bandwidth = 4000;
    o.decoder = "jt9";
    o.wspr_decoder = "wsprd";
    o.all_txt = (dir / "ALL.TXT").string();
    o.work_dir = dir.path().string();
    o.decoder_timeout = 60;  // a busy machine may take longer than a live period allows
    o.callsign = "k9rx";  // the pool's reporters take a lower-case call too
    o.grid = "en52";
    return o;
}

// Sends one FT8 and one WSPR decode through the whole chain and follows them to both services, the
// statistics and the state folder.
TEST(PoolReporting, DecodesGoToPskReporterAndWsprnet) {
    TempDir dir;
    loopback::UdpListener collector;
    loopback::HttpServer wsprnet;
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    // The environment must name the loopback addresses before the pool is built, since the pool
    // creates its own reporters here.
    ScopedEnv psk_at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    ScopedEnv wspr_at("MORLITH_WSPRNET_URL", wsprnet.url());
    Options o = reporting_options(dir);
    o.pskreporter = true;
    o.wsprnet = true;
    // Recent periods: the reporters refuse spots older than ten minutes.
    const double wspr_start = std::floor(static_cast<double>(std::time(nullptr)) / 120 - 1) * 120;
    // The WSPR start is that of the last complete 120 s period. With a clock of 1000 it is
    // floor(8.33 - 1) * 120 = 840, a period that ended at 960. Adding 15 stays on an FT8 boundary
    // because 120 is a multiple of 15.
    const double ft8_start = wspr_start + 15;
    auto ft8 = ft8sim_period(dir / "ft8sim", "CQ K1ABC FN42", -10);
    // The audio was made for a fixed date, which does not matter: the job carries its own period
    // start.
    auto wspr = wspr_audio(dir, "G4XYZ IO91 37");
    std::string statistics;
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, nullptr, nullptr);
        EXPECT_TRUE(pool.can_wsprnet());
        pool.submit(decode_job(ft8_start, DigitalMode::FT8, 14074000, ft8));
        pool.submit(decode_job(wspr_start, DigitalMode::WSPR, 14095600, wspr));
        // Finishing drops uploads still waiting, so let this one through first.
        EXPECT_TRUE(eventually([&] { return pool.statistics().find("WSPRnet: queued=0, accepted=1, sent=1") !=
                                            std::string::npos; },
                               std::chrono::seconds(60)))
            << pool.statistics();
        pool.finish(true, nullptr);
        // Read after finish, so that the PSK Reporter batch is already counted as sent.
        statistics = pool.statistics();
    }
    std::string err = testing::internal::GetCapturedStderr();
    // The leading newline ties the text to the start of a line; it needs some earlier output,
    // which the pool's work folder line provides.
    EXPECT_NE(err.find("\nPSK Reporter enabled: receiver=K9RX, grid=EN52; batched live decoder reports\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nWSPRnet enabled: receiver=K9RX, grid=EN52; live WSPR uploads\n"), std::string::npos) << err;
    EXPECT_NE(err.find("\nPSK Reporter: sent 2 spots\n"), std::string::npos) << err;
    EXPECT_NE(statistics.find("; PSK Reporter: queued=0, sent=2, duplicates=0, dropped=0, failures=0, invalid=0, stale=0"
                              "; WSPRnet: queued=0, accepted=1, sent=1, failed=0, duplicates=0, dropped=0"),
              std::string::npos)
        << statistics;

    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    // A decoder short of time on a busy machine may refine a frequency a hertz apart.
    auto sent = psk_sender_records(*datagram);
    // Two workers may finish in either order, so the records are sorted by sender to line up with
    // the expected list.
    std::sort(sent.begin(), sent.end(), [](const Reception& a, const Reception& b) { return a.sender < b.sender; });
    ASSERT_EQ(sent.size(), 2u);
    // The reported frequency is dial plus audio: 14095600 + 1500 and 14074000 + 1500.
    const std::vector<std::pair<std::string, double>> expected = {{"G4XYZ IO91 WSPR", 14097100},
                                                                  {"K1ABC FN42 FT8", 14075500}};
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].sender + " " + sent[i].locator + " " + sent[i].mode, expected[i].first);
        EXPECT_NEAR(static_cast<double>(sent[i].frequency), expected[i].second, 2.0) << sent[i].sender;
    }

    auto posts = wsprnet.requests();
    ASSERT_EQ(posts.size(), 1u);
    // rqrg carries the dial frequency in MHz, not that of the signal.
    EXPECT_NE(posts[0].body.find("&rcall=K9RX&rgrid=EN52&rqrg=14.095600&"), std::string::npos) << posts[0].body;
    EXPECT_NE(posts[0].body.find("&tcall=G4XYZ&tgrid=IO91&"), std::string::npos) << posts[0].body;

    // The sent batch is in the report log of the state folder, the suppression beside it.
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_TRUE(eventually([&] { return read_psk_reports((platform::spotter_state_folder() / "psk-reports.sqlite3").string(), now - 3600, now + 60) == 2; }));
    EXPECT_TRUE(fs::exists(platform::spotter_state_folder() / "psk-dedup.sqlite3"));
}

// With a client given and wsprnet unset, the pool can upload but does not until set_wsprnet(true).
// The same period goes through two pools, one with the switch off and one with it on.
TEST(PoolReporting, WsprnetWaitsSwitchedOffBesideAGivenClient) {
    TempDir dir;
    loopback::HttpServer wsprnet;
    ScopedEnv wspr_at("MORLITH_WSPRNET_URL", wsprnet.url());
    Options o = reporting_options(dir);
    o.decoder_channels = {{14095600, DigitalMode::WSPR}};
    o.decoders = 1;
    o.workers = 1;
    const double start = std::floor(static_cast<double>(std::time(nullptr)) / 120 - 1) * 120;
    auto wspr = wspr_audio(dir, "G4XYZ IO91 37");
    // Makes a new client for each pool, so that no count carries over from the first to the
    // second. Its send function discards what it gets.
    auto client = [] {
        auto psk = std::make_shared<PskReporter>("K9RX", "EN52", [](const std::vector<std::uint8_t>&) {},
                                                 std::chrono::hours(1), nullptr, PskReportPolicy{});
        psk->enabled = false;  // the engine's client without --pskreporter
        return psk;
    };
    testing::internal::CaptureStderr();
    std::string off, on;
    {
        DecoderPool pool(o, nullptr, client(), nullptr);
        EXPECT_TRUE(pool.can_wsprnet());
        pool.submit(decode_job(start, DigitalMode::WSPR, 14095600, wspr));
        pool.finish(true, nullptr);
        off = pool.statistics();
    }
    {
        DecoderPool pool(o, nullptr, client(), nullptr);
        // Set before the job is submitted, so that its decode already finds uploads switched on.
        pool.set_wsprnet(true);  // the live setting
        pool.submit(decode_job(start, DigitalMode::WSPR, 14095600, wspr));
        EXPECT_TRUE(eventually([&] { return wsprnet.requests().size() == 1; }, std::chrono::seconds(60)));
        // The server sees the request before the pool has counted its answer, so the counter needs
        // a wait of its own.
        EXPECT_TRUE(eventually([&] { return pool.statistics().find("sent=1, failed=0") != std::string::npos; }));
        pool.finish(true, nullptr);
        on = pool.statistics();
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("PSK Reporter enabled"), std::string::npos) << err;
    EXPECT_EQ(err.find("WSPRnet enabled"), std::string::npos) << err;
    // spots=1 shows that the signal was decoded, so the zeros after it come from the switches and
    // not from a failed decode.
    EXPECT_NE(off.find("spots=1, backlog drops=0, failures=0; PSK Reporter: queued=0, sent=0, duplicates=0, dropped=0, failures=0, invalid=0, "
                       "stale=0; WSPRnet: queued=0, accepted=0, sent=0,"),
              std::string::npos)
        << off;
    EXPECT_NE(on.find("; WSPRnet: queued=0, accepted=1, sent=1, failed=0, duplicates=0, dropped=0"), std::string::npos)
        << on;
    // The single request is the second pool's; the first one sent nothing.
    EXPECT_EQ(wsprnet.requests().size(), 1u);
}

// Gives a replaying pool an enabled client and checks that its decode reaches neither the client's
// send function nor the reporter statistics.
TEST(PoolReporting, ReplayIsNeverReported) {
    TempDir dir;
    Options o = reporting_options(dir);
    o.decoder_channels = {{14074000, DigitalMode::FT8}};
    o.decoders = 1;
    o.workers = 1;
    // The file is not created here; a path in iq_file is enough to make the pool a replay.
    o.iq_file = (dir / "rec.iq").string();
    // Declared before the client, whose send function holds a reference to it, so it is destroyed
    // after the client.
    std::vector<std::vector<std::uint8_t>> datagrams;
    auto psk = std::make_shared<PskReporter>(
        "K9RX", "EN52", [&](const std::vector<std::uint8_t>& d) { datagrams.push_back(d); }, std::chrono::hours(1),
        nullptr, PskReportPolicy{});
    std::string statistics;
    testing::internal::CaptureStderr();
    {
        DecoderPool pool(o, nullptr, psk, nullptr);
        EXPECT_FALSE(pool.can_wsprnet());
        // The period ended less than a minute ago, so its age cannot be the reason that nothing is
        // reported.
        pool.submit(decode_job(std::floor(static_cast<double>(std::time(nullptr)) / 15 - 2) * 15, DigitalMode::FT8,
                               14074000, ft8sim_period(dir / "ft8sim", "CQ K1ABC FN42", -10)));
        pool.finish(true, nullptr);
        statistics = pool.statistics();
    }
    testing::internal::GetCapturedStderr();
    // Finishing the client first keeps the check below from passing merely because a batch was
    // still waiting for its time.
    psk->finish();
    EXPECT_NE(statistics.find("spots=1"), std::string::npos) << statistics;
    EXPECT_EQ(statistics.find("PSK Reporter"), std::string::npos) << statistics;
    EXPECT_TRUE(datagrams.empty());
}

}  // namespace
