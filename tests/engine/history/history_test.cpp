/*
 * Runs the SQLite history from writing to reading: observations go through HistoryWriter into the
 * minutes table and are checked both as raw rows and through read_history. Two helpers open the
 * database directly, one to see the stored layout and one to prepare or damage files. Times are
 * counted from a recent even minute, since old rows are pruned. Further tests cover schema
 * versions, file permissions, the match between a descriptor and a path, and the parsing of decode
 * timestamps.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/history/activity_history.hpp"
#include "engine/history/history_store.hpp"
#include "engine/history/owned_database.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;
using testing_support::TempDir;

namespace {

// An even minute an hour ago: recent enough to survive the retention pruning.
const double noon = std::floor((static_cast<double>(std::time(nullptr)) - 3600) / 120) * 120;

// The writer goes out of scope at the end, and callers read the file right after. They depend on
// its destructor having stored what was queued.
void write_all(const std::string& path, const std::vector<HistoryObservation>& observations) {
    HistoryWriter writer(path, 7);
    for (const auto& o : observations) writer.enqueue(o);
}

// A raw row of the table. For the counts blob only the length is kept, since read_history checks
// the values.
struct Row {
    std::string mode;
    long long frequency;
    long long minute;
    long long mask;
    int counts_bytes;
};

// Reads the table without read_history, so an error shared by the writer and the reader cannot
// hide. The ORDER BY gives the rows a fixed order to compare.
std::vector<Row> rows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT mode,frequency,minute,mask,length(counts) FROM minutes ORDER BY mode,minute", -1, &s,
                       nullptr);
    std::vector<Row> out;
    // SQLite's text pointer is valid only until the next step, so each row copies it into a
    // string.
    while (sqlite3_step(s) == SQLITE_ROW)
        out.push_back({reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), sqlite3_column_int64(s, 1),
                       sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3), sqlite3_column_int(s, 4)});
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// sqlite3_open creates a missing file, so this helper also builds databases from nothing. The
// ASSERT macros need a function returning void, and a failure leaves this helper but not the test
// that called it.
void run_sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

TEST(HistoryWriter, StoresIntervalsInTheirMinuteSlotsAndSkipsOffGridOnes) {
    TempDir dir;
    std::string path = (dir / "history.sqlite3").string();
    // An interval's slot is its offset in the minute divided by the mode's period: FT4 at 52.5 s
    // is 52.5 / 7.5 = 7, JS8 at 30 s is 30 / 15 = 2, JS8-TURBO at 6 s is 6 / 6 = 1. That slot is
    // the bit set in mask.
    write_all(path, {
        {"r1", "FT8", 14074000.4, noon + 15, 0},           // zero decodes are stored
        {"r1", "FT4", 14080000, noon + 7.5, 3},            // slot 1
        {"r1", "FT4", 14080000, noon + 52.5, 4},           // slot 7
        {"r1", "FT8", 14074000, noon + 10, 9},             // not on the 15 s grid
        {"r1", "WSPR", 14095600, noon + 60, 1},            // odd minute
        {"r1", "WSPR", 14095600, noon + 120, 2},           // even minute, bit 0
        {"r1", "JS8-TURBO", 14078000, noon + 6, 5},        // 80-byte counts
        {"r1", "JS8", 14078000, noon + 30.0004, 6},        // rounds onto the grid
        {"r1", "JS8", 14078000, noon + 45.002, 7},         // 2 ms off: skipped
        {"r1", "FT8", 999.9, noon, 1},                     // dial too low
        {"r1", "MSK144", 14074000, noon, 1},               // not a history mode
    });
    auto stored = rows(path);
    // The base time is a multiple of 120 s, so the division is exact. Subtracting this minute
    // makes the expected rows independent of when the test runs.
    long long m = static_cast<long long>(noon) / 60;
    std::vector<std::tuple<std::string, long long, long long, long long, int>> got;
    for (const auto& r : stored) got.emplace_back(r.mode, r.frequency, r.minute - m, r.mask, r.counts_bytes);
    // Both FT4 intervals share one row with two bits set. The WSPR row sits two minutes on, as its
    // period is 120 s.
    std::vector<std::tuple<std::string, long long, long long, long long, int>> want = {
        {"FT4", 14080000, 0, (1 << 1) | (1 << 7), 64},
        {"FT8", 14074000, 0, 1 << 1, 64},
        {"JS8", 14078000, 0, 1 << 2, 64},
        {"JS8-TURBO", 14078000, 0, 1 << 1, 80},
        {"WSPR", 14095600, 2, 1, 64},
    };
    EXPECT_EQ(got, want);

    auto read = read_history(path, noon, noon + 300);
    std::vector<std::tuple<std::string, double, double, std::uint64_t>> back;
    // Start times are rebuilt from minute and slot, so 30.0004 comes back as exactly 30. The FT8
    // entry with zero decodes is returned as well: its bit is set, which tells "nothing heard"
    // from "not observed".
    for (const auto& o : read) back.emplace_back(o.mode, o.dial_hz, o.period_start - noon, o.decodes);
    std::sort(back.begin(), back.end());
    std::vector<std::tuple<std::string, double, double, std::uint64_t>> expected = {
        {"FT4", 14080000, 7.5, 3}, {"FT4", 14080000, 52.5, 4}, {"FT8", 14074000, 15, 0},
        {"JS8", 14078000, 30, 6},  {"JS8-TURBO", 14078000, 6, 5}, {"WSPR", 14095600, 120, 2},
    };
    EXPECT_EQ(back, expected);
}

TEST(HistoryWriter, KeepsTheFirstCountOfASlot) {
    TempDir dir;
    std::string path = (dir / "h.sqlite3").string();
    // The second count arrives through the same writer, and the third, 11, through a new one on
    // the existing file. The first value, 5, must win in both cases. Another receiver has its own
    // row and is not affected.
    write_all(path, {{"r", "FT8", 7074000, noon, 5}, {"r", "FT8", 7074000, noon, 9}});
    write_all(path, {{"r", "FT8", 7074000, noon, 11}, {"other", "FT8", 7074000, noon, 2}});
    auto read = read_history(path, noon, noon + 15);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].receiver, "other");
    EXPECT_EQ(read[0].decodes, 2u);
    EXPECT_EQ(read[1].receiver, "r");
    EXPECT_EQ(read[1].decodes, 5u);
}

TEST(HistoryRead, WindowLimitsAndMissingFile) {
    TempDir dir;
    std::string path = (dir / "h.sqlite3").string();
    // Reading must not create the database: the missing file gives an empty result and is still
    // missing afterwards.
    EXPECT_TRUE(read_history((dir / "none.sqlite3").string(), 0, 1e10).empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "none.sqlite3"));
    EXPECT_TRUE(read_history("", 0, 1e10).empty());

    write_all(path, {{"r", "FT8", 7074000, noon, 1}, {"r", "FT8", 7074000, noon + 15, 2}});
    // The 12:00:15 interval ends at 12:00:30, one second after `to`: still in.
    auto a = read_history(path, noon + 1, noon + 29);
    // The interval at the base minute starts before the window's lower limit and is left out.
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].period_start, noon + 15);
    // Now the end lies 1.5 s past the upper limit, which is more than the reader tolerates.
    EXPECT_TRUE(read_history(path, noon + 1, noon + 28.5).empty());
}

TEST(HistoryDatabase, SchemaVersionsAndBadRows) {
    TempDir dir;
    std::string newer = (dir / "v3.sqlite3").string();
    // A schema number above the known one is refused both when opening and when reading, before
    // any table is looked at.
    run_sql(newer, "PRAGMA user_version=3");
    EXPECT_EQ(error_of([&] { DB(newer, true); }), "Unsupported history schema");
    EXPECT_EQ(error_of([&] { read_history(newer, 0, 1e10); }), "Unsupported history schema");

    std::string old = (dir / "v0.sqlite3").string();
    // A file whose version was not set reports 0. Opening it through DB raises that to 2, even
    // though it already holds a foreign table.
    run_sql(old, "CREATE TABLE unrelated(x)");
    { DB db(old, true); }
    sqlite3* h = nullptr;
    sqlite3_open(old.c_str(), &h);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(h, "PRAGMA user_version", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
    sqlite3_close(h);

    std::string no_table = (dir / "nt.sqlite3").string();
    // The reader accepts version 0 but does not create the table, so SQLite's own message comes
    // through.
    run_sql(no_table, "CREATE TABLE other(x)");
    EXPECT_EQ(error_of([&] { read_history(no_table, 0, 1e10); }), "no such table: minutes");

    std::string bad = (dir / "bad.sqlite3").string();
    write_all(bad, {{"r", "FT8", 7074000, noon, 1}});
    // An FT8 minute has four slots, bits 0 to 3, so the largest valid mask is 15 and 16 sets a bit
    // that has no slot.
    run_sql(bad, "UPDATE minutes SET mask=16");
    EXPECT_EQ(error_of([&] { read_history(bad, 0, 1e10); }), "Invalid history mask");
    // The writer replaces a damaged row with what it stores now, says so once, and goes on.
    const std::string where = " in the stored minute " + std::to_string(static_cast<long long>(noon) / 60) +
                              " of r FT8 7074000 Hz; the row is replaced\n";
    testing::internal::CaptureStderr();
    // This write meets the bad mask, reports it and replaces the row. The next one finds a sound
    // row and stays silent, which is why the mask message appears once.
    write_all(bad, {{"r", "FT8", 7074000, noon + 15, 1}});
    write_all(bad, {{"r", "FT8", 7074000, noon + 30, 2}});
    // One byte is too short for the counts of a minute, which gives the second message.
    run_sql(bad, "UPDATE minutes SET counts=x'00'");
    write_all(bad, {{"r", "FT8", 7074000, noon + 45, 3}});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "Invalid history mask" + where + "Invalid history counts" + where);
    auto rows = read_history(bad, 0, 1e10);
    // Replacing a row drops the slots it held, so only the interval from the last write is left.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].period_start, noon + 45);
}

TEST(HistoryDatabase, CreatesPrivateFilesAndRefusesOthers) {
    TempDir dir;
    std::string path = (dir / "new" / "deeper" / "h.sqlite3").string();
    { DB db(path, true); }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new" / "deeper").c_str(), &st), 0);
    // Folders that had to be created are open to the owner only, and so is the file, without the
    // execute bit.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { DB((dir / "folder").string(), true); }), "Cannot open history file");
    EXPECT_EQ(error_of([&] { DB("/dev/null", true); }), "History file must be owned by this user");
}

TEST(OwnedDatabase, OpensOnlyTheFileTheDescriptorHolds) {
    TempDir dir;
    std::string a = (dir / "a.sqlite3").string();
    std::string b = (dir / "b.sqlite3").string();
    // Neither file exists yet, so open_state_file has to create both as well as return their
    // descriptors.
    int fa = history::open_state_file(a);
    int fb = history::open_state_file(b);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    sqlite3* db = nullptr;
    EXPECT_EQ(history::open_same_file(fa, b, &db, SQLITE_OPEN_READWRITE), SQLITE_CANTOPEN);
    // SQLite can hand out a connection even when opening fails, so it is closed after each
    // attempt. Closing a null pointer does nothing.
    sqlite3_close(db);
    db = nullptr;
    EXPECT_EQ(history::open_same_file(fb, b, &db, SQLITE_OPEN_READWRITE), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    // A path swapped for another file after the check is refused.
    std::filesystem::rename(a, b);
    db = nullptr;
    // The rename put the first file under path b, while fb still holds the file that was there
    // before. The same pair that passed above now names two different files.
    EXPECT_EQ(history::open_same_file(fb, b, &db, SQLITE_OPEN_READWRITE), SQLITE_CANTOPEN);
    sqlite3_close(db);
    ::close(fa);
    ::close(fb);
}

TEST(DecodeTimestamp, AcceptsOnlyRealMoments) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> want;
    };
    // The two-digit year counts from 2000, so 000101 gives 946684800. The refused entries are 29
    // February outside a leap year, months 13 and 0, 31 April, hour 24, minute 60, second 60, and
    // then wrong shapes: a misplaced or replaced underscore, a missing digit and a letter.
    const Case cases[] = {
        {"240229_120000", 1709208000},
        {"250101_120000", 1735732800},
        {"000101_000000", 946684800},
        {"230229_120000", std::nullopt},
        {"241301_000000", std::nullopt},
        {"240001_000000", std::nullopt},
        {"240431_000000", std::nullopt},
        {"240101_240000", std::nullopt},
        {"240101_236000", std::nullopt},
        {"240101_235960", std::nullopt},
        {"24010_1200000", std::nullopt},
        {"240101_12000", std::nullopt},
        {"2401011120000", std::nullopt},
        {"24o101_120000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(launcher::decode_timestamp(c.text), c.want) << c.text;
}
