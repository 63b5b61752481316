// The engine program on an RTL-SDR through rtl_tcp: the fake rtl_tcp streams a
// recording made by the test-signal tool in real time, and the decodes land in ALL.TXT
// as they do when the same recording is replayed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <regex>
#include <sstream>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/fake_rtl_tcp.hpp"
#include "support/live_replay.hpp"
#include "support/usb_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
using Args = std::vector<std::string>;
constexpr int rate = 250000;

class RtlSdrRun : public ::testing::Test, protected PrivateFolders {
protected:
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};

    static platform::CapturedRun run(const Args& argv, double limit = 120) {
        platform::Child::Options options;
        options.merge_errors = true;
        return platform::run_captured(argv, options, limit, nullptr, 1 << 24);
    }

    Args decoder(const std::string& all_txt) {
        std::filesystem::create_directories(dir / "work");
        return {bin("morlith"), "--mode", "decoder", "--all-txt", all_txt, "--frequencies", "FT8:14.074M",
                "--center-frequency", "14.076M", "--work-dir", (dir / "work").string(), "--workers", "1",
                "--decoder-timeout", "60"};
    }
};

TEST_F(RtlSdrRun, LiveStreamDecodesLikeTheReplay) {
    const auto expected =
        replayed_recording(dir.path(), rate, decoder((dir / "replay.txt").string()), dir / "replay.txt");
    ASSERT_EQ(expected.size(), 3u) << read_file(dir / "replay.txt");

    // The live run: the recording's period starts on a 15 s boundary of the UTC clock.
    FakeRtlTcp fake(dir,
                    "iq=" + (dir / "20m.iq").string() + "\nformat=s16\npace=realtime\nalign=15\nalign_offset=13");
    const int port = fake.start(rate);
    Args live = decoder((dir / "live.txt").string());
    live.insert(live.end(), {"--backend", "rtl-sdr", "--rtl-host", "127.0.0.1", "--rtl-port", std::to_string(port),
                             "--sample-rate", std::to_string(rate)});
    // The blocks are stamped when they arrive. A host that stalls the server or the engine for
    // over half a second makes the stream look late, and the engine rightly discards that
    // period ("sample/UTC clock drift"): only then is the run tried again, with the same server.
    LiveRun ran;
    std::string earlier;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::filesystem::remove(dir / "live.txt");
        ran = run_until_decoded(live, dir / "live.txt", expected.size(), std::chrono::seconds(60));
        if (ran.decoded || ran.output.find(", sample/UTC clock drift") == std::string::npos) break;
        earlier += "attempt " + std::to_string(attempt) + " met a stall:\n" + ran.output + "\n";
    }
    const std::string& output = ran.output;
    EXPECT_EQ(ran.exit_code, 0) << output;
    ASSERT_TRUE(ran.decoded) << earlier << output;

    EXPECT_NE(output.find("Receiver: RTL-SDR via rtl_tcp 127.0.0.1:" + std::to_string(port) +
                          ", tuner=R820T/R820T2, gain steps=29, requested hardware=250000 samples/s"),
              std::string::npos)
        << output;
    // The callsign check runs beside the receiver and gives its summary at the end; with
    // no downloaded cty.dat it reads Debian's.
    const std::string gate_summary =
        " countries (" + platform::system_country_file().string() + "), MASTER.SCP not loaded, ";
    EXPECT_NE(output.rfind(gate_summary), output.find(gate_summary)) << output;
    EXPECT_NE(output.find("known calls (" + (platform::spotter_state_folder() / "callsigns.sqlite").string() +
                          "), online check off (offline)\n"),
              std::string::npos)
        << output;
    // The tuning, then the AGC's own steps (the mid-scale filler is weak input).
    auto sent = fake.commands();
    ASSERT_GE(sent.size(), 10u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 10),
              (std::vector<std::string>{"9 0", "2 250000", "5 0", "1 14076000", "7 0", "8 0", "10 0", "14 0", "3 1",
                                        "4 254"}));
    for (std::size_t i = 10; i < sent.size(); ++i) EXPECT_EQ(sent[i].rfind("4 ", 0), 0u) << sent[i];
    expect_same_decodes(expected, dir / "live.txt", "");
}

