/*
 * Checks how programs are found, how they are run with their output captured, and how an installed
 * copy works out the places around it. The search tests put small scripts in temporary folders and
 * change PATH or the current folder, both of which belong to the whole process. The run tests
 * start a helper program whose first argument selects its behaviour, and end it by its own exit, a
 * time limit, a stop flag or an output cap. The last test copies that helper into different folder
 * layouts and compares the paths it prints.
 */
#include "platform/program.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const std::string helper = bin("morlith-test-helper");

void make_script(const fs::path& p) {
    // A newly written file is not executable, and the search passes over such files, so the mode
    // is changed after writing.
    write_file(p, "#!/bin/sh\necho script\n");
    ::chmod(p.c_str(), 0755);
}

// Declare this after the temporary folder it enters: objects are destroyed in reverse order, so
// the process leaves the folder before the folder itself goes.
struct WorkingFolder {
    // Initialised before the constructor's body runs, so it holds the folder from before the
    // change.
    fs::path old = fs::current_path();
    explicit WorkingFolder(const fs::path& p) { fs::current_path(p); }
    ~WorkingFolder() { fs::current_path(old); }
};

}  // namespace

TEST(FindProgram, ProgramFolderWinsOverPath) {
    TempDir dir;
    make_script(dir / "morlith-test-helper");
    // The script of the same name comes first on PATH, so only the precedence of the program's own
    // folder can explain the result.
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    EXPECT_EQ(fs::path(MORLITH_BIN_DIR) / "morlith-test-helper", platform::find_program("morlith-test-helper"));
    EXPECT_EQ(fs::path(MORLITH_BIN_DIR), platform::program_directory());
}

TEST(FindProgram, SearchesPathButNeverTheCurrentFolder) {
    TempDir dir, other;
    make_script(dir / "only-here-prog");
    make_script(other / "on-path-prog");
    WorkingFolder cwd(dir.path());
    // The empty entries, the dot and the relative name would all lead into the current folder,
    // where only-here-prog lies. They are skipped, and the absolute last entry is still searched.
    ScopedEnv path("PATH", "::.:relative:" + other.path().string());
    EXPECT_TRUE(platform::find_program("only-here-prog").empty());
    EXPECT_EQ(other / "on-path-prog", platform::find_program("on-path-prog"));
    // A name with a folder part names exactly that file.
    EXPECT_EQ(dir / "only-here-prog", platform::find_program("./only-here-prog"));
    // A name with a folder part is not reduced to its last part and searched for: on-path-prog is
    // on PATH, yet this finds nothing.
    EXPECT_TRUE(platform::find_program("./missing/on-path-prog").empty());
    EXPECT_TRUE(platform::find_program("").empty());
    // The byte fe cannot occur in UTF-8, and such a name raises an error instead of counting as
    // not found.
    EXPECT_THROW(platform::find_program("bad\xfe"), fs::filesystem_error);
}

TEST(FindProgram, SkipsFilesThatAreNotExecutable) {
    TempDir a, b;
    write_file(a / "tool-x", "not a program");
    make_script(b / "tool-x");
    // The plain file comes first, so the search must go on after a match it cannot run.
    ScopedEnv path("PATH", a.path().string() + ":" + b.path().string());
    EXPECT_EQ(b / "tool-x", platform::find_program("tool-x"));
}

TEST(RunCaptured, CapturesOutputAndExitCode) {
    auto run = platform::run_captured({helper, "echo", "one", "two"}, {}, 10, nullptr, 1 << 20);
    EXPECT_EQ("one\ntwo\n", run.output);
    EXPECT_EQ(0, run.exit_code);
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.stopped);
    EXPECT_GT(run.start_seconds, 0.0);
    auto quiet = platform::run_captured({helper, "exit", "3"}, {}, 10, nullptr, 1 << 20);
    EXPECT_EQ("", quiet.output);
    EXPECT_EQ(3, quiet.exit_code);
}

TEST(RunCaptured, HungProgramTimesOut) {
    auto started = std::chrono::steady_clock::now();
    auto run = platform::run_captured({helper, "sleep", "60"}, {}, 0.3, nullptr, 1 << 20);
    EXPECT_TRUE(run.timed_out);
    EXPECT_FALSE(run.stopped);
    // A run that was cut short reports exit code 1, so callers need timed_out or stopped to tell
    // it from a program that itself returned 1.
    EXPECT_EQ(1, run.exit_code);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RunCaptured, ZeroLimitTimesOutEvenAFastProgram) {
    // Zero is a real limit that has already run out, not a way to ask for no limit.
    auto run = platform::run_captured({helper, "exit", "0"}, {}, 0, nullptr, 1 << 20);
    EXPECT_TRUE(run.timed_out);
}

