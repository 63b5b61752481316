// Launcher profile files: the exact text, the atomic owner-only write, reading back through
// the engine's own reader and program, and the per-user folders.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/core/config_file.hpp"
#include "gui/planner/plan.hpp"
#include "gui/planner/profile.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Writes small configuration files through the launcher and reads them back through
// configuration_values, the engine's reader, so a quoting rule known to one side only shows up as
// a difference. Expected results are literal text or whole maps. Other tests leave file content
// aside and check the folders, socket paths, key sets and defaults, some of which follow
// environment variables that ScopedEnv sets for the length of a scope. The last test builds
// sockets, a held lock and the number of an ended process, and counts what the cleanup takes away.
const char* const header =
    "# Morlith launcher profile. Paths are absolute.\n"
    "# Run with: morlith --config PROFILE.conf\n"
    "# GUI and systemd own their processes; CLI daemon mode is disabled here.\n"
    "\n";

// Uses lstat, so a symbolic link would report its own mode and not that of its target. The mask
// 07777 drops the file type and keeps the permission bits with setuid, setgid and sticky, so a
// stray special bit also fails the comparison.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// GoogleTest constructs a new fixture object for each test, so the PrivateFolders base that
// supplies dir is set up again every time.
class ProfileFile : public ::testing::Test, public PrivateFolders {};

}  // namespace

TEST_F(ProfileFile, EmptyMapIsTheHeaderAlone) {
    EXPECT_EQ(launcher::serialize({}), header);
    launcher::save((dir / "empty.conf").string(), {});
    EXPECT_EQ(read_file(dir / "empty.conf"), header);
    EXPECT_TRUE(configuration_values((dir / "empty.conf").string(), false).empty());
    // The gui-format key changes the header: a session file is opened with the desktop program, so
    // the hint about running it with the command line program must be gone.
    std::string session = launcher::serialize({{"gui-format", "multi-receiver-v1"}});
    EXPECT_NE(session.find("# Open with: morlith-gui --config PROFILE.conf\n"), std::string::npos);
    EXPECT_EQ(session.find("# Run with"), std::string::npos);
}

