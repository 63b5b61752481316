// The engine program's control socket end to end: `morlith --audio-command` against a
// running engine (the engine entry with a stand-in radio streaming noise), one engine per
// socket path, and a killed engine's socket taken over by the next one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// `name` gives each engine its own ALL.TXT, so two engines in one folder share the socket path but
// not the decode file.
std::vector<std::string> engine_args(const TempDir& dir, const std::string& socket, const std::string& name) {
    return {bin("engine-radio-probe"), "--mode", "decoder", "--backend", "rtl-sdr", "--sample-rate", "250000",
            "--all-txt", (dir / (name + ".txt")).string(), "--frequencies", "FT8:14.074M", "--center-frequency",
            "14.076M", "--audio-control", socket};
}

// An engine running until the test ends it.
struct Engine {
    std::unique_ptr<platform::Child> child;
    std::thread drain;

    Engine(const TempDir& dir, const std::string& socket, const std::string& name) {
        platform::ChildOptions options;
        options.merge_errors = true;
        options.directory = dir.path();
        child = platform::Child::start(engine_args(dir, socket, name), options);
        // An undrained pipe fills up and blocks the engine's next write, so this thread reads for
        // as long as output comes. A result of zero or less ends it.
        drain = std::thread([this] {
            char buffer[4096];
            for (int n; (n = child->read_some(buffer, sizeof buffer, -1)) > 0;) output.append(buffer, n);
        });
    }
    ~Engine() {
        // The kill has to come before the join: the drain thread returns only when its read stops
        // delivering data, which a live engine may never let happen.
        child->kill();
        drain.join();
    }
    std::string output;
};

platform::CapturedRun command(const std::string& socket, const std::string& request) {
    platform::ChildOptions options;
    options.merge_errors = true;
    return platform::run_captured({bin("morlith"), "--audio-control", socket, "--audio-command", request}, options,
                                  30, nullptr, 1 << 20);
}

// Searching with rfind from position 0 makes this a prefix test. Each call starts a new morlith
// process, and a failed command just gives false, so it can be polled while the engine is still
// starting.
bool answers(const std::string& socket) {
    return command(socket, "STATUS").output.rfind("OK capture=", 0) == 0;
}

}  // namespace

TEST(EngineControl, AudioCommandSpeaksToARunningEngine) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    const std::string socket = (dir / "run" / "engine.sock").string();
    Engine engine(dir, socket, "first");
    ASSERT_TRUE(eventually([&] { return answers(socket); }, std::chrono::seconds(30)));

    auto status = command(socket, "STATUS");
    EXPECT_EQ(status.exit_code, 0);
    // The reported span is nine tenths of the sample rate: 0.9 x 250000 = 225000.
    EXPECT_EQ(status.output, "OK capture=14076000.000000,span=225000.000000,decoders=14074000,features=fm\n");
    auto radio = command(socket, "RADIO METER");
    EXPECT_EQ(radio.exit_code, 0);
    EXPECT_EQ(radio.output, "OK LEVELS state=unavailable,peak=0,rms=0,hold=0,max=na,samples=0,invalid=0,age=0\n"
                            "OK OVERLOAD state=unavailable,events=0\nOK IFGAIN state=unavailable,reduction=na\n");
    auto refused = command(socket, "RADIO SET agc=on");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.output, "ERROR This receiver backend does not support live hardware control\n");
    // The first request for a range is answered with WAIT and its own numbers, so the same request
    // is then repeated until a spectrum comes back.
    auto spectrum = command(socket, "SPECTRUM w 14000000 14100000 16");
    EXPECT_EQ(spectrum.output, "OK WAIT 14000000 14100000 16\n");
    EXPECT_TRUE(eventually([&] { return command(socket, "SPECTRUM w 14000000 14100000 16").output.rfind("OK SPECTRUM 1 ", 0) == 0; }));

    // One engine per path: a second one is refused and the first goes on.
    platform::ChildOptions options;
    options.merge_errors = true;
    auto second = platform::run_captured(engine_args(dir, socket, "second"), options, 30, nullptr, 1 << 20);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.output.find("Audio control socket is already owned by a receiver"), std::string::npos)
        << second.output;
    // Asking again after the refusal shows that the second engine neither removed nor replaced the
    // first one's socket.
    EXPECT_TRUE(answers(socket));
}

TEST(EngineControl, AKilledEnginesSocketIsTakenOver) {
    TempDir dir;
    ScopedEnv state{"LOCALAPPDATA", (dir / "local").string()};
    const std::string socket = (dir / "run" / "engine.sock").string();
    {
        Engine first(dir, socket, "first");
        ASSERT_TRUE(eventually([&] { return answers(socket); }, std::chrono::seconds(30)));
        ::kill(static_cast<pid_t>(first.child->id()), SIGKILL);
        // Waiting here makes sure the old owner is gone before the next engine tries the path.
        first.child->wait();
    }
    // SIGKILL leaves a process no chance to clean up, so the socket file must still be there;
    // without it the takeover below would prove nothing. symlink_status looks at the path itself
    // and follows no link.
    ASSERT_TRUE(fs::is_socket(fs::symlink_status(socket)));
    Engine next(dir, socket, "next");
    EXPECT_TRUE(eventually([&] { return answers(socket); }, std::chrono::seconds(30)));
}
