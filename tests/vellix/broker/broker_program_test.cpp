// The broker program: its command line, one broker per user, the link's introduction and
// the loss of the service, and its own engines as a stand-in engine records them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <filesystem>
#include <sstream>

#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "vellix/broker/broker_run.hpp"

namespace {

using namespace testing_support;
using namespace broker_test;
namespace bj = boost::json;

// Child output and error text arrive as one string, so the cases below can compare whole messages
// whichever stream the broker wrote them to.
platform::CapturedRun run(const std::vector<std::string>& argv) {
    platform::Child::Options options;
    options.merge_errors = true;
    return platform::run_captured(argv, options, 60, nullptr, 1 << 20);
}

// Arguments are taken from left to right and the first one that decides the outcome ends the run:
// --version before --bogus still prints the version and exits 0. A usage error exits 2. Option
// names are case-sensitive, and a missing value is reported without the usage line.
TEST(BrokerCommandLine, VersionUsageAndMissingValues) {
    const std::string version = platform::version;
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int code;
    };
    const Case cases[] = {
        {{"--version"}, "Vellix broker " + version + "\n", 0},
        {{"--engine", "x", "--version", "--bogus"}, "Vellix broker " + version + "\n", 0},
        {{"--bogus"}, "Unknown option: --bogus\nusage: vellix-broker [--engine PATH] [--link SOCKET]\n", 2},
        {{"--link", "/x", "--engine"}, "--engine needs a value\n", 2},
        {{"--link"}, "--link needs a value\n", 2},
        {{"--Link", "x"}, "Unknown option: --Link\nusage: vellix-broker [--engine PATH] [--link SOCKET]\n", 2},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{bin("vellix-broker")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = run(argv);
        EXPECT_EQ(r.output, c.output) << c.args[0];
        EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    }
}

// Members are built in this order on purpose: stand_in needs engine_log, and the log variable and
// the service's socket are in place before a test body starts a broker. The PrivateFolders base is
// built before all of them, so dir can be used in the initialisers.
struct Broker : ::testing::Test, PrivateFolders {
    std::string engine_log = (dir / "engine.log").string();
    ScopedEnv stand_in{"VELLIX_STAND_IN_LOG", engine_log};
    ServiceSide service{(dir / "broker.sock").string()};
    std::string control = (platform::web_sdr_user_folder() / "control").string();