TEST_F(ProfileFile, ValuesComeBackIdenticalThroughTheEngineReader) {
    // Single quotes are the normal choice, and double quotes come in once the value itself holds a
    // single quote, as in /tmp/it's. Inside quotes the characters # ; = are plain text, outer
    // blanks survive, and an empty value is written as two quotes instead of being left out.
    struct Case {
        const char* key;
        const char* value;
        const char* line;
    } cases[] = {
        {"all-txt", "/tmp/a#b;c=d", "all-txt = '/tmp/a#b;c=d'\n"},
        {"all-txt", "/tmp/it's", "all-txt = \"/tmp/it's\"\n"},
        {"all-txt", "/tmp/\"quoted\"", "all-txt = '/tmp/\"quoted\"'\n"},
        {"all-txt", "  /tmp/edges  ", "all-txt = '  /tmp/edges  '\n"},
        {"callsign", "", "callsign = ''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        launcher::Values values{{c.key, c.value}, {"bands", "20"}, {"mode", "decoder"}};
        std::string text = launcher::serialize(values);
        // The newline in front pins the match to the start of a line, so the key cannot match as
        // the tail of a longer one. This works for the first key too, because the header ends with
        // an empty line.
        EXPECT_NE(text.find(std::string("\n") + c.line), std::string::npos) << text;
        fs::path file = dir / "p.conf";
        launcher::save(file.string(), values);
        EXPECT_EQ(configuration_values(file.string(), false), values);
    }
}

TEST_F(ProfileFile, KeysAndValuesThatWouldNotReadBackAreRefused) {
    // A line break in a key or value would start a second line in the file, and "=", "#" or a
    // blank would move the place where the key ends. A value with both kinds of quotation mark has
    // no mark left to enclose it.
    struct Case {
        launcher::Values values;
        const char* error;
    } cases[] = {
        {{{"audio.a\nmode", "id=a,frequency=7074000"}}, "Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\""},
        {{{"audio.a=b", "id=a,frequency=7074000"}}, "Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\""},
        {{{"audio.a#b", "id=a,frequency=7074000"}}, "Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\""},
        {{{"audio.a b", "id=a,frequency=7074000"}}, "Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\""},
        {{{"gui-format", "multi-receiver-v1"}, {"receiver.A.model", "x"}, {"x\rmode", "y"}},
         "Configuration keys cannot contain line breaks, blanks, \"=\" or \"#\""},
        {{{"all-txt", "/tmp/a\nmode = 'audio'"}, {"bands", "20"}, {"mode", "decoder"}},
         "Configuration values cannot contain line breaks"},
        {{{"all-txt", "/tmp/'\""}, {"bands", "20"}, {"mode", "decoder"}},
         "A configuration value cannot contain both kinds of quotation mark"},
        {{{"no-such-key", "1"}}, "Unrecognized option: --no-such-key"},
    };
    for (const auto& c : cases) {
        std::string error = error_of([&] { launcher::serialize(c.values); });
        // rfind with position 0 tests for a prefix. For the unknown key the text in the table only
        // marks the case: some error must come, but its wording is not compared.
        if (std::string(c.error).rfind("Unrecognized", 0) == 0)
            EXPECT_FALSE(error.empty());
        else
            EXPECT_EQ(error, c.error);
    }
}

TEST_F(ProfileFile, SaveIsOwnerOnlyWhateverTheUmask) {
    // With a umask of 0 nothing is masked off, so the modes 0600 and 0700 checked below can come
    // only from save. The umask belongs to the whole process, hence it is put back before the
    // checks.
    mode_t old = ::umask(0);
    fs::path file = dir / "new" / "deeper" / "p.conf";
    launcher::save(file.string(), {{"mode", "decoder"}, {"bands", "20"}});
    ::umask(old);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(dir / "new"), 0700u);
    EXPECT_EQ(mode_of(dir / "new" / "deeper"), 0700u);

    // A folder that was there before keeps its mode: only folders that save creates are closed to
    // others.
    fs::create_directory(dir / "open");
    fs::permissions(dir / "open", fs::perms::all);
    launcher::save((dir / "open" / "p.conf").string(), {});
    EXPECT_EQ(mode_of(dir / "open"), 0777u);

    // Replacing a file leaves no temporary name behind.
    launcher::save(file.string(), {{"mode", "hybrid"}, {"bands", "20"}});
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "new" / "deeper"), fs::directory_iterator()), 1);
    EXPECT_EQ(configuration_values(file.string(), false).at("mode"), "hybrid");
}