TEST_F(RtlSdrRun, HangUpStopsTheRunAndEndsALocalServerThatIgnoresItsInput) {
    ScopedEnv usb_root{"MORLITH_USB_ROOT", (dir / "usb").string()};
    add_usb_device(dir / "usb", {.location = "1-2", .serial = "SDR1", .product = "RTL2838UHIDIR",
                                 .manufacturer = "Realtek", .devnum = 4});
    write_file(dir / "iq.u8", std::string(2 * rate, '\x80'));
    FakeRtlTcp fake(dir, "devices=Realtek,RTL2838UHIDIR,SDR1\ndeaf=yes\niq=" + (dir / "iq.u8").string() +
                             "\nloop=yes\npace=realtime");
    Args live = decoder((dir / "live.txt").string());
    live.insert(live.end(), {"--backend", "rtl-sdr", "--serial", "SDR1", "--rtl-tcp-program", fake.program(),
                             "--rtl-library", fake_libusb(), "--sample-rate", std::to_string(rate)});
    // Started bare (not through the process layer, whose supervisor would end what the engine
    // leaves behind), so only the engine's own stop can end its server.
    const auto output_file = dir / "engine.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (auto& a : live) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t engine = 0;
    ASSERT_EQ(::posix_spawn(&engine, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_TRUE(eventually([&] { return fake.logged("client"); }, std::chrono::seconds(30)));
    pid_t server = 0;
    for (const auto& line : fake.log())
        if (line.rfind("pid ", 0) == 0) server = std::stoi(line.substr(4));
    ASSERT_GT(server, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Closing the terminal: the run ends as on Ctrl-C, and the server that ignores its closed
    // input is asked to end, so the dongle is free for the next start.
    ::kill(engine, SIGHUP);
    int status = 0;
    ASSERT_EQ(::waitpid(engine, &status, 0), engine);
    const std::string output = read_file(output_file);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << output;
    EXPECT_NE(output.find("\nPerformance: report=final "), std::string::npos) << output;
    EXPECT_TRUE(eventually([&] {
        std::ifstream in("/proc/" + std::to_string(server) + "/stat");
        std::string stat;
        return !std::getline(in, stat) || stat.find(") Z") != std::string::npos;
    }));
    ::kill(server, SIGKILL);  // should it have outlived the engine
}

// A live engine on the fake rtl_tcp, which streams a 30 s recording in real time and
// round, two FT8 periods of CQ K1ABC in it, the first starting on a 15 s boundary of UTC.
struct LiveEngine {
    std::unique_ptr<platform::Child> engine;
    std::string output;
    LiveEngine(const TempDir& dir, FakeRtlTcp& fake, Args argv) {
        platform::Child::Options options;
        options.merge_errors = true;
        EXPECT_EQ(platform::run_captured({bin("morlith-iq-synth"), "--out", (dir / "30s.iq").string(), "--iq-rate",
                                          std::to_string(rate), "--center", "14076000", "--start-utc",
                                          "20250101_120000", "--seconds", "30", "--seed", "3", "--signal",
                                          "mode=FT8,dial=14074000,audio=1200,snr=-6,text=CQ K1ABC FN42"},
                                         options, 120, nullptr, 1 << 20)
                      .exit_code,
                  0);
        const int port = fake.start(rate);
        argv.insert(argv.end(), {"--backend", "rtl-sdr", "--rtl-host", "127.0.0.1", "--rtl-port", std::to_string(port),
                                 "--sample-rate", std::to_string(rate)});
        options.input = true;
        engine = platform::Child::start(argv, options);
    }
    // Reads what the engine says until `done` holds or the time is up.
    bool until(const std::function<bool()>& done, std::chrono::seconds limit) {
        return eventually(
            [&] {
                char buffer[4096];
                int n = engine->read_some(buffer, sizeof buffer, 50);
                if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
                return done() || engine->exited();
            },
            limit) &&
               !engine->exited();
    }
    int stop() {
        engine->close_stdin();
        char buffer[4096];
        for (int n; (n = engine->read_some(buffer, sizeof buffer, 20000)) > 0;) output.append(buffer, n);
        return engine->wait();
    }
};

// The UTC start of the latest period a decode log has a line of (0 when none).
std::time_t latest_period(const std::string& log) {
    std::time_t latest = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::tm t{};
        if (std::sscanf(line.c_str(), "%2d%2d%2d_%2d%2d%2d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                        &t.tm_sec) != 6)
            continue;
        t.tm_year += 100;
        t.tm_mon -= 1;
        latest = std::max(latest, ::timegm(&t));
    }
    return latest;
}

std::string fake_settings(const TempDir& dir) {
    return "iq=" + (dir / "30s.iq").string() + "\nformat=s16\nloop=yes\npace=realtime\nalign=15";
}

// ALL.TXT deleted under a running engine (the owner cleaning up): the next period's lines
// are in a new ALL.TXT, not in the deleted file nobody can read.
TEST_F(RtlSdrRun, ADeletedAllTxtIsMadeAgainForTheNextPeriod) {
    FakeRtlTcp fake(dir, fake_settings(dir));
    const auto all_txt = dir / "live.txt";
    LiveEngine e(dir, fake, decoder(all_txt.string()));
    auto decoded = [&] { return read_file(all_txt).find("CQ K1ABC FN42") != std::string::npos; };
    ASSERT_TRUE(e.until(decoded, std::chrono::seconds(90))) << e.output;
    std::filesystem::remove(all_txt);
    EXPECT_TRUE(e.until(decoded, std::chrono::seconds(60))) << e.output;
    EXPECT_NE(e.output.find("ALL.TXT at " + all_txt.string() + " was gone; made it again\n"), std::string::npos)
        << e.output;
    EXPECT_EQ(e.stop(), 0) << e.output;
}

// An engine that is stopped (SIGSTOP, or not given the processor) for longer than the
// receiver's five-second silence rule is not a silent receiver: it goes on when it runs
// again and says what the pause cost.
TEST_F(RtlSdrRun, AnEnginePausedLongerThanTheSilenceRuleGoesOnAndSaysWhatItLost) {
    FakeRtlTcp fake(dir, fake_settings(dir));
    LiveEngine e(dir, fake, decoder((dir / "live.txt").string()));
    ASSERT_TRUE(e.until([&] { return e.output.find("Waiting for complete UTC intervals") != std::string::npos; },
                        std::chrono::seconds(60)))
        << e.output;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto pid = static_cast<pid_t>(e.engine->id());
    e.until([] { return false; }, std::chrono::seconds(0));
    const std::size_t before_pause = e.output.size();
    ::kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(8));
    ::kill(pid, SIGCONT);
    const std::regex said("Engine did not run for ([0-9.]+) s \\(stopped or not scheduled\\) while its receiver went "
                          "on: [0-9.]+ s of input lost \\([0-9]+ samples\\)(; decoder periods within "
                          "[0-9:]{8}-[0-9:]{8} UTC given up)?; decoding goes on\n");
    std::smatch m;
    ASSERT_TRUE(e.until([&] { return std::regex_search(e.output, m, said); }, std::chrono::seconds(60))) << e.output;
    EXPECT_GE(std::stod(m[1]), 7.0) << m[0];
    EXPECT_EQ(e.output.find("Receiver stopped delivering samples"), std::string::npos) << e.output;
    // While it catches up, and after, nothing says that nothing was lost: it has caught up
    // once it decodes a period that began after it said what the pause cost.
    const std::time_t noted = std::time(nullptr);
    const auto all_txt = dir / "live.txt";
    ASSERT_TRUE(e.until([&] { return latest_period(read_file(all_txt)) > noted; }, std::chrono::seconds(120)))
        << e.output;
    EXPECT_EQ(e.output.find("nothing is lost", before_pause), std::string::npos) << e.output;
    EXPECT_EQ(e.stop(), 0) << e.output;
}

TEST_F(RtlSdrRun, DisconnectMidPairEndsTheRunWithItsError) {
    write_file(dir / "iq.u8", std::string(2 * rate, '\x80'));
    FakeRtlTcp fake(dir, "iq=" + (dir / "iq.u8").string() + "\nstream_after=10\ndisconnect_after=" +
                             std::to_string(2 * rate - 1));
    const int port = fake.start(rate);
    Args live = decoder((dir / "live.txt").string());
    live.insert(live.end(), {"--backend", "rtl-sdr", "--rtl-host", "127.0.0.1", "--rtl-port", std::to_string(port),
                             "--sample-rate", std::to_string(rate)});
    auto r = run(live, 60);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.output.ends_with("Error: rtl_tcp disconnected with an incomplete IQ pair\n")) << r.output;
}

}  // namespace
