// Log trimming: line stamps in both forms, and the removal of a file's old head in place
// while an engine may be appending under its locks.
#include "gui/support/trim_log.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace testing_support;

// Passes the line as a begin and end pointer pair; a result of 0 means that no usable stamp was
// found.
double stamp(const std::string& line) { return launcher::log_line_time(line.data(), line.data() + line.size()); }

const double y2025 = 1735689600;  // 2025-01-01 00:00:00 UTC

// Hours, minutes and months out of range give 0, but the day is not checked against its month: 31
// + 28 + 31 + 30 = 120 days after 1 January is 1 May, which is what 31 April yields.
TEST(LogLineTime, ReadsBothStampForms) {
    struct Case {
        std::string line;
        double time;
    } cases[] = {
        {"250101_000000  14.074 Rx FT8 -5 0.1 1200 CQ K1ABC FN42", y2025},
        {"2025-01-01 00:00:00Z [RSPdx · DX1] Receiver stopped.", y2025},
        {"20250101000000 packed together", y2025},
        {"{\"t\":\"250101_000010\",\"kind\":\"text\"}", y2025 + 10},
        {"{\"t\":\"2025-01-01 00:00:20Z\"}", y2025 + 20},
        {"1999-12-31 23:59:59Z too early", 0},
        {"2025-01-01 00:00:60Z", y2025 + 60},  // a leap second is accepted
        {"2025-13-01 00:00:00Z", 0},
        {"2025-01-01 24:00:00Z", 0},
        {"2025-01-01 00:60:00Z", 0},
        {"2025-04-31 00:00:00Z", y2025 + 120 * 86400},  // 31 April rolls into 1 May
        {"                    2025-01-01 00:00:00Z", 0},  // digits past the 32nd character
        {"no stamp here", 0},
        {"", 0},
    };
    // Exact comparison of doubles is fine here, since whole seconds of this size are represented
    // exactly.
    for (auto& c : cases) EXPECT_EQ(stamp(c.line), c.time) << c.line;
}

// Formats in UTC, as the Z promises, so the stamp reads back as t whatever the machine's time
// zone; a fraction of a second is dropped.
std::string gui_line(double t, const std::string& text) {
    char buffer[64];
    std::time_t s = static_cast<std::time_t>(t);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%SZ ", std::gmtime(&s));
    return buffer + text + "\n";
}

class TrimLog : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = (dir / "gui.log").string();
};

// The cut falls before the first dated line that reaches the limit. Undated lines go or stay with
// their surroundings, and an old stamp after the cut stays too, because nothing behind the cut is
// judged again.
TEST_F(TrimLog, CutsAtTheFirstLineInsideTheLimit) {
    std::string old = gui_line(y2025, "old") + "undated before the cut\n" + gui_line(y2025 + 5, "older");
    std::string kept = gui_line(y2025 + 100, "new") + "undated after\n" + gui_line(y2025 + 1, "late old line");
    write_file(path, old + kept);
    // The result is the number of bytes removed, which equals the offset of the first line kept.
    EXPECT_EQ(launcher::trim_log(path, y2025 + 50), static_cast<std::int64_t>(old.size()));
    EXPECT_EQ(read_file(path), kept);
}

// A fresh first dated line settles it: the older line below does not cause a cut. Without any
// dated line there is nothing to measure by, so the file stays whole.
TEST_F(TrimLog, LeavesFilesWithNothingOldAlone) {
    struct Case {
        std::string text;
    } cases[] = {
        {gui_line(y2025 + 100, "fresh head") + gui_line(y2025, "older below")},
        {"no dated line\nat all\n"},
    };
    for (auto& c : cases) {
        write_file(path, c.text);
        EXPECT_EQ(launcher::trim_log(path, y2025 + 50), 0);
        EXPECT_EQ(read_file(path), c.text);
    }
    EXPECT_EQ(launcher::trim_log((dir / "missing.log").string(), y2025), 0);
    // Trimming must not create the file it failed to find.
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.log"));
}

TEST_F(TrimLog, EmptiesAFileWhoseLinesAreAllOld) {
    std::string text = gui_line(y2025, "a") + gui_line(y2025 + 1, "b") + gui_line(y2025 + 2, "last without line end");
    // Drops the final line feed, so the unfinished last line must still be counted and removed.
    text.pop_back();
    write_file(path, text);
    EXPECT_EQ(launcher::trim_log(path, y2025 + 50), static_cast<std::int64_t>(text.size()));
    EXPECT_EQ(read_file(path), "");
}

TEST_F(TrimLog, FindsTheCutInALargeFile) {
    // About 3 MB of old lines, then new ones: the halving search must land on the first new line.
    std::string text;
    for (int i = 0; i < 60000; ++i) text += gui_line(y2025 + i, "old line number " + std::to_string(i));
    std::size_t cut = text.size();
    std::string kept;
    for (int i = 0; i < 1000; ++i) kept += gui_line(y2025 + 100000 + i, "new line " + std::to_string(i));
    write_file(path, text + kept);
    // The limit equals the stamp of the first new line, which must stay: only lines strictly older
    // are cut. The old stamps end at second 59999, well before it.
    EXPECT_EQ(launcher::trim_log(path, y2025 + 100000), static_cast<std::int64_t>(cut));
    EXPECT_EQ(read_file(path), kept);
}

TEST_F(TrimLog, WaitsForAnEngineAppendingUnderItsLocks) {
    std::string text = gui_line(y2025, "old") + gui_line(y2025 + 100, "new");
    write_file(path, text);
    int held = ::open(path.c_str(), O_RDWR | O_APPEND);
    ASSERT_GE(held, 0);
    // The braces zero the whole struct; open file description locks require l_pid to be 0.
    struct flock byte {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    // A lock may cover bytes beyond the end of the file, so this one marks an append in progress
    // without touching any content.
    byte.l_start = 0x7FFFFFFFFFFFFFFE;
    byte.l_len = 1;
    // This kind of lock belongs to the open file description, so it also holds off another
    // descriptor in the same process. Ordinary fcntl locks would not conflict here, and the trim
    // would run straight through.
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &byte), 0);  // as ALL.TXT is appended
    auto trim = std::async(std::launch::async, [&] { return launcher::trim_log(path, y2025 + 50); });
    // Still waiting after 200 ms shows that the trim is blocked by the lock and has not finished
    // early.
    EXPECT_EQ(trim.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    std::string appended = gui_line(y2025 + 200, "appended while locked");
    ASSERT_EQ(::write(held, appended.data(), appended.size()), static_cast<ssize_t>(appended.size()));
    ::close(held);  // the append is done: the lock goes with the descriptor
    // Only the old line counts as removed; the line appended during the wait must survive behind
    // the new one.
    EXPECT_EQ(trim.get(), static_cast<std::int64_t>(gui_line(y2025, "old").size()));
    EXPECT_EQ(read_file(path), gui_line(y2025 + 100, "new") + appended);
}

}  // namespace
