// Boot-service unit texts: names, the way back to a serial, quoting, refusals, and the
// service manager's own check of the texts.
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "gui/planner/units.hpp"
#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

// Pins the unit names and texts that the launcher functions build for receivers run as services,
// both system-wide under a numeric user and in a user's own service manager. The early tests
// compare returned strings and refusal messages without starting anything. The last one writes a
// full set of units to a temporary folder and has systemd-analyze read them together, then repeats
// the run with one unit spoiled. Serials travel inside unit names as lowercase hex, two digits a
// character, so RX-1 becomes 52582d31 and decodes back.
TEST(Units, NamesAndTheWayBack) {
    EXPECT_EQ(launcher::receiver_unit_name(1000, "RX-1"), "morlith-1000-52582d31.service");
    EXPECT_EQ(launcher::receiver_serial_from_unit(1000, "morlith-1000-52582d31.service"), "RX-1");
    EXPECT_EQ(launcher::user_receiver_unit_name("RX-1"), "morlith-receiver-52582d31.service");
    EXPECT_EQ(launcher::receiver_serial_from_user_unit("morlith-receiver-52582d31.service"), "RX-1");
    // The cases fail at different stages: an empty identity or another user's number spoils the
    // name, an odd digit count, a space or an uppercase digit spoils the hex, and 2e decodes
    // cleanly to a dot, which a serial may not hold.
    struct Case {
        const char* name;
        const char* error;
    } system_cases[] = {
        {"morlith-1000-.service", "Invalid receiver service name"},
        {"morlith-1001-52582d31.service", "Invalid receiver service name"},
        {"morlith-1000-52582d3.service", "Invalid receiver service identity"},
        {"morlith-1000-5258 d31.service", "Invalid receiver service identity"},
        {"morlith-1000-52582D31.service", "Invalid receiver service identity"},
        {"morlith-1000-2e.service", "Invalid receiver serial"},
    };
    for (const auto& c : system_cases)
        EXPECT_EQ(error_of([&] { launcher::receiver_serial_from_unit(1000, c.name); }), c.error) << c.name;
    Case user_cases[] = {
        {"morlith-receivers.target", "Not a receiver unit name"},
        {"morlith-receiver-5.service", "Invalid receiver unit name"},
        {"morlith-receiver-2e.service", "Invalid receiver serial"},
    };
    for (const auto& c : user_cases)
        EXPECT_EQ(error_of([&] { launcher::receiver_serial_from_user_unit(c.name); }), c.error) << c.name;
}

TEST(Units, ArgumentsAreQuotedAndControlCharactersRefused) {
    // The percent sign is doubled because systemd expands % specifiers in unit files; the quote
    // and the backslash each gain a backslash, and the space is protected by the surrounding
    // quotes.
    EXPECT_EQ(launcher::unit_argument("/home/a b/50%\"x\\"), "\"/home/a b/50%%\\\"x\\\\\"");
    EXPECT_EQ(launcher::unit_argument(""), "\"\"");
    // Bytes above 0x7F are negative where char is signed, so a plain less-than-space test for
    // control characters would wrongly refuse this accented letter.
    EXPECT_EQ(launcher::unit_argument("/home/\xC3\xA9"), "\"/home/\xC3\xA9\"");
    EXPECT_EQ(error_of([] { launcher::unit_argument("a\tb"); }), "Service paths cannot contain control characters");
    EXPECT_EQ(error_of([] { launcher::unit_argument("a\nb"); }), "Service paths cannot contain line breaks");
}

