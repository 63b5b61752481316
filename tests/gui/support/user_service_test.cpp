// The receivers as services of the user's account: the units written and checked by the
// service manager, the refusals that change nothing, systemctl through a recorder, and the
// runner the units start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gui/planner/units.hpp"
#include "gui/support/user_service.hpp"
#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

struct Service : ::testing::Test {
    TempDir dir;
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    ScopedEnv roaming{"APPDATA", std::nullopt};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv systemctl{"MORLITH_SYSTEMCTL", (dir / "systemctl").string()};
    ScopedEnv record{"RECORD", (dir / "calls").string()};
    fs::path units = dir / "config" / "systemd" / "user";
    // Must stay below the variables: initialisers run in declaration order, and the path has to be
    // worked out with the temporary XDG_CONFIG_HOME in place.
    std::string settings = launcher::config_path("session.conf");

    void SetUp() override {
        // Appends the arguments of each call as one line, so the file shows both the calls and
        // their order. The script ends with success, so enable and disable run to their end.
        write_file(dir / "systemctl", "#!/bin/sh\necho \"$@\" >> \"$RECORD\"\n");
        fs::permissions(dir / "systemctl", fs::perms::owner_all);
        fs::create_directories(dir / "work");
    }

    // Holds two receivers with only DX1 enabled, so tests can tell what is done for the ticked
    // receiver from what is kept for both.
    launcher::SessionProfile session(const std::string& mode = "decoder") {
        launcher::SessionProfile s;
        s.values = {{"mode", mode},       {"bands", "20"},        {"modes", "FT8"},
                    {"all-txt", (dir / "logs" / "ALL.TXT").string()}, {"work-dir", (dir / "work").string()},
                    {"workers", "1"},     {"pskreporter", "false"}, {"api-library", MORLITH_FAKE_SDRPLAY}};
        if (mode == "audio") s.values = launcher::for_mode(s.values, false), s.values["frequency"] = "14074000";
        for (const char* serial : {"DX1", "DX2"}) {
            launcher::ReceiverProfile r;
            r.serial = serial;
            r.model = "RSPdx";
            r.enabled = std::string(serial) == "DX1";
            r.values = {{"backend", "sdrplay"}, {"api-library", MORLITH_FAKE_SDRPLAY}};
            s.receivers.push_back(r);
        }
        return s;
    }
};

TEST_F(Service, InstalledUnitsComeFromTheTarget) {
    EXPECT_EQ(user_service::installed_units(units), std::vector<std::string>{"morlith-receivers.target"});
    fs::create_directories(units);
    // The part after morlith-receiver- is the serial's bytes in hex: DX1 gives 44 58 31. Names are
    // gathered from both Wants lines, and a space after the equals sign does no harm.
    // other.service lacks the prefix, a lone 4 is half a byte, and the last line is a comment, so
    // these three are left out.
    write_file(units / "morlith-receivers.target",
               "[Unit]\nWants=morlith-receiver-445831.service other.service morlith-receiver-4.service\n"
               "Wants= morlith-receiver-4458.service\n# Wants=morlith-receiver-4459.service\n");
    EXPECT_EQ(user_service::installed_units(units),
              (std::vector<std::string>{"morlith-receivers.target", "morlith-receiver-445831.service",
                                        "morlith-receiver-4458.service"}));
}

TEST_F(Service, EnableWritesTheUnitsAndDrivesTheTarget) {
    fs::create_directories(units);
    // Stands for an earlier setup with another receiver. Its unit is removed because this target
    // names it, while unrelated.service, which the target does not name, has to survive.
    write_file(units / "morlith-receivers.target", "Wants=morlith-receiver-4f4c44.service\n");
    write_file(units / "morlith-receiver-4f4c44.service", "old receiver\n");
    write_file(units / "unrelated.service", "kept\n");
    auto plan = user_service::enable(session(), settings, 1000, units);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].serial, "DX1");
    EXPECT_FALSE(fs::exists(units / "morlith-receiver-4f4c44.service"));
    EXPECT_EQ(read_file(units / "unrelated.service"), "kept\n");
    EXPECT_EQ(read_file(units / "morlith-receiver-445831.service"), launcher::user_receiver_unit(1000, settings, "DX1"));
    EXPECT_EQ(read_file(units / "morlith-receivers.target"), launcher::user_receiver_target({"DX1"}));
    // The saved settings keep the unticked DX2 too, though the plan and the target hold only DX1.
    EXPECT_EQ(launcher::load_session(settings).receivers.size(), 2u);
    EXPECT_TRUE(fs::is_directory(dir / "logs"));
    // The order matters: the manager must reload before it can enable units just written, and
    // restart rather than start makes a target that is already running take up the new ones.
    EXPECT_EQ(read_file(dir / "calls"),
              "--user daemon-reload\n--user enable morlith-receivers.target\n--user restart morlith-receivers.target\n");
    EXPECT_EQ(user_service::installed_units(units),
              (std::vector<std::string>{"morlith-receivers.target", "morlith-receiver-445831.service"}));

    user_service::disable(units);
    EXPECT_FALSE(fs::exists(units / "morlith-receivers.target"));
    EXPECT_FALSE(fs::exists(units / "morlith-receiver-445831.service"));
    EXPECT_TRUE(fs::exists(units / "unrelated.service"));
    // Only the end is compared, since the file still holds the three calls made by enable.
    EXPECT_TRUE(read_file(dir / "calls").ends_with("--user disable --now morlith-receivers.target\n--user daemon-reload\n"));
}