TEST(RunCaptured, StopFlagEndsTheRun) {
    std::atomic<bool> stop{false};
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    auto run = platform::run_captured({helper, "sleep", "60"}, {}, 60, &stop, 1 << 20);
    // The thread writes to a local variable, so it must be joined before the function ends.
    setter.join();
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(1, run.exit_code);
}

TEST(RunCaptured, WritingGrandchildHoldsNeitherTheLimitNorTheStop) {
    // The program exits at once; what it left keeps writing for 20 s.
    for (bool by_stop : {false, true}) {
        std::atomic<bool> stop{false};
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // In the first round this stores false, so only the 2 s limit can cut the run; in the
            // second the flag rises after 0.3 s, well before the 30 s limit.
            stop = by_stop;
        });
        auto started = std::chrono::steady_clock::now();
        auto r = platform::run_captured({helper, "writer-grandchild", "20"}, {}, by_stop ? 30 : 2, &stop, 1 << 20);
        stopper.join();
        // Waiting until the grandchild closes the output would take 20 s. Four seconds leave room
        // for both the 2 s limit and the stop.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4)) << by_stop;
        EXPECT_TRUE(r.exit_code == 0 || r.stopped) << by_stop;
    }
}

TEST(RunCaptured, OutputCapIsInclusive) {
    auto exact = platform::run_captured({helper, "print", "100000"}, {}, 10, nullptr, 100000);
    EXPECT_EQ(100000u, exact.output.size());
    // One byte above the cap throws instead of returning shortened output; FAIL is reached only if
    // nothing was thrown.
    try {
        platform::run_captured({helper, "print", "100001"}, {}, 10, nullptr, 100000);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ("Output of " + helper + " exceeds 100000 bytes", e.what());
    }
}

// A copy finds its siblings, helpers and data from its own place: a program in
// <prefix>/bin, a helper in <prefix>/libexec/morlith, and a loose copy beside itself.
TEST(InstalledPaths, FollowTheRunningProgramsPlace) {
    TempDir dir;
    const fs::path p = dir.path();
    const fs::path helpers = p / "usr" / "libexec" / platform::spotter_package_name;
    const fs::path page = p / "usr" / "share" / platform::web_sdr_package_name / "www";
    for (const fs::path& folder : {p / "usr" / "bin", helpers, p / "loose"}) {
        fs::create_directories(folder);
        fs::copy_file(helper, folder / "morlith-test-helper");
    }
    // The sibling exists in usr/bin alone. The helper folder must find it from there, while the
    // loose copy gets an empty line.
    make_script(p / "usr" / "bin" / "sibling-prog");
    // PATH leaves out the temporary folders, so the sibling can be found only through the copy's
    // own place.
    ScopedEnv path("PATH", "/usr/bin:/bin");
    // The lines are, in order, the prefix, the vellix program, the service helper, the page folder
    // and the sibling. For the loose copy the prefix is simply the parent folder, so its pages are
    // expected in share beside loose.
    struct Case {
        fs::path program;
        std::vector<std::string> lines;
    } cases[] = {
        {p / "usr" / "bin",
         {(p / "usr").string(), (p / "usr/bin/vellix").string(), (helpers / "morlith-service").string(),
          page.string(), (p / "usr/bin/sibling-prog").string()}},
        {helpers,
         {(p / "usr").string(), (p / "usr/bin/vellix").string(), (helpers / "morlith-service").string(),
          page.string(), (p / "usr/bin/sibling-prog").string()}},
        {p / "loose",
         {p.string(), (p / "loose" / "vellix").string(), (p / "loose/morlith-service").string(),
          (p / "share" / platform::web_sdr_package_name / "www").string(), ""}},
    };
    for (const auto& c : cases) {
        auto run = platform::run_captured({(c.program / "morlith-test-helper").string(), "installed", "sibling-prog"},
                                          {}, 30, nullptr, 1 << 16);
        std::string want;
        for (const auto& line : c.lines) want += line + "\n";
        EXPECT_EQ(run.output, want) << c.program;
    }
}