TEST_F(ProfileFile, SaveOntoALinkIsRefusedAndTheLinkLeftAlone) {
    write_file(dir / "real.conf", "mode = decoder\n");
    fs::create_symlink(dir / "real.conf", dir / "link.conf");
    // Writing through the link would wipe real.conf, and renaming a new file over it would turn
    // the link into a regular file. Both are ruled out below, and the count of two entries shows
    // that the refusal leaves no temporary file either.
    EXPECT_EQ(error_of([&] { launcher::save((dir / "link.conf").string(), {}); }),
              "Choose a regular configuration file, rather than a symbolic link");
    EXPECT_TRUE(fs::is_symlink(dir / "link.conf"));
    EXPECT_EQ(read_file(dir / "real.conf"), "mode = decoder\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

TEST_F(ProfileFile, LoadMakesPathsAbsoluteAndTakesDaemonOff) {
    fs::path file = dir / "p.conf";
    // Relative paths are taken from the current folder of the process, not from the folder of the
    // file, and are tidied: logs/../ALL.TXT becomes ALL.TXT there. The word off and the bare
    // program name jt9 stay as they are, while tools/tovrek, which has a slash, is joined.
    write_file(file,
               "mode = decoder\nbands = 20\nhistory-db = off\ndecoder = jt9\njs8-decoder = tools/tovrek\nall-txt = logs/../ALL.TXT\n"
               "daemon = true\npid-file = x.pid\nlog-file = x.log\n");
    launcher::Values values = launcher::load(file.string());
    EXPECT_EQ(values.at("history-db"), "off");
    EXPECT_EQ(values.at("decoder"), "jt9");
    EXPECT_EQ(values.at("js8-decoder"), (fs::current_path() / "tools/tovrek").string());
    EXPECT_EQ(values.at("all-txt"), (fs::current_path() / "ALL.TXT").string());
    // The daemon key stays with the value false, whereas the pid and log file keys are removed
    // altogether.
    EXPECT_EQ(values.at("daemon"), "false");
    EXPECT_FALSE(values.count("pid-file") || values.count("log-file"));

    // Each text holds a single key, so any one of the three is enough for the refusal.
    for (const char* text : {"backend = rx888\n", "iq-file = x.iq\n", "start-utc = 2024-01-01T00:00:00Z\n"}) {
        write_file(file, text);
        EXPECT_EQ(error_of([&] { launcher::load(file.string()); }),
                  "The launcher supports live SDRplay profiles. Use the CLI for other backends or IQ replay.");
    }
}

TEST_F(ProfileFile, SwitchesAreOnOnlyForExactlyTrue) {
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"true", true}, {"false", false}, {"TRUE", false}, {"1", false}, {"", false}};
    // None of these spellings raises an error here: TRUE, 1 and the empty value just mean off. The
    // session reader is stricter about receiver.A.enabled and refuses TRUE.
    for (const auto& c : cases) EXPECT_EQ(launcher::validate({{"stats", c.value}, {"mode", "decoder"}, {"bands", "20"}}).stats, c.on) << c.value;
}

// An engine's control socket can be bound wherever the state folder lies: a path too long
// for a local socket (107 bytes) becomes a short name of its own beside it, or in the
// runtime folder when even that is too long; each path keeps a name of its own.
TEST_F(ProfileFile, ControlSocketsFitWhateverTheStateFolder) {
    fs::create_directories(dir / "run");
    // The XDG rules want the runtime folder open to its user alone, which owner_all (0700) gives.
    fs::permissions(dir / "run", fs::perms::owner_all);
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
    const std::string folder = (dir / "s").string();
    // The state folder grows by 0, 41 and 121 characters. How long dir is differs between
    // machines, so the branches below work out from the wanted path which placement must apply.
    for (const std::string& state : {folder, folder + "/" + std::string(40, 'd'), folder + "/" + std::string(120, 'd')}) {
        ScopedEnv local("LOCALAPPDATA", state);
        const std::string wanted = launcher::control_socket_path("audio-123-0.sock");
        const auto first = launcher::engine_files(123, 0), second = launcher::engine_files(123, 1);
        // On Linux sun_path has 108 bytes, and the closing zero leaves 107 for the path.
        EXPECT_LE(first.control_socket.size(), 107u) << state;
        EXPECT_NE(first.control_socket, second.control_socket);
        // The order of the branches is the order of preference: the wanted path itself, a short
        // name in the same folder, then the runtime folder. A parent of at most 79 bytes leaves
        // 107 - 79 - 1 = 27 bytes for the short name.
        if (wanted.size() <= 107)
            EXPECT_EQ(first.control_socket, wanted);
        else if (fs::path(wanted).parent_path().string().size() < 80)
            EXPECT_EQ(fs::path(first.control_socket).parent_path(), fs::path(wanted).parent_path());
        else
            EXPECT_EQ(fs::path(first.control_socket).parent_path(), dir / "run" / platform::spotter_folder_name);
    }
}

