// The wideband run with a stand-in radio reports what it decodes: --pskreporter sends to
// a loopback collector and logs the batch; without it the client waits switched off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/callsign/callsign_check.hpp"
#include "engine/app/run_control.hpp"
#include "engine/decode/slots.hpp"
#include "engine/history/psk_report_writer.hpp"
#include "engine/radio/radio.hpp"
#include "engine/app/wideband_run.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "support/live_options.hpp"
#include "support/loopback.hpp"
#include "support/recording_radio.hpp"
#include "support/signal_files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// A live run of 18 s of recording (two FT8 stations) that began 2 s before a recent
// period; returns what the run wrote to standard error.
std::string live_run(const TempDir& dir, bool pskreporter, std::string* gate_summary = nullptr) {
    // Integer division rounds down to a 15 s period, then four periods are taken off: 1000 becomes
    // 990, then 930. The period is over, yet recent enough for its reports not to count as stale.
    const std::int64_t period = static_cast<std::int64_t>(std::time(nullptr)) / 15 * 15 - 60;
    auto made = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "rec.iq").string(), "--iq-rate", "64000", "--center", "14076000",
         "--start-utc", utc_stamp(period - 2, "%Y%m%d_%H%M%S"), "--seconds", "18", "--signal",
         "mode=FT8,dial=14074000,audio=1500,snr=-8,text=CQ K1ABC FN42", "--signal",
         "mode=FT8,dial=14074000,audio=2100,snr=-6,text=K1ABC W9XYZ -12"},
        {}, 60, nullptr, 1 << 20);
    EXPECT_EQ(made.exit_code, 0) << made.output;
    // Played back with the start time it was generated for, so the decodes carry the period's real
    // time.
    RecordingRadio radio(read_iq(dir / "rec.iq"), 64000, static_cast<double>(period - 2));
    Options o = live_options(dir);
    o.pskreporter = pskreporter;
    o.callsign = "K9RX";
    o.grid = "EN52";
    LiveRun run;
    std::string err = run.run_to_end(o, radio);
    // The summary is taken on request, and after finish(), so that it describes a check that has
    // ended its work.
    if (gate_summary && run.check) {
        run.check->finish();
        *gate_summary = run.check->summary();
    }
    return err;
}

TEST(ReportingRun, PskReporterSendsTheDecodedSendersAndLogsTheBatch) {
    TempDir dir;
    loopback::UdpListener collector;
    // Moves the program's state folder into the temporary one. The override is declared after
    // `dir`, so it is undone before the folder goes.
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    std::string err = live_run(dir, true);
    EXPECT_NE(err.find("PSK Reporter enabled: receiver=K9RX, grid=EN52; batched live decoder reports\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("\nPSK Reporter: sent 2 spots\n"), std::string::npos) << err;
    EXPECT_NE(err.find("; PSK Reporter: queued=0, sent=2, duplicates=0, dropped=0, failures=0, invalid=0, stale=0"),
              std::string::npos)
        << err;
    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    std::string bytes(datagram->begin(), datagram->end());
    // A length byte precedes the text, 5 for K1ABC.
    EXPECT_NE(bytes.find("\x05K1ABC"), std::string::npos);
    // In "K1ABC W9XYZ -12" the second call is the sender, so W9XYZ is the station to report, not
    // K1ABC again.
    EXPECT_NE(bytes.find("\x05W9XYZ"), std::string::npos);
    // The literal is split before EN52 because E is a hexadecimal digit and would otherwise join
    // the \x04 escape. The 8 in the last length byte counts "Morlith " with its space, to which
    // the version's length is added.
    EXPECT_NE(bytes.find(std::string("\x04K9RX\x04" "EN52") + static_cast<char>(8 + std::strlen(platform::version)) + "Morlith " + platform::version), std::string::npos);
    const double now = static_cast<double>(std::time(nullptr));
    // The log may be written a little after the run ends, so the count of 2 is waited for.
    EXPECT_TRUE(eventually([&] {
        return read_psk_reports((platform::spotter_state_folder() / "psk-reports.sqlite3").string(), now - 3600, now + 60) == 2;
    }));
}

TEST(ReportingRun, WithoutTheOptionTheClientWaitsSwitchedOff) {
    TempDir dir;
    loopback::UdpListener collector;
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    std::string err = live_run(dir, false);
    EXPECT_EQ(err.find("PSK Reporter enabled"), std::string::npos) << err;
    // The client still reports its counters, all zero, though it is switched off.
    EXPECT_NE(err.find("; PSK Reporter: queued=0, sent=0, duplicates=0, dropped=0, failures=0, invalid=0, stale=0"
                       "; WSPRnet: queued=0, accepted=0,"),
              std::string::npos)
        << err;
    // Both stations were decoded, so the zeros above come from the option and not from a run that
    // heard nothing.
    EXPECT_NE(err.find("spots; callsigns=K1ABC,W9XYZ\n"), std::string::npos) << err;
    // Waits 200 ms, as a datagram could still be on its way when the run returns.
    EXPECT_FALSE(collector.receive(std::chrono::milliseconds(200)));
}

TEST(ReportingRun, ACallOfNoCountryIsNotReported) {
    TempDir dir;
    loopback::UdpListener collector;
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    // A country table that knows K but not W: W9XYZ belongs to no country.
    fs::create_directories(platform::spotter_state_folder());
    // The temporary stream closes at the end of this statement, so the table is complete on disk
    // before the run reads it. The folder path depends on LOCALAPPDATA, which must be set first.
    std::ofstream(platform::spotter_state_folder() / "cty.dat") << "United States: 05: 08: NA: 37.53: 91.67: 5.0: K:\n    K;\n";
    std::string summary;
    std::string err = live_run(dir, true, &summary);
    EXPECT_NE(err.find("\nPSK Reporter: sent 1 spots\n"), std::string::npos) << err;
    // The country check holds back the report, not the decode: W9XYZ is still listed among the
    // callsigns.
    EXPECT_NE(err.find("spots; callsigns=K1ABC,W9XYZ\n"), std::string::npos) << err;
    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    std::string bytes(datagram->begin(), datagram->end());
    EXPECT_NE(bytes.find("\x05K1ABC"), std::string::npos);
    EXPECT_EQ(bytes.find("W9XYZ"), std::string::npos);
    EXPECT_NE(summary.find("cty.dat 1 countries"), std::string::npos) << summary;
    EXPECT_NE(summary.find(", 1 decodes of no country not reported"), std::string::npos) << summary;
    // The gate is shared by the whole process, so the run has to take it down, or it would reach
    // into later tests.
    EXPECT_EQ(sig::call_gate(), nullptr);
}

}  // namespace