TEST(Units, RefusalsComeFirst) {
    // Some calls break two rules at once, which fixes the order of the checks: relative paths with
    // user 0 report the user, and seventeen equal serials report the group, not the duplicate. The
    // repeated A is not adjacent, so comparing neighbours would miss it.
    struct Case {
        std::function<void()> call;
        const char* error;
    } cases[] = {
        {[] { launcher::service_unit(0, 1000, "rel", "rel"); }, "The receiver service must run as a normal user"},
        {[] { launcher::service_unit(1000, 0, "/h", "/s"); }, "The receiver service must run as a normal user"},
        {[] { launcher::service_unit(1000, 1000, "/h", "s.conf"); }, "Service paths must be absolute"},
        {[] { launcher::receiver_service_unit(1000, 1000, "/h", "/s", "a.b"); }, "Invalid receiver serial"},
        {[] { launcher::user_receiver_unit(0, "/s", "RX-1"); },
         "The receiver unit needs an absolute settings path and a normal user"},
        {[] { launcher::receiver_target_unit(0, {"A"}); }, "Invalid receiver service group"},
        {[] { launcher::user_receiver_target({}); }, "Invalid receiver service group"},
        {[] { launcher::user_receiver_target(std::vector<std::string>(17, "A")); }, "Invalid receiver service group"},
        {[] { launcher::user_receiver_target({"A", "B", "A"}); }, "Duplicate service receiver"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.error);
}

TEST(Units, ReceiverUnitShape) {
    std::string text = launcher::receiver_service_unit(1000, 1000, "/home/u", "/home/u/s.conf", "RX-1");
    EXPECT_EQ(text.rfind("# Owner UID=1000\n[Unit]\n", 0), 0u);
    EXPECT_NE(text.find("PartOf=morlith-1000.target\nAfter=network.target\n"), std::string::npos);
    // The colon after ExecStart= tells systemd not to substitute environment variables, so a
    // dollar sign in a path stays literal.
    EXPECT_NE(text.find("ExecStart=:" + platform::installed::receiver_helper().string() +
                        " --run-receiver 1000 \"/home/u/s.conf\" \"RX-1\"\n"),
              std::string::npos)
        << text;
    // The expected ending is exactly 30 characters long, newline included, so this also proves
    // that nothing follows it.
    EXPECT_EQ(text.substr(text.size() - 30), "SyslogIdentifier=morlith-1000\n");
    // Without an [Install] section, systemctl enable has nothing to link for this unit.
    EXPECT_EQ(text.find("[Install]"), std::string::npos);
    // What a receiver run as a service writes, its decoders' files too, is the owner's alone.
    for (const std::string& unit : {text, launcher::user_receiver_unit(1000, "/home/u/s.conf", "RX-1")})
        EXPECT_NE(unit.find("\nUMask=0077\n"), std::string::npos) << unit;
}

// The service manager's own check of the texts as written, naming this copy's real
// programs (the build folder is laid out as an installed prefix).
TEST(Units, TheServiceManagerAcceptsTheTexts) {
    TempDir dir;
    fs::create_directories(dir / "units");
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    // A space, a percent sign and quotes in the path put the escaping through systemd's real
    // parser.
    const std::string settings = "/home/station/50% \"odd\"/receivers.conf";
    const std::vector<std::string> serials{"RX-1", "B_2"};
    std::vector<std::string> files;
    auto put = [&](const std::string& name, const std::string& text) {
        write_file(dir / "units" / name, text);
        files.push_back(name);
    };
    for (const auto& s : serials) {
        put(launcher::receiver_unit_name(1000, s), launcher::receiver_service_unit(1000, 1000, "/home/station", settings, s));
        put(launcher::user_receiver_unit_name(s), launcher::user_receiver_unit(1000, settings, s));
    }
    put(launcher::unit_name(1000), launcher::service_unit(1000, 1000, "/home/station", settings));
    put(launcher::receiver_target_name(1000), launcher::receiver_target_unit(1000, serials));
    put(launcher::user_receiver_target_name(), launcher::user_receiver_target(serials));
    ASSERT_EQ(files[0], "morlith-1000-52582d31.service");
    // The verifier also looks for the programs a unit starts, so a missing one would look like a
    // fault in the texts.
    ASSERT_TRUE(fs::exists(platform::installed::receiver_helper()));
    ASSERT_TRUE(fs::exists(platform::installed::program("morlith")));

    // Changing folder first lets the bare file names resolve.
    std::string script = "cd '" + (dir / "units").string() + "' && XDG_RUNTIME_DIR='" + (dir / "run").string() +
                         "' systemd-analyze verify --user";
    for (const auto& f : files) script += " " + f;
    auto run = platform::run_captured({"sh", "-c", script}, {}, 60, nullptr, 1 << 20);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    // The verifier can print warnings and still exit with 0, so silence is required as well.
    EXPECT_EQ(run.output, "");

    // The check is real: a unit naming a program that is not there fails.
    std::string broken = launcher::user_receiver_unit(1000, settings, "RX-1");
    // If the program name is no longer in the text, find returns npos and replace throws, so the
    // test cannot pass with an unspoiled unit.
    broken.replace(broken.find("morlith-service"), 15, "morlith-missing");
    // This overwrites a unit already listed in the script, which can therefore run again
    // unchanged.
    write_file(dir / "units" / "morlith-receiver-52582d31.service", broken);
    run = platform::run_captured({"sh", "-c", script}, {}, 60, nullptr, 1 << 20);
    EXPECT_NE(run.exit_code, 0);
}