TEST_F(ProfileFile, FoldersFollowTheEngineFolderRules) {
    EXPECT_EQ(launcher::config_path("a/b.ini"), (dir / "roaming" / platform::spotter_folder_name / "a" / "b.ini").string());
    EXPECT_EQ(launcher::state_path("ALL.TXT"), (dir / "local" / platform::spotter_folder_name / "ALL.TXT").string());
    // A relative APPDATA is passed over instead of being resolved against the current folder, so
    // XDG_CONFIG_HOME decides next.
    ScopedEnv relative("APPDATA", "relative/place");
    ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    EXPECT_EQ(launcher::config_path("x"), (dir / "xdg" / platform::spotter_folder_name / "x").string());
    // With APPDATA still relative and neither XDG_CONFIG_HOME nor HOME set, no base folder remains
    // and config_path throws. The two objects for XDG_CONFIG_HOME are destroyed in reverse order,
    // so the older one is undone last.
    ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(error_of([] { launcher::config_path("x"); }), "Cannot determine your profile folder");
}

TEST_F(ProfileFile, KeySetsInByteOrder) {
    const auto& keys = launcher::device_keys();
    // The counts and the two end keys pin the set, so adding or removing a device key needs a
    // change here as well.
    EXPECT_EQ(keys.size(), 25u);
    EXPECT_EQ(*keys.begin(), "agc");
    EXPECT_EQ(*keys.rbegin(), "usb-mode");
    EXPECT_EQ(launcher::switches().size(), 9u);
    EXPECT_EQ(launcher::path_keys().size(), 8u);
    launcher::ReceiverLaunch fresh;
    EXPECT_TRUE(fresh.automatic_center);
    EXPECT_EQ(fresh.options.backend, "sdrplay");
}

TEST_F(ProfileFile, DefaultsAndModeReduction) {
    launcher::Values d = launcher::defaults();
    EXPECT_EQ(d.size(), 17u);
    EXPECT_EQ(d.at("all-txt"), launcher::state_path("ALL.TXT"));
    EXPECT_NO_THROW(launcher::validate(d));

    // Even an empty map gets explicit values: the mode falls back to audio, and both reporting
    // switches are written as false.
    EXPECT_EQ(launcher::for_mode({}, false),
              (launcher::Values{{"daemon", "false"}, {"mode", "audio"}, {"pskreporter", "false"}, {"wsprnet", "false"}}));
    // The same map goes through for_mode three times, so the call must leave its argument
    // unchanged. It holds keys of several modes at once to show which ones each mode drops.
    launcher::Values wide{{"mode", "receivers"}, {"frequency", "1"}, {"wav", "w"}, {"bands", "20"},
                          {"center-frequency", "1"}, {"survey", "true"}, {"pid-file", "p"}};
    launcher::Values decoding = launcher::for_mode(wide, true);
    EXPECT_EQ(decoding.at("mode"), "decoder");
    EXPECT_FALSE(decoding.count("frequency") || decoding.count("wav") || decoding.count("survey") ||
                 decoding.count("pid-file"));
    EXPECT_TRUE(decoding.count("bands") && decoding.count("center-frequency"));
    // With false the mode in the map decides. Receivers mode keeps center-frequency and drops
    // frequency, and audio mode, set below, does the reverse.
    launcher::Values receivers = launcher::for_mode(wide, false);
    EXPECT_FALSE(receivers.count("frequency") || receivers.count("bands"));
    EXPECT_TRUE(receivers.count("center-frequency"));
    wide["mode"] = "audio";
    launcher::Values audio = launcher::for_mode(wide, false);
    EXPECT_TRUE(audio.count("frequency"));
    EXPECT_FALSE(audio.count("center-frequency"));

    // The default changes between 23 and 24, so both sides of the step are checked.
    EXPECT_EQ(launcher::rx888_default_rate(23), "half");
    EXPECT_EQ(launcher::rx888_default_rate(24), "full");
    // Blanks, tabs and line ends are trimmed and only ASCII letters are raised. The two UTF-8
    // bytes C3 A9 pass through unchanged, so the character is not broken.
    EXPECT_EQ(launcher::upper(" \tft8 \xC3\xA9\r\n"), "FT8 \xC3\xA9");
}