    // Rebuilds each engine's command line from the log. A "start" line opens a new entry and the
    // lines after it are its arguments, one per line, while "ask " lines are requests and are
    // skipped. So "start", "/x/engine", "--config", "ask ADD ..." gives one entry with two
    // strings. Lines before the first "start" are dropped, since back() needs an entry.
    std::vector<std::vector<std::string>> engine_starts() {
        std::vector<std::vector<std::string>> starts;
        std::istringstream in(read_file(engine_log));
        for (std::string line; std::getline(in, line);) {
            // An argument that was itself "start" would open a new entry, and one beginning with
            // "ask " would be lost, so neither can be tested through this log.
            if (line == "start") starts.emplace_back();
            else if (line.rfind("ask ", 0) != 0 && !starts.empty()) starts.back().push_back(line);
        }
        return starts;
    }
    // The id of listener l's channel once the engine was asked to add it; empty if it never was.
    std::string added_channel(int l) {
        // Stays empty when the wait runs out; callers assert on that before using the id.
        std::string id;
        eventually([&] {
            std::smatch m;
            // The text needs a name of its own: the matches in m point into it, and regex_search
            // refuses a temporary string. The id is copied out before log goes away.
            const std::string log = read_file(engine_log);
            if (!std::regex_search(log, m, std::regex("\nask ADD id=(qv" + std::to_string(l) + "-[0-9a-z]+),")))
                return false;
            id = m[1];
            return true;
        });
        return id;
    }
    // Looks once, without waiting, for a whole line. The newline at both ends keeps "REMOVE qv1-a"
    // from matching "REMOVE qv1-ab" or a line still being written. Wrap it in eventually() where
    // the request may yet be on its way.
    bool engine_asked(const std::string& request) {
        return read_file(engine_log).find("\nask " + request + "\n") != std::string::npos;
    }
};

TEST_F(Broker, SecondBrokerOfTheUserLeavesTheFirstRunning) {
    BrokerProcess first({"--link", service.path()});
    // The first broker has to be up before the second starts, otherwise either of them could be
    // the one that is turned away.
    ASSERT_TRUE(first.says(std::string("Vellix broker ") + platform::version));
    auto second = run({bin("vellix-broker"), "--link", service.path()});
    EXPECT_EQ(second.output, std::string("Vellix broker ") + platform::version + ": another broker of this user is running\n");
    // Finding another broker at work is a normal end, not an error, hence 0.
    EXPECT_EQ(second.exit_code, 0);
    first.stop();
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_TRUE(first.said("stopping")) << first.output();
}

TEST_F(Broker, OwnEnginesGetTheirCommandLinesAndStopWhenTheServiceIsGone) {
    BrokerProcess broker({"--link", service.path(), "--engine", bin("vellix-engine-stand-in")});
    auto link = service.accept();
    ASSERT_TRUE(link);
    // Once a station report is in, the list of texts cannot be empty, so taking its first element
    // below is valid. The hello must be the very first text on the link.
    ASSERT_TRUE(eventually([&] { return !link->texts("station").empty(); }));
    EXPECT_EQ(bj::serialize(link->texts()[0]), std::string(R"({"t":"hello","version":")") + platform::version + "\"}");
    ASSERT_TRUE(broker.says("connected to the Vellix service"));

    // The order of the receivers matters: the first gets rx0.sock and receiver-0.log, the second
    // rx1.sock and receiver-1.log.
    link->send({{"t", "config"},
                {"receivers", bj::array{bj::object{{"backend", "rx888"}, {"serial", "R1"}, {"lo", 0}, {"hi", 30e6}},
                                        bj::object{{"backend", "sdrplay"},
                                                   {"serial", "S1"},
                                                   {"lo", 7000000},
                                                   {"hi", 7300000},
                                                   {"model", "RSP1A"}}}},
                {"attach", false}});
    ASSERT_TRUE(eventually([&] { return engine_starts().size() == 2; }));
    const std::string engine = bin("vellix-engine-stand-in");
    auto starts = engine_starts();
    // The two engines may log their starts in either order. Element 8 is the value after
    // --audio-control, so sorting by it puts rx0.sock before rx1.sock. A change to the arguments
    // ahead of it moves this index.
    std::sort(starts.begin(), starts.end(), [](auto& a, auto& b) { return a[8] < b[8]; });
    EXPECT_EQ(starts[0], (std::vector<std::string>{engine, "--config", "/dev/null", "--mode", "receivers", "--backend",
                                                   "rx888", "--audio-control", control + "/rx0.sock", "--all-txt",
                                                   "/dev/null", "--no-daemon", "--rx888-coverage", "all"}));
    // The centre is the middle of the configured range: (7000000 + 7300000) / 2 = 7150000. Unlike
    // the rx888 engine, this one is also given its serial.
    EXPECT_EQ(starts[1], (std::vector<std::string>{engine, "--config", "/dev/null", "--mode", "receivers", "--backend",
                                                   "sdrplay", "--audio-control", control + "/rx1.sock", "--all-txt",
                                                   "/dev/null", "--no-daemon", "--center-frequency", "7150000",
                                                   "--sample-rate", "2000000", "--serial", "S1"}));
    // Discovery finds both; the station report names the model of the SDRplay engine.
    ASSERT_TRUE(eventually([&] {
        // back() has an element here because a first station report was already waited for above.
        auto reports = link->texts("station");
        return reports.back().at("receivers").as_array().size() == 2;
    }));
    auto report = link->texts("station").back();
    EXPECT_EQ(report.at("receivers").as_array()[1].at("device").as_string(), "RSP1A");
    EXPECT_EQ(report.at("receivers").as_array()[0].at("attached").as_bool(), false);
    // The comparison is on serialized text, so the order of the keys counts as well as their
    // values.
    EXPECT_EQ(bj::serialize(report.at("started")),
              "[{\"serial\":\"R1\",\"running\":true,\"log\":\"" + (platform::web_sdr_user_folder() / "receiver-0.log").string() +
                  "\"},{\"serial\":\"S1\",\"running\":true,\"log\":\"" +
                  (platform::web_sdr_user_folder() / "receiver-1.log").string() + "\"}]");

    // A CW listener at 7.030 MHz with 500 Hz: an upper-sideband channel 700 Hz below.
    link->send({{"t", "join"}, {"l", 1}});
    link->send({{"t", "tune"}, {"f", 7030000.0}, {"mode", "CW"}, {"bw", 500.0}, {"low", 0.0}, {"l", 1}});
    link->send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}, {"l", 1}});
    // Its channel's name holds this broker's mark after the number, as does its socket's.
    const std::string id = added_channel(1);
    ASSERT_FALSE(id.empty()) << read_file(engine_log);
    const std::string audio = (platform::web_sdr_user_folder() / "audio" / (id + ".sock")).string();
    // The numbers follow from the 700 Hz offset: 7030000 - 700 = 7029300 for the frequency, and
    // the 500 Hz passband lies around 700 Hz, from 700 - 250 = 450 (low-cut) to 700 + 250 = 950
    // (bandwidth).
    EXPECT_TRUE(engine_asked("ADD id=" + id + ",frequency=7029300,modulation=USB,bandwidth=950,audio-rate=12000,"
                             "audio-gain=10,enabled=true,low-cut=450,socket=" + audio))
        << read_file(engine_log);
    // A tune and a listen taken together may be answered with one state: the last one counts.
    ASSERT_TRUE(eventually([&] {
        auto states = link->texts("state");
        return !states.empty() && states.back().contains("listening") && states.back().at("listening") == true;
    }));
    // Boost.JSON writes doubles with an exponent, so 7030000.0 appears as 7.03E6 and 0.0 as 0E0,
    // while the integers rate and l stay plain.
    EXPECT_EQ(bj::serialize(link->texts("state").back()),
              R"({"t":"state","f":7.03E6,"mode":"CW","bw":5E2,"low":0E0,"listening":true,"rate":12000,"l":1})");
    // Retuning within the receiver keeps the channel.
    link->send({{"t", "tune"}, {"f", 7031000.0}, {"mode", "CW"}, {"bw", 2400.0}, {"l", 1}});
    // SET with the same id and socket, not REMOVE and a new ADD, is what shows that the channel
    // was kept. The frequency is again 700 Hz below: 7031000 - 700 = 7030300. With 2400 Hz the
    // expected request has no low-cut field, and its bandwidth is 1700.
    ASSERT_TRUE(eventually([&] {
        return engine_asked("SET id=" + id + ",frequency=7030300,modulation=USB,bandwidth=1700,audio-rate=12000,"
                            "audio-gain=10,enabled=true,socket=" + audio);
    })) << read_file(engine_log);

    // The service goes away for good: listeners end, then the engines stop after 3 s.
    link.reset();
    // Dropping the link alone would leave a socket the broker could connect to again; closing the
    // service as well makes the loss last.
    service.close();
    ASSERT_TRUE(broker.says("the Vellix service went away"));
    ASSERT_TRUE(eventually([&] { return engine_asked("REMOVE " + id); }));
    // Checked right after the channel's removal, while the engines should still be in their 3 s of
    // grace. The next line then waits for the message, so the two together test the delay.
    EXPECT_FALSE(broker.said("the Vellix service is stopped: the receivers it shared are stopped too"));
    ASSERT_TRUE(broker.says("the Vellix service is stopped: the receivers it shared are stopped too"));
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(control + "/rx0.sock"); }));
    broker.stop();
    EXPECT_EQ(broker.exit_code(), 0);
}

