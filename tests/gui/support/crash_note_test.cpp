// The crash note: a program that really crashes leaves one line, which the next start shows
// and moves aside.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "gui/support/crash_note.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Starts a helper program that dies in a chosen way and checks the crash.txt it leaves, then
// checks how crash_note::report shows that file and moves it. XDG_STATE_HOME points into a
// temporary folder, so the helper and the test use the same place. The members are built in the
// order written, and folder must come after the two environment settings because its path is
// worked out from them. The last test starts no helper: it writes the notes by hand and calls
// report in this process.
struct Crash : ::testing::Test {
    TempDir dir;
    ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    fs::path folder = platform::spotter_state_folder();

    int run(const std::string& how) {
        return platform::run_captured({bin("crash-note-child"), how}, {}, 60, nullptr, 1 << 20).exit_code;
    }
};

TEST_F(Crash, EachWayOfDyingLeavesOneLine) {
    struct Case {
        std::string how;
        std::string note;  // a pattern after the time stamp
    } cases[] = {
        {"segv", R"(crash: signal SIGSEGV at crash-note-child\+0x[0-9a-f]+)"},
        {"throw", R"(crash: unhandled exception: the band plan is empty)"},
        {"other", R"(crash: unhandled exception \(not a std::exception\))"},
    };
    for (const auto& c : cases) {
        // Removed before the run, so the text matched below can come only from this case.
        fs::remove(folder / "crash.txt");
        EXPECT_NE(run(c.how), 0) << c.how;
        std::string text = read_file(folder / "crash.txt");
        // regex_match needs the whole file to fit the pattern, so a second line or an absent line
        // end fails the case.
        EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ )" + c.note + "\n"))) << text;
    }
    // A run that ends well makes no file.
    fs::remove(folder / "crash.txt");
    // The helper knows no such word, so it installs the note and returns 0.
    EXPECT_EQ(run("none"), 0);
    EXPECT_FALSE(fs::exists(folder / "crash.txt"));
}

// A SIGSEGV sent from outside leaves its note, and the program then ends by that signal
// as it would have without the note-taker.
TEST_F(Crash, SignalFromOutsideIsNotedAndEndsTheProgram) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string program = bin("crash-note-child");
    char* args[] = {const_cast<char*>(program.c_str()), const_cast<char*>("wait"), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    char ready[6] = {};
    // Blocks until the helper has written its six bytes, which it does after install(). The parent
    // closed its own write end first; with that still open, a helper that died early would leave
    // this read waiting for ever instead of returning 0.
    ASSERT_EQ(::read(out[0], ready, sizeof ready), 6);  // the handlers are in place
    ::close(out[0]);
    ASSERT_EQ(::kill(pid, SIGSEGV), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The helper sleeps 200 times 0.1 s and then returns 0, so a swallowed signal shows up here as
    // "exited with 0".
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        << (WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status)) : "other end");
    std::string text = read_file(folder / "crash.txt");
    // The place is matched loosely because the signal arrives wherever the helper happens to be,
    // which may be inside a system library.
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ crash: signal SIGSEGV at .+\n)"))) << text;
}

TEST_F(Crash, ShownOnceThenMovedAside) {
    fs::create_directories(folder);
    std::string lines;
    // 25 notes with an empty line after each: more than the 20 that are shown, and blanks that
    // must not count towards them.
    for (int i = 1; i <= 25; ++i) lines += "2026-01-01 00:00:00Z crash: note " + std::to_string(i) + "\n\n";
    write_file(folder / "crash.txt", lines);
    write_file(folder / "crash-previous.txt", "older\n");
    std::vector<std::string> shown;
    auto show = [&](const std::string& line) { shown.push_back(line); };
    crash_note::report(show);
    ASSERT_EQ(shown.size(), 20u);
    EXPECT_EQ(shown[0], "The last run ended badly: 2026-01-01 00:00:00Z crash: note 1 (please send this with a Diagnostic "
                        "mode session)");
    EXPECT_EQ(shown[19], "The last run ended badly: 2026-01-01 00:00:00Z crash: note 20");
    EXPECT_FALSE(fs::exists(folder / "crash.txt"));
    // The older text is replaced, and notes 21 to 25 are kept here although they were not shown.
    EXPECT_EQ(read_file(folder / "crash-previous.txt"), lines);
    shown.clear();
    crash_note::report(show);
    EXPECT_TRUE(shown.empty());
    // Only empty lines: nothing shown, still moved.
    write_file(folder / "crash.txt", "\n\n");
    crash_note::report(show);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(read_file(folder / "crash-previous.txt"), "\n\n");
}

}  // namespace
