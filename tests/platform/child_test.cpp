#include "platform/child.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "platform/launch.hpp"
#include "support/test_support.hpp"

using platform::Child;
using namespace testing_support;

namespace {

const std::string helper = bin("morlith-test-helper");

std::string read_all(Child& child) {
    std::string out;
    char buffer[1000];
    for (int i = 0; i < 10000; ++i) {
        int n = child.read_some(buffer, sizeof buffer, 5000);
        if (n <= 0) break;
        out.append(buffer, n);
    }
    return out;
}

bool alive(pid_t pid) {
    // A zombie counts as ended.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s)) return false;
    return s.find(") Z") == std::string::npos;
}

// The pid a child writes, once written whole: `echo $! > file` makes the file before it
// writes the number, and a pid read as 0 would make kill() signal our own process group.
pid_t read_pid(const std::filesystem::path& file) {
    pid_t pid = 0;
    EXPECT_TRUE(eventually([&] {
        const std::string text = read_file(file);
        if (text.empty() || text.back() != '\n') return false;
        pid = static_cast<pid_t>(std::stol(text));
        return true;
    }));
    EXPECT_GT(pid, 0) << file;
    return pid;
}

}  // namespace

// A pid file made at once and written in parts later, as a busy machine may schedule a
// shell's redirection and its `echo`: the whole number is read.
TEST(Child, APidFileIsReadOnceWrittenWhole) {
    TempDir dir;
    const std::string file = (dir / "slow.pid").string();
    auto child = Child::start(
        {"/bin/sh", "-c", ": > " + file + "; sleep 0.3; printf 12 >> " + file + "; sleep 0.3; echo 345 >> " + file});
    EXPECT_EQ(12345, read_pid(file));
    EXPECT_EQ(0, child->wait());
}

TEST(Child, StartFailuresNameTheProgram) {
    struct Case {
        std::vector<std::string> argv;
        std::string message;
    } cases[] = {
        {{}, "No program to start"},
        {{"no-such-program-here-42"}, "Cannot find program no-such-program-here-42"},
        {{helper, "echo", "bad\xff"}, "Program argument is not UTF-8: bad\xff"},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(Child::start(c.argv), std::runtime_error) << c.message;
        EXPECT_EQ(c.message, error_of([&] { Child::start(c.argv); }));
    }
}

TEST(Child, AProgramThatCannotRunIsReportedForEitherKindOfStart) {
    TempDir dir;
    auto junk = dir / "not-a-program";
    write_file(junk.string(), "neither an ELF file nor a script\n");
    std::filesystem::permissions(junk, std::filesystem::perms::owner_all);
    for (bool graceful : {false, true}) {
        Child::Options options;
        options.input = graceful;
        options.graceful_stop = graceful;
        EXPECT_EQ("Cannot start " + junk.string() + ": Exec format error (8)",
                  error_of([&] { Child::start({junk.string()}, options); }))
            << (graceful ? "graceful" : "supervised");
    }
}

// A large parent (a receive engine holds hundreds of megabytes) must not be copied for
// each child it starts: the supervisor that stays beside the child holds none of it.
TEST(Child, TheSupervisorHoldsNoneOfTheParentsMemory) {
    std::vector<char> held(256u << 20);
    for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = static_cast<char>(i);
    auto child = Child::start({helper, "sleep", "30"});
    pid_t program = static_cast<pid_t>(child->id());
    auto field = [](pid_t pid, const std::string& name) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
        return -1L;
    };
    pid_t supervisor = static_cast<pid_t>(field(program, "PPid"));
    ASSERT_GT(supervisor, 0);
    EXPECT_NE(supervisor, ::getpid());
    long size_kb = field(supervisor, "VmSize");
    EXPECT_GT(size_kb, 0);
    EXPECT_LT(size_kb, 64 * 1024) << "the supervisor maps " << size_kb << " kB";
    child->kill();
    child->wait();
}