TEST_F(ProfileFile, SavedProfileIsAcceptedByTheEngineProgram) {
    launcher::Values values = launcher::defaults();
    // The folder name carries a blank and the characters # ; = so that the program itself, not
    // just its reader, has to cope with the quoting.
    values["all-txt"] = (dir / "odd #;= name" / "ALL.TXT").string();
    values["bands"] = "20,40";
    fs::path file = dir / "engine.conf";
    launcher::save(file.string(), values);
    auto run = platform::run_captured({bin("morlith"), "--config", file.string(), "--list-frequencies"}, {}, 60,
                                      nullptr, 1 << 20);
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

namespace {

// A process that has ended, so that its number names no running program.
long gone_pid() {
    // The parent waits for the child because an ended process that nobody has waited for still
    // holds its number and would count as existing.
    const pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// Returns the descriptor that carries the lock. An open file description lock belongs to the open
// file and not to the process, so it also blocks another descriptor opened in this same process.
// Closing the returned descriptor releases it, so the caller keeps it open for as long as the lock
// must hold.
int lock_byte(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // The braces zero the whole structure; F_OFD_SETLK fails unless l_pid is 0.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    // A lock may lie past the end of the file. This offset is one below the largest 64-bit file
    // offset, far beyond any content.
    byte.l_start = 0x7FFFFFFFFFFFFFFELL;
    byte.l_len = 1;
    EXPECT_EQ(::fcntl(fd, F_OFD_SETLK, &byte), 0);
    return fd;
}

// A socket file whose listener has gone: connecting to it is refused.
void dead_socket(const fs::path& file) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, file.c_str());
    // bind creates the file, and closing the descriptor does not remove it. A failed ASSERT leaves
    // only this helper, not the calling test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace

// A killed desktop program leaves its engines' sockets, their lock files and its session
// profiles; the next one removes them, and nothing of a running program or a held lock.
TEST_F(ProfileFile, LeftoversOfAGoneProgramAreRemoved) {
    const long gone = gone_pid();
    // Three situations: a gone program with a free lock, the same gone program whose second engine
    // still holds its lock, and this test's own process, which is running.
    const auto dead = launcher::engine_files(gone, 0), held_by_engine = launcher::engine_files(gone, 1),
               alive = launcher::engine_files(::getpid(), 0);
    const fs::path folder = fs::path(dead.control_socket).parent_path();
    fs::create_directories(folder);
    fs::create_directories(fs::path(dead.profile).parent_path());
    const std::vector<std::string> go{dead.control_socket + ".lock", dead.control_socket, dead.profile,
                                      launcher::config_path("session-" + std::to_string(gone) + "-r3.conf")};
    // Files stay when their lock is held, when their process number is that of a running program,
    // or when their name carries no such number, as with session.conf and the service lock.
    const std::vector<std::string> stay{held_by_engine.control_socket + ".lock", alive.control_socket + ".lock",
                                        alive.profile, launcher::config_path("session.conf"),
                                        (folder / "service-AB12.sock.lock").string()};
    // Only names that end in .sock become real sockets. The lock file ends in .sock.lock and is
    // written as a plain file.
    for (const std::string& file : go)
        if (file.ends_with(".sock")) dead_socket(file);
        else write_file(file, "x");
    for (const std::string& file : stay) write_file(file, "x");
    // The lock must be taken before the cleanup and held until the checks are done, since it is
    // all that protects this file of the gone program.
    const int held = lock_byte(held_by_engine.control_socket + ".lock");
    EXPECT_EQ(launcher::remove_leftovers_of_gone_programs(), go.size());
    for (const std::string& file : go) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const std::string& file : stay) EXPECT_TRUE(fs::exists(file)) << file;
    ::close(held);
}
