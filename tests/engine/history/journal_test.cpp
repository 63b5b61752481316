/*
 * Tests the journal file that JournalSink appends events to, one JSON object per line. Writers in
 * other processes, a lock held elsewhere, a missing folder, a deleted file and a write that fails
 * part-way are each set up for real on a temporary folder. The file is then read back, and the
 * lines are counted, parsed or compared. The event number is stored as the track, which tells the
 * lines apart.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/history/event_log.hpp"
#include "support/stderr_capture.hpp"
#include "platform/child.hpp"
#include "support/test_support.hpp"

using testing_support::TempDir;

namespace {

// The keys of the journal writer's events, in the order they must come.
std::vector<std::string> keys_for(const std::string& kind) {
    // The list is compared in order with the keys of a parsed line, so a new or moved key in the
    // writer's events has to be changed here too.
    std::vector<std::string> keys{"t", "receiver", "channel", "mode"};
    if (kind == "detected") keys.push_back("variant");
    for (const char* k : {"rf_hz", "audio_hz", "bw_hz", "track", "kind", "snr"}) keys.push_back(k);
    if (kind == "text") keys.insert(keys.end(), {"text", "calls"});
    if (kind == "spot") keys.insert(keys.end(), {"call", "conf", "grid", "evidence", "country", "check"});
    if (kind == "decoder-stopped") keys.insert(keys.end(), {"seconds", "chars"});
    return keys;
}

sig::SignalEvent small_event(int n) {
    sig::SignalEvent e;
    e.kind = sig::EventKind::lost;
    e.track = static_cast<std::uint32_t>(n);
    return e;
}

}  // namespace

TEST(Journal, EightProcessesLeaveWholeLinesInOrderOfKeys) {
    TempDir dir;
    const std::string path = (dir / "signal-events.jsonl").string();
    constexpr int writers = 8, each = 120;
    std::vector<std::unique_ptr<platform::Child>> children;
    // Separate processes share no mutex, so only coordination through the file itself can keep
    // their lines whole.
    for (int w = 0; w < writers; ++w)
        children.push_back(platform::Child::start(
            {testing_support::bin("morlith-journal-writer"), path, std::to_string(each), std::to_string(w)}));
    // Each child must have ended before the file is read, as the line count below expects the
    // output of them all.
    for (auto& c : children) EXPECT_EQ(c->wait(), 0);

    const auto lines = text_lines(testing_support::read_file(path));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(writers * each));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        ASSERT_FALSE(ec) << line.substr(0, 200);
        ASSERT_TRUE(v.is_object());
        const auto& o = v.as_object();
        std::vector<std::string> keys;
        // Boost.JSON objects keep their keys in the order they were read, so this gives the order
        // in the file.
        for (const auto& kv : o) keys.emplace_back(kv.key());
        const std::string kind(o.at("kind").as_string());
        EXPECT_EQ(keys, keys_for(kind)) << line.substr(0, 200);
        const std::string receiver(o.at("receiver").as_string());
        // Receiver and track together name one event. As many distinct pairs as lines means that
        // none of the 960 was written twice in place of another.
        seen.insert(receiver + "/" + std::to_string(o.at("track").as_int64()));
    }
    EXPECT_EQ(seen.size(), lines.size());
}

TEST(Journal, AppendWaitsForTheLockOfAnotherDescriptor) {
    TempDir dir;
    const std::string path = (dir / "j.jsonl").string();
    sig::JournalSink sink(path);
    sink.emit({}, small_event(1));
    // A flock lock belongs to the open file, not to the process. This second open therefore blocks
    // the sink although both are in one process.
    int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        sink.emit({}, small_event(2));
        done = true;
    });
    // The pause gives the thread time to reach the lock. If the append did not wait, done would be
    // true by then and a second line would be in the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done.load());
    // The lock is advisory, so the file can still be read while it is held.
    EXPECT_EQ(text_lines(testing_support::read_file(path)).size(), 1u);
    ::flock(held, LOCK_UN);
    ::close(held);
    writer.join();
    EXPECT_EQ(text_lines(testing_support::read_file(path)).size(), 2u);
}

TEST(Journal, MissingFolderWarnsOncePerPathUntilAnAppendSucceeds) {
    TempDir dir;
    const auto folder = dir / "missing";
    const std::string first = (folder / "a.jsonl").string(), second = (dir / "gone" / "b.jsonl").string();
    // Two sinks share the first path, so a warning remembered per sink would come twice. Fifteen
    // failed appends must give two warnings, one for each path.
    sig::JournalSink a(first), a_again(first), b(second);
    StderrCapture capture(dir / "stderr.txt");
    for (int i = 0; i < 5; ++i) {
        a.emit({}, small_event(i));
        a_again.emit({}, small_event(i));
        b.emit({}, small_event(i));
    }
    EXPECT_EQ(capture.text(), "Signal journal " + first + ": No such file or directory\n" + "Signal journal " + second +
                                  ": No such file or directory\n");
    std::filesystem::create_directory(folder);
    // A successful append ends the silence for this path. Of the two failures after the folder is
    // removed, the first warns again and the second does not, which makes three in all.
    a.emit({}, small_event(9));
    std::filesystem::remove_all(folder);
    a.emit({}, small_event(10));
    a.emit({}, small_event(11));
    const auto warnings = text_lines(capture.text());
    capture.restore();
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[2], "Signal journal " + first + ": No such file or directory");
}

TEST(Journal, FileIsRecreatedAndOpenToOthersToRead) {
    TempDir dir;
    const std::string path = (dir / "j.jsonl").string();
    sig::JournalSink sink(path);
    sink.emit({}, small_event(1));
    // The sink has to find the file by its path for each append. A descriptor kept from the first
    // one would write into the deleted file, and no new file would appear.
    std::filesystem::remove(path);
    sink.emit({}, small_event(2));
    auto lines = text_lines(testing_support::read_file(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"track\":2"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The umask may take away read access for group and others, so the test only demands that
    // nothing beyond 0644 is set and that the owner can read and write.
    EXPECT_EQ(st.st_mode & 0777 & ~0644u, 0u);
    EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(Journal, EngineSinksMakeTheJournalFolder) {
    TempDir dir;
    // Without a journal path, only the stderr sink is made.
    EXPECT_EQ(sig::engine_event_sinks("").size(), 1u);
    const auto folder = dir / "state" / "journal";
    auto sinks = sig::engine_event_sinks((folder / "signal-events.jsonl").string());
    ASSERT_EQ(sinks.size(), 2u);
    EXPECT_TRUE(std::dynamic_pointer_cast<sig::StderrSink>(sinks[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<sig::JournalSink>(sinks[1]));
    // The folder already exists here, before the first emit, and is open to its owner only.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    sinks[1]->emit({}, small_event(1));
    EXPECT_EQ(text_lines(testing_support::read_file(folder / "signal-events.jsonl")).size(), 1u);
}

// A full disk mid-line leaves nothing behind, and a line torn by a writer that died is
// ended by the next one: every line stays valid JSON.
TEST(Journal, FullDiskAndTornTailLeaveWholeLines) {
    TempDir dir;
    const std::string path = (dir / "signal-events.jsonl").string();
    sig::JournalSink sink(path);
    sink.emit({}, small_event(1));
    const std::string one = testing_support::read_file(path);

    // The file may grow by only a few bytes: the write fails part-way (EFBIG, like ENOSPC).
    pid_t child = ::fork();
    // The limit applies to a whole process, so it is set in a child and the test itself can go on
    // writing. Exceeding it raises SIGXFSZ, which would kill the child; with the signal ignored,
    // write reports an error instead.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Ten more bytes fit, fewer than one line needs, so the append stops in the middle of a
        // record.
        rlimit limit{static_cast<rlim_t>(one.size() + 10), RLIM_INFINITY};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        sig::JournalSink(path).emit({}, small_event(2));
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The bytes that did fit must be gone again: the file is the same as before the failed append.
    EXPECT_EQ(one, testing_support::read_file(path));

    {
        std::ofstream torn(path, std::ios::app | std::ios::binary);
        // This record has no end and no newline, like one whose writer died. Without a newline put
        // in first, the next record would be glued to it and both would be unreadable.
        torn << R"({"t":"2026-01-01T00:00:00.000Z","receiver":"rx","cha)";
    }
    sink.emit({}, small_event(3));
    const auto lines = text_lines(testing_support::read_file(path));
    // The first event, the torn text on a line of its own, and the new event. Only the first and
    // the last are parsed, as the torn one stays incomplete.
    ASSERT_EQ(3u, lines.size());
    boost::system::error_code ec;
    boost::json::parse(lines[0], ec);
    EXPECT_FALSE(ec);
    boost::json::value last = boost::json::parse(lines[2], ec);
    ASSERT_FALSE(ec) << lines[2];
    EXPECT_EQ(3, last.as_object().at("track").as_int64());
}