// A TERM while a listener listens on one of its engines: the listener's channel goes from
// the engine, the engine stops, every thread ends and the broker exits at once.
// Once the station has another owner, the service's socket folder is theirs: the previous
// owner's broker, which may no longer open the socket, ends instead of knocking for ever.
TEST_F(Broker, EndsWhenTheServicesSocketIsNoLongerOpenToItsAccount) {
    // Changing owners and starting a process under another account both need root.
    if (::geteuid() != 0) GTEST_SKIP() << "runs the broker as another account";
    namespace fs = std::filesystem;
    const uid_t other = 1500;
    // These must exist before the walk below, which hands over only what is already there. The
    // walk does not visit the top folder itself, so that one is changed separately.
    for (const char* folder : {"local", "roaming", "program"}) fs::create_directories(dir / folder);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        ASSERT_EQ(::chown(entry.path().c_str(), other, other), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), other, other), 0);
    const fs::path run = dir / "run";  // the service's, open to its owner's group only
    // Created after the change of owner, so it stays with the account running the test. The mode
    // is set explicitly because the umask could otherwise alter it.
    fs::create_directories(run);
    ASSERT_EQ(::chmod(run.c_str(), 0750), 0);
    ServiceSide theirs{(run / "broker.sock").string()};
    platform::Child::Options options;
    options.merge_errors = true;
    // --clear-groups matters: a supplementary group kept from root could still let the child
    // through the folder's 0750 mode. Nothing here stops the broker, so the run has to end by
    // itself.
    auto r = platform::run_captured({"setpriv", "--reuid=" + std::to_string(other), "--regid=" + std::to_string(other),
                                     "--clear-groups", bin("vellix-broker"), "--link", (run / "broker.sock").string()},
                                    options, 60, nullptr, 1 << 20);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("the Vellix service's socket " + (run / "broker.sock").string() +
                            " is not open to this account (the station has another owner): this broker stops\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("stopping\n"), std::string::npos) << r.output;
}

