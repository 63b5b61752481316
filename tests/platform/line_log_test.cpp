// A line log on a full disk: a small filesystem mounted in a mount namespace of a child
// process (or, where namespaces cannot be made, a file-size limit that fails the writes the
// same way) is filled up; lines wait whole and go out once there is room again.
#include "platform/line_log.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// Runs `body` in a child process; its failures are the child's exit code and its output.
// The child mounts a 64 KiB filesystem on `folder` when it can (true given to the body),
// else limits its files to 64 KiB (false).
void on_small_disk(const fs::path& folder, const std::function<void(bool mounted)>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const unsigned uid = ::geteuid(), gid = ::getegid();  // in the new namespace they read as nobody
        bool mounted = ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0;
        if (mounted) {
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";  // files are made only with both
            mounted = ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                      ::mount("small", folder.c_str(), "tmpfs", 0, "size=64k") == 0;
        }
        if (!mounted) {
            ::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails instead of ending us
            rlimit limit{};
            ::getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 64 << 10;  // the hard limit stays, so that the room can come back
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        body(mounted);
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (see its output)";
}

std::string line(int n) { return "2025-01-01 12:00:00Z [RX] line " + std::to_string(n) + " " + std::string(200, 'x'); }

// Every line of the file is one of the written lines, whole, in order from the first.
void only_whole_lines(const fs::path& file, int& count) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    count = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        ASSERT_EQ(text.substr(at, end - at), line(count)) << "line " << count;
        ++count;
        at = end + 1;
    }
}

}  // namespace

TEST(LineLog, AFullDiskKeepsWholeLinesAndTheLogGoesOnWhenThereIsRoom) {
    TempDir dir;
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    on_small_disk(disk, [&](bool mounted) {
        const fs::path log = disk / "gui.log";
                const fs::path filler = disk / "filler";
        platform::LineLog out;
        out.open(log.string());
        if (mounted) std::ofstream(filler, std::ios::binary) << std::string(60 << 10, 'f');
        int written = 0;
        while (out.waiting() == 0 && written < 1000) out.write(line(written++));
        ASSERT_GT(out.waiting(), 0u) << "the disk never filled";
        // More lines while it is full wait too; the file holds only whole lines meanwhile.
        for (int i = 0; i < 5; ++i) out.write(line(written++));
        int in_file = 0;
        only_whole_lines(log, in_file);
        EXPECT_LT(in_file, written);
        // Room again: the next retry writes what waited, in order.
        if (mounted) {
            fs::remove(filler);
        } else {
            rlimit more{};
            ::getrlimit(RLIMIT_FSIZE, &more);
            more.rlim_cur = more.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &more);
        }
        out.retry();
        EXPECT_EQ(out.waiting(), 0u);
        out.write(line(written++));
        only_whole_lines(log, in_file);
        EXPECT_EQ(in_file, written);
        std::printf("filled a %s\n", mounted ? "64 KiB filesystem" : "64 KiB file-size limit");
    });
}

// The log names the station: it is its owner's alone whatever the umask, also one that an
// older version left open to others, and again when it is made anew.
TEST(LineLog, ItsFileIsTheOwnersAlone) {
    TempDir dir;
    const fs::path made = dir / "gui.log", older = dir / "launcher.log";
    write_file(older, "an older line\n");
    fs::permissions(older, fs::perms(0644));
    const mode_t was = ::umask(022);
    for (const fs::path& log : {made, older}) {
        platform::LineLog out;
        out.open(log.string(), 1 << 20);
        out.write("K9TST EM10AB");
        EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write) << log;
        fs::remove(log);
        out.write("again");
        EXPECT_EQ(fs::status(log).permissions(), fs::perms::owner_read | fs::perms::owner_write) << log;
    }
    ::umask(was);
}

TEST(LineLog, ALogDeletedUnderItIsMadeAgain) {
    TempDir dir;
    const fs::path log = dir / "launcher.log";
    platform::LineLog out;
    out.open(log.string());
    out.write("first");
    fs::remove(log);
    out.write("second");
    EXPECT_EQ(read_file(log), "second\n");
}

// With a limit, a full log becomes its one predecessor (.old, replacing the one before) and
// the lines go on in a new file; a log already full when opened is moved at once.
TEST(LineLog, ALimitedLogKeepsOnePredecessor) {
    TempDir dir;
    const fs::path log = dir / "gui.log";
    const std::string old = log.string() + ".old";
    write_file(log, std::string(120, 'x') + "\n");
    platform::LineLog out;
    out.open(log.string(), 100);
    EXPECT_EQ(read_file(old), std::string(120, 'x') + "\n");
    std::string written;
    for (int i = 0; i < 30; ++i) {
        const std::string line = "line " + std::to_string(i) + std::string(10, '.');
        out.write(line);
        written += line + "\n";
    }
    // Every line is in the file or its predecessor; nothing older is kept.
    EXPECT_LT(fs::file_size(log), 100u);
    EXPECT_LT(fs::file_size(old), 100u + 20u);
    EXPECT_TRUE(written.ends_with(read_file(old) + read_file(log)));
    EXPECT_FALSE(fs::exists(old + ".old"));
}

TEST(LineLog, WaitingLinesAreBoundedAndTheLossIsSaid) {
    TempDir dir;
    const fs::path folder = dir / "gone";
    platform::LineLog out;
    out.open((folder / "gui.log").string());  // its folder is missing: nothing can be written
    const std::string long_line(1000, 'y');
    const std::size_t lines = platform::LineLog::most_waiting / long_line.size() + 10;
    for (std::size_t i = 0; i < lines; ++i) out.write(long_line);
    EXPECT_LE(out.waiting(), platform::LineLog::most_waiting);
    fs::create_directories(folder);
    out.retry();
    const std::string text = read_file(folder / "gui.log");
    const std::size_t kept = out.waiting() == 0 ? platform::LineLog::most_waiting / (long_line.size() + 1) : 0;
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              std::string("(").append(std::to_string(lines - kept)).append(" lines of this log were lost while there was no room for them)\n"));
    EXPECT_EQ(text.size(), text.find('\n') + 1 + kept * (long_line.size() + 1));
}