TEST(Child, ArgumentsReachTheProgramUnchanged) {
    // No shell: quotes, spaces, backslashes and empty arguments pass as they are.
    std::vector<std::string> args = {"a b", "", "q\"uote", "back\\", "$HOME", "*"};
    std::vector<std::string> argv = {helper, "echo"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Child::start(argv);
    std::string expected;
    for (const auto& a : args) expected += a + "\n";
    EXPECT_EQ(expected, read_all(*child));
    EXPECT_EQ(0, child->wait());
}

TEST(Child, ExitCodeAndOutputEnd) {
    auto child = Child::start({helper, "exit", "42"});
    char c;
    EXPECT_EQ(0, child->read_some(&c, 1, 5000));
    EXPECT_EQ(0, child->read_some(&c, 1, 0));  // stays ended
    EXPECT_EQ(42, child->wait());
    int code = -5;
    EXPECT_TRUE(child->exited(&code));
    EXPECT_EQ(42, code);
}

TEST(Child, ErrorsMergeOnlyWhenAsked) {
    Child::Options merged;
    merged.merge_errors = true;
    auto a = Child::start({helper, "stderr", "to-stderr"}, merged);
    EXPECT_EQ("to-stderr\n", read_all(*a));
    auto b = Child::start({helper, "stderr", "to-stderr"});
    EXPECT_EQ("", read_all(*b));
}

TEST(Child, ReadTimeOutKeepsThePendingData) {
    Child::Options options;
    options.input = true;
    auto child = Child::start({helper, "cat"}, options);
    char buffer[16];
    EXPECT_EQ(-1, child->read_some(buffer, 0, 1000));
    EXPECT_EQ(-1, child->read_some(buffer, sizeof buffer, 0));
    ASSERT_TRUE(child->write_all("hello", 5));
    std::string got;
    for (int i = 0; i < 100 && got.size() < 5; ++i) {
        int n = child->read_some(buffer, 2, 100);
        if (n > 0) got.append(buffer, n);
    }
    EXPECT_EQ("hello", got);
    child->close_stdin();
    EXPECT_FALSE(child->write_all("x", 1));
    EXPECT_EQ(0, child->read_some(buffer, sizeof buffer, 5000));
    EXPECT_EQ(7, child->wait());
}

TEST(Child, WriteWithoutInputFails) {
    auto child = Child::start({helper, "sleep", "0"});
    EXPECT_FALSE(child->write_all("x", 1));
    EXPECT_FALSE(child->write_all("", 0));
}

TEST(Child, WorkingFolderAndPriority) {
    TempDir dir;
    Child::Options options;
    options.directory = dir.path();
    options.low_priority = true;
    auto child = Child::start({helper, "pwd"}, options);
    EXPECT_EQ(std::filesystem::canonical(dir.path()).string() + "\n", read_all(*child));
    auto niced = Child::start({helper, "nice"}, options);
    // Below normal, yet above the engine's analysis workers ten steps down.
    EXPECT_EQ(std::stoi(read_all(*niced)), std::min(::nice(0) + platform::launch::below_normal_steps, 19));
}

TEST(Child, DestroyingEndsGrandchildren) {
    TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    auto child = Child::start({helper, "grandchild", pidfile.string()});
    pid_t grandchild = read_pid(pidfile);
    pid_t pid = static_cast<pid_t>(child->id());
    ASSERT_TRUE(alive(grandchild));
    child.reset();
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
    EXPECT_FALSE(alive(pid));
}

TEST(Child, KillReportsExitCodeOne) {
    auto child = Child::start({helper, "sleep", "60"});
    EXPECT_FALSE(child->exited());
    child->kill();
    EXPECT_EQ(1, child->wait());
}

TEST(Child, ParentKilledTakesItsChildren) {
    TempDir dir;
    auto pidfile = dir / "child.pid";
    // The middle process holds a non-graceful child; SIGKILL it and the child must go too.
    auto parent = Child::start({helper, "parent", pidfile.string()});
    pid_t child = read_pid(pidfile);
    ASSERT_TRUE(alive(child));
    ::kill(static_cast<pid_t>(parent->id()), SIGKILL);
    parent->wait();
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST(Child, ParentKilledTakesItsGrandchildren) {
    TempDir dir;
    auto childfile = dir / "child.pid";
    auto grandfile = dir / "grandchild.pid";
    // parent -> child (`grandchild`) -> grandchild (`sleep 60`); only SIGKILL reaches the parent.
    auto parent = Child::start({helper, "parent", childfile.string(), "grandchild", grandfile.string()});
    pid_t child = read_pid(childfile);
    pid_t grandchild = read_pid(grandfile);
    ASSERT_TRUE(alive(child));
    ASSERT_TRUE(alive(grandchild));
    ::kill(static_cast<pid_t>(parent->id()), SIGKILL);
    parent->wait();
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(Child, ProgramEndingEndsWhatItLeftBehind) {
    TempDir dir;
    auto pidfile = dir / "grandchild.pid";
    // `sh` starts the grandchild in the background and exits at once.
    auto child = Child::start({"/bin/sh", "-c", "sleep 60 & echo $! > " + pidfile.string()});
    pid_t grandchild = read_pid(pidfile);
    EXPECT_EQ(0, child->wait());
    EXPECT_TRUE(eventually([&] { return !alive(grandchild); }));
}

TEST(Child, AReapedChildsGroupIsNeverSignalled) {
    TempDir dir;
    auto pidfile = dir / "left.pid";
    // A graceful child (no supervisor) leaves a process in its group and ends; once it is
    // reaped its group id is no longer known to be ours, and kill() must not signal it.
    Child::Options options;
    options.input = true;
    options.graceful_stop = true;
    auto child = Child::start({"/bin/sh", "-c", "sleep 30 & echo $! > " + pidfile.string()}, options);
    pid_t left = read_pid(pidfile);
    ASSERT_GT(left, 0);
    ASSERT_TRUE(eventually([&] { return child->exited(); }));
    child->kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(alive(left));
    ::kill(left, SIGKILL);
}

TEST(Child, GracefulChildEndsWhenItsInputCloses) {
    TempDir dir;
    auto pidfile = dir / "child.pid";
    auto parent = Child::start({helper, "parent", pidfile.string(), "graceful"});
    pid_t child = read_pid(pidfile);
    ASSERT_TRUE(alive(child));
    ::kill(static_cast<pid_t>(parent->id()), SIGKILL);
    parent->wait();
    // Its input pipe closed with the parent: `cat` reads the end and exits.
    EXPECT_TRUE(eventually([&] { return !alive(child); }));
}

TEST(Child, DestroyingGracefulChildClosesInputAndWaits) {
    Child::Options options;
    options.input = true;
    options.graceful_stop = true;
    auto child = Child::start({helper, "cat"}, options);
    pid_t pid = static_cast<pid_t>(child->id());
    auto started = std::chrono::steady_clock::now();
    child.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(alive(pid));
}