// Covers an orderly stop with the service still connected: the broker must take its listener's
// channel off the engine and end the engine before the test's limit.
TEST_F(Broker, StopsPromptlyWithAListenerOnItsEngine) {
    BrokerProcess broker({"--link", service.path(), "--engine", bin("vellix-engine-stand-in")});
    auto link = service.accept();
    ASSERT_TRUE(link);
    link->send({{"t", "config"},
                {"receivers", bj::array{bj::object{{"backend", "rx888"}, {"serial", "R1"}, {"lo", 0}, {"hi", 30e6}}}},
                {"attach", false}});
    // The listener joins only after the station reports the receiver, so that there is an engine
    // to carry its channel. The list may still be empty on early looks, hence the check before
    // back().
    ASSERT_TRUE(eventually([&] {
        auto reports = link->texts("station");
        return !reports.empty() && reports.back().at("receivers").as_array().size() == 1;
    }));
    link->send({{"t", "join"}, {"l", 1}});
    link->send({{"t", "tune"}, {"f", 7030000.0}, {"mode", "USB"}, {"bw", 2400.0}, {"l", 1}});
    link->send({{"t", "listen"}, {"on", true}, {"codec", "pcm"}, {"l", 1}});
    const std::string id = added_channel(1);
    ASSERT_FALSE(id.empty()) << read_file(engine_log);
    link->send({{"t", "devices"}, {"q", 1}});  // a question at work meanwhile is waited for too
    ASSERT_TRUE(broker.stop_within(std::chrono::seconds(15))) << broker.output();
    EXPECT_EQ(broker.exit_code(), 0);
    EXPECT_TRUE(broker.said("stopping")) << broker.output();
    // No waiting is needed: the broker has already exited, so a request it made must be in the log
    // by now.
    EXPECT_TRUE(engine_asked("REMOVE " + id)) << read_file(engine_log);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(control + "/rx0.sock"); }));
}

TEST_F(Broker, LegacySettingsAreOfferedUntilTheServiceTookThem) {
    // Where the settings program keeps its own state: the same folder.
    const std::filesystem::path legacy = platform::web_sdr_config_folder() / "vellix.json";
    // The old settings have to be in place before the broker starts, as the offer is expected
    // ahead of its first station report.
    std::filesystem::create_directories(legacy.parent_path());
    write_file(legacy, R"({"listeners":{"max":3}})");
    BrokerProcess broker({"--link", service.path(), "--engine", bin("vellix-engine-stand-in")});
    auto link = service.accept();
    ASSERT_TRUE(link);
    ASSERT_TRUE(eventually([&] { return !link->texts("station").empty(); }));
    auto texts = link->texts();
    // At least hello, import and station. The import comes second and carries the file's content
    // unchanged under "settings".
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(bj::serialize(texts[1]), R"({"t":"import","settings":{"listeners":{"max":3}}})");
    link->send({{"t", "imported"}});
    ASSERT_TRUE(broker.says("settings moved to the Vellix service"));
    // After the service's "imported" the file is kept under a new name, not deleted, and nothing
    // is left under the old one.
    EXPECT_TRUE(std::filesystem::exists(legacy.string() + ".migrated"));
    EXPECT_FALSE(std::filesystem::exists(legacy));
}

}  // namespace