TEST_F(Service, RefusalsChangeNothing) {
    auto nothing_ticked = session();
    nothing_ticked.receivers[0].enabled = false;
    struct Case {
        std::string name;
        launcher::SessionProfile session;
        std::uint32_t uid;
        std::string error;
    } cases[] = {
        {"the administrator account", session(), 0, "The receiver unit needs an absolute settings path and a normal user"},
        {"audio mode", session("audio"), 1000,
         "Receivers run unattended in External Decoder mode (with audio receivers or not); Virtual audio needs your "
         "desktop session."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { user_service::enable(c.session, settings, c.uid, units); }), c.error) << c.name;
        // A refusal has to come before the first write: no unit folder, no settings file and no
        // systemctl call. The cases share one folder, so anything left by the first would also
        // fail the second.
        EXPECT_FALSE(fs::exists(units)) << c.name;
        EXPECT_FALSE(fs::exists(settings)) << c.name;
        EXPECT_FALSE(fs::exists(dir / "calls")) << c.name;
    }
    EXPECT_NE(error_of([&] { user_service::enable(nothing_ticked, settings, 1000, units); }), "");
    EXPECT_FALSE(fs::exists(units));
}

TEST_F(Service, SystemctlFailuresCarryItsMessage) {
    write_file(dir / "systemctl", "#!/bin/sh\necho 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
    EXPECT_EQ(error_of([&] { user_service::systemctl({"daemon-reload"}); }),
              "systemctl --user daemon-reload: Failed to connect to bus: No medium found");
}

// The service manager's own check of the written units, which name this copy's real
// runner (the build folder is laid out as an installed prefix).
TEST_F(Service, TheServiceManagerAcceptsTheWrittenUnits) {
    user_service::enable(session(), settings, 1000, units);
    // The colon after ExecStart= tells systemd not to substitute environment variables, so a
    // dollar sign in a path stays as written.
    EXPECT_NE(read_file(units / "morlith-receiver-445831.service")
                  .find("ExecStart=:" + platform::installed::receiver_helper().string() + " --run-receiver 1000 "),
              std::string::npos);
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    std::string script = "cd '" + units.string() + "' && XDG_RUNTIME_DIR='" + (dir / "run").string() +
                         "' systemd-analyze verify --user morlith-receivers.target morlith-receiver-445831.service";
    platform::Child::Options options;
    // Warnings go to the error stream, and with it merged the empty output expected below rules
    // them out even when the exit code is 0.
    options.merge_errors = true;
    auto run = platform::run_captured({"sh", "-c", script}, options, 60, nullptr, 1 << 20);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_EQ(run.output, "");
}

TEST_F(Service, TheRunnerWritesTheReceiversProfileAndBecomesTheEngine) {
    auto s = session();
    launcher::save_session(settings, s);
    fs::create_directories(dir / "program");
    // The runner is copied next to a script named morlith, which it then starts as the engine; run
    // from its usual place it would not meet this script.
    fs::copy_file(libexec("morlith-service"), dir / "program" / "morlith-service");
    // Records its process number and arguments, then copies its second argument, the path after
    // --config, so the profile can be read later. Exit code 3 is unlike plain success or a common
    // failure, so it can be traced to this script.
    write_file(dir / "program" / "morlith",
               "#!/bin/sh\necho \"$$ $@\" > \"$RECORD\"\ncp \"$2\" \"$RECORD.profile\"\nexit 3\n");
    fs::permissions(dir / "program" / "morlith", fs::perms::owner_all);
    std::string uid = std::to_string(::getuid());
    platform::Child::Options options;
    options.merge_errors = true;
    auto run = platform::run_captured({(dir / "program" / "morlith-service").string(), "--run-receiver", uid, settings, "DX1"},
                                      options, 60, nullptr, 1 << 20);
    EXPECT_EQ(run.exit_code, 3) << run.output;  // the engine's own exit: the runner became it
    std::string profile = launcher::state_path("service-morlith-receiver-445831.service.conf");
    std::string calls = read_file(dir / "calls");
    EXPECT_NE(calls.find(" --config " + profile + " --no-daemon\n"), std::string::npos) << calls;
    struct stat st{};
    ASSERT_EQ(::stat(profile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string written = read_file(dir / "calls.profile");
    EXPECT_NE(written.find("backend = 'sdrplay'"), std::string::npos) << written;

    // Adding a digit to the uid, such as 1000 to 10001, always names another account. For the
    // missing settings file the error is left empty here, and only the program's prefix is checked
    // because the rest is not fixed by this test.
    struct Case {
        std::vector<std::string> arguments;
        std::string error;
    } cases[] = {
        {{"--run-receiver", uid, settings, "DX9"}, "morlith-service: The settings in " + settings + " do not run the receiver DX9\n"},
        {{"--run-receiver", uid + "1", settings, "DX1"},
         "morlith-service: The receiver service runs for account " + uid + "1, not for this one (" + uid + ")\n"},
        {{"--run-receiver", uid, (dir / "missing.conf").string(), "DX1"}, ""},
        {{"--run-receiver", uid}, "Usage: morlith-service --run-receiver UID PROFILE SERIAL\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{(dir / "program" / "morlith-service").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        auto r = platform::run_captured(argv, options, 60, nullptr, 1 << 20);
        EXPECT_NE(r.exit_code, 0) << r.output;
        if (!c.error.empty()) EXPECT_EQ(r.output, c.error);
        else EXPECT_TRUE(r.output.starts_with("morlith-service: ")) << r.output;
    }
}

}  // namespace
