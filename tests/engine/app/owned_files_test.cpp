// Every file the engine keeps, with something else planted at its path by another account:
// a FIFO (which would hold an open forever), a link to a file of ours elsewhere, or a file of
// another account. The engine may refuse, but never waits, never writes through the link
// and never changes the other account's file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "engine/callsign/callsign_check.hpp"
#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "engine/decode/all_txt.hpp"
#include "engine/decode/decoder_run.hpp"
#include "engine/history/event_log.hpp"
#include "engine/history/history_store.hpp"
#include "engine/imaging/png.hpp"
#include "engine/live/audio_output.hpp"
#include "platform/daemon.hpp"
#include "platform/local_socket.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;

namespace {

// One row of the table that all three tests walk. `act` is handed only the folder and builds its
// path itself, so `planted` has to match the name the engine really opens there; with a mismatch
// the row would pass without touching the foreign thing. `what` appears only in failure messages.
struct Target {
    const char* what;
    const char* planted;  // the name in the folder where the foreign thing sits
    std::function<void(const fs::path& folder)> act;
};

// Refusing by exception is an allowed outcome, so it is swallowed here. It must not escape `act`:
// in the forked child it would unwind past the `_exit` in ends_in_time and into the child's copy
// of the test runner.
void quietly(const std::function<void()>& f) {
    try {
        f();
    } catch (...) {
    }
}

// Built once on first use and then shared by the tests. A new file kept by the engine needs one
// row here to get the FIFO, link and foreign owner cases together.
const std::vector<Target>& targets() {
    static const std::vector<Target> table = {
        {"signal journal", "signal-events.jsonl",
         [](const fs::path& f) {
             sig::ChannelInfo info;
             info.receiver = "rx";
             sig::SignalEvent event;
             event.time = 1700000000;
             // The sink is a temporary, so opening, writing and closing all happen within this one
             // statement.
             sig::JournalSink((f / "signal-events.jsonl").string()).emit(info, event);
         }},
        {"ALL.TXT", "ALL.TXT",
         [](const fs::path& f) {
             // A negative descriptor is the refusal and ends the row. The close stands outside
             // quietly(), so it still runs when the append throws.
             int fd = open_all_txt((f / "ALL.TXT").string());
             if (fd >= 0) quietly([fd] { append_all_txt(fd, "250101_000000    14.074 Rx FT8    -10  0.1 1500 CQ K1ABC FN42\n"); });
             if (fd >= 0) ::close(fd);
         }},
        {"history database", "history.sqlite", [](const fs::path& f) { quietly([&] { DB((f / "history.sqlite").string(), true); }); }},
        {"callsign database", "callsigns.sqlite",
         [](const fs::path& f) { quietly([&] { callsign::HeardDatabase((f / "callsigns.sqlite").string(), nullptr); }); }},
        {"online calls", "callsigns-online.txt",
         [](const fs::path& f) { callsign::read_online_file((f / "callsigns-online.txt").string(), 1700000000); }},
        {"online calls written", "callsigns-online.txt.part",
         [](const fs::path& f) {
             // The call gets the final name, while the foreign thing sits at that name with .part
             // added. The rows for the written state file and the pictures work the same way.
             callsign::write_online_file((f / "callsigns-online.txt").string(), {{"K1ABC", 1700000000.0}}, 1700000000);
         }},
        {"online pacing written", "callsigns-online.state.part",
         [](const fs::path& f) {
             callsign::write_feed_states((f / "callsigns-online.state").string(), {{"cluster", {1, 60}}});
         }},
        {"online pacing", "callsigns-online.state",
         [](const fs::path& f) { callsign::read_feed_states((f / "callsigns-online.state").string()); }},
        {"online lock", "callsigns-online.lock",
         [](const fs::path& f) { callsign::FileLock((f / "callsigns-online.lock").string()).try_lock(); }},
        {"MASTER.SCP", "MASTER.SCP", [](const fs::path& f) { callsign::parse_scp((f / "MASTER.SCP").string()); }},
        {"cty.dat", "cty.dat",
         [](const fs::path& f) {
             std::string error;
             cty::Database::load((f / "cty.dat").string(), &error, 1);
         }},
        {"picture", "fax.png.part",
         [](const fs::path& f) {
             // Two by two pixels of one byte each, which is why four bytes are enough.
             const unsigned char pixels[4] = {0, 255, 255, 0};
             sig::write_png_gray8((f / "fax.png").string(), 2, 2, pixels, nullptr);
         }},
        {"new picture", "sstv.png.part",
         [](const fs::path& f) {
             const unsigned char pixels[4] = {0, 255, 255, 0};
             sig::write_png_new((f / "sstv.png").string(), 2, 2, 1, pixels, nullptr);
         }},
        {"decoder WAV", "period.wav",
         [](const fs::path& f) { quietly([&] { write_period_wav(f / "period.wav", std::vector<float>(120, 0.1f)); }); }},
        {"WAV output", "out.wav", [](const fs::path& f) { quietly([&] { live::WavFile((f / "out.wav").string(), 12000, false); }); }},
        {"pid file", "morlith.pid", [](const fs::path& f) { quietly([&] { platform::PidFile((f / "morlith.pid").string()); }); }},
        {"pid file read by --kill", "morlith.pid",
         [](const fs::path& f) { quietly([&] { platform::daemon_of_pid_file((f / "morlith.pid").string()); }); }},
        {"daemon log", "morlith.log",
         [](const fs::path& f) {
             // This runs in the forked child, so unsetting the variable does not reach the test
             // process or later rows.
             quietly([&] {
                 ::unsetenv("NOTIFY_SOCKET");
                 auto run = platform::DaemonRun::detach((f / "morlith.log").string(), std::chrono::seconds(2),
                                                        [](unsigned long) {});
                 // Only the daemon itself gets here: it says something and ends.
                 std::fputs("daemon output\n", stdout);
                 // `_exit` does not flush stdio buffers, so without this the text might never
                 // reach the log and the row would not exercise a write.
                 std::fflush(stdout);
                 ::_exit(0);
             });
         }},
        {"control socket", "ctl.sock",
         [](const fs::path& f) {
             quietly([&] {
                 int fd = platform::os::local_server((f / "ctl.sock").string());
                 ::close(fd);
             });
         }},
        {"audio socket", "audio.sock",
         [](const fs::path& f) {
             quietly([&] {
                 int fd = platform::os::audio_server((f / "audio.sock").string());
                 ::close(fd);
             });
         }},
    };
    return table;
}

// Runs `act` in a child process; false when it had not ended after `limit`.
bool ends_in_time(const std::function<void()>& act, std::chrono::seconds limit) {
    // The child works on a copy of the process: descriptors, locks and environment changes go away
    // with it, and only what it did to the folder stays for the parent to check.
    pid_t child = ::fork();
    if (child == 0) {
        // Leaving through `_exit` keeps the child from returning into the test loop and from
        // running the parent's exit handlers.
        act();
        ::_exit(0);
    }
    // The steady clock keeps the limit right even if the wall clock is set while waiting.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG the result is 0 as long as the child runs, so the loop polls every 20 ms; a
    // limit of 10 s means at most about 500 rounds.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        // SIGKILL also ends a child stuck in an open on a FIFO. The blocking wait after it reaps
        // the child, so it is gone before the caller's folder is.
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Only the time is judged here; `status` is not looked at, and the callers check the files for
    // the rest.
    return true;
}

uid_t nobody() {
    // Without an entry in the account database the lookup gives null, and the number commonly used
    // for nobody on Linux stands in.
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// Puts type and permission bits, owner and size into one comparable string. A regular file of mode
// 0666 owned by 65534 with the five bytes of "keep\n" gives "33206/65534/5". The content is not
// part of it and is compared separately.
std::string describe(const struct stat& st) {
    return std::to_string(st.st_mode) + "/" + std::to_string(st.st_uid) + "/" + std::to_string(st.st_size);
}

}  // namespace

TEST(OwnedFiles, FifoAtThePathNeverHoldsTheEngine) {
    for (const auto& target : targets()) {
        // A new folder for each row, so that leftovers of one engine call cannot change the next.
        TempDir dir;
        const fs::path fifo = dir / target.planted;
        ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
        EXPECT_TRUE(ends_in_time([&] { target.act(dir.path()); }, std::chrono::seconds(10))) << target.what;
        struct stat st {};
        // lstat looks at the name itself. An untouched FIFO ends the row here; otherwise the name
        // must be gone or hold a regular file or a socket.
        if (::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) continue;
        // Replacing the FIFO by a new file is fine too.
        EXPECT_TRUE(::lstat(fifo.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISSOCK(st.st_mode)) << target.what;
    }
}

TEST(OwnedFiles, PlantedLinkIsNeverWrittenThrough) {
    for (const auto& target : targets()) {
        TempDir dir;
        // The victim lies outside the folder given to `act`, so it can be reached only through the
        // link.
        const fs::path folder = dir / "state";
        fs::create_directory(folder);
        const fs::path victim = dir / "victim";
        write_file(victim, "keep\n");
        ::chmod(victim.c_str(), 0644);
        fs::create_symlink(victim, folder / target.planted);
        EXPECT_TRUE(ends_in_time([&] { target.act(folder); }, std::chrono::seconds(10))) << target.what;
        EXPECT_EQ("keep\n", read_file(victim)) << target.what;
        struct stat st {};
        ASSERT_EQ(0, ::stat(victim.c_str(), &st));
        // A chmod through the link would leave the content intact, so the mode is checked too. The
        // mask drops the file type: 0100644 becomes 0644.
        EXPECT_EQ(0644u, st.st_mode & 07777) << target.what;
    }
}

TEST(OwnedFiles, AnotherAccountsFileIsLeftAlone) {
    for (const auto& target : targets()) {
        TempDir dir;
        const fs::path file = dir / target.planted;
        write_file(file, "keep\n");
        ::chmod(file.c_str(), 0666);
        // Giving a file away needs privileges, so an ordinary account skips the whole test here.
        // Group -1 leaves the group as it is. Mode 0666 means the permission bits alone would not
        // stop a write.
        if (::chown(file.c_str(), nobody(), static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "cannot give a file away";
        struct stat before {};
        ASSERT_EQ(0, ::lstat(file.c_str(), &before));
        EXPECT_TRUE(ends_in_time([&] { target.act(dir.path()); }, std::chrono::seconds(10))) << target.what;
        struct stat after {};
        if (::lstat(file.c_str(), &after) != 0) continue;  // removed as a stale name: not written
        // Another inode means the name now leads to a different file. Only with the same inode do
        // the comparisons below speak about the foreign file.
        if (after.st_ino != before.st_ino) continue;          // replaced by a file of our own
        EXPECT_EQ(describe(before), describe(after)) << target.what;
        EXPECT_EQ("keep\n", read_file(file)) << target.what;
    }
}
