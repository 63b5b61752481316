/*
 * Checks HeardDatabase on real SQLite files: its schema, how hearings are merged and expire, and
 * what happens when files are damaged, locked or shared. record only queues a hearing and flush
 * writes the queue, so tests flush before they read with row, known or size. Separate sqlite3
 * connections inspect the file from outside or hold its lock. Most tests pass in a Clock whose
 * time they set themselves; the others pass a null clock.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "engine/callsign/callsign_db.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
using callsign::HeardDatabase;
namespace fs = std::filesystem;

namespace {

constexpr double day = 86400;
constexpr double t0 = 1800000000;  // the tests' "now"

// The function from fn keeps a pointer to this object, so a test can move time for an open
// database by assigning now. The Clock must therefore stay in place and outlive the database,
// which is why tests declare it first.
struct Clock {
    double now = t0;
    std::function<double()> fn() {
        return [this] { return now; };
    }
};

// Returns the first column of each row, joined by newlines, with NULL as empty text. The
// connection is read-only, so looking cannot create or change the file. A statement that cannot be
// prepared gives the same empty result as one without rows.
std::string sql_text(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK)
        while (sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(s, 0);
            out.append(out.empty() ? "" : "\n").append(text ? reinterpret_cast<const char*>(text) : "");
        }
    // The statement has to be finalized first, since sqlite3_close refuses to close a connection
    // that still has one. Finalizing a null statement does nothing.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// Lets the results of known be compared without depending on the order in which they are returned.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

TEST(HeardDatabase, SchemaUserVersionAndWalAreExact) {
    TempDir dir;
    // The folder "sub" does not exist yet, so opening the database must create it as well.
    const fs::path file = dir / "sub" / "callsigns.sqlite";
    { HeardDatabase db(file.string(), nullptr); }
    EXPECT_EQ(sql_text(file, "PRAGMA user_version"), "1");
    // WAL mode is stored in the file itself, which is why this new connection sees it after the
    // database was closed.
    EXPECT_EQ(sql_text(file, "PRAGMA journal_mode"), "wal");
    // SQLite keeps the text of each CREATE statement, so even a change of spacing in the schema
    // fails here. Ordering by rowid gives the order of creation.
    EXPECT_EQ(sql_text(file, "SELECT sql FROM sqlite_master ORDER BY rowid"),
              "CREATE TABLE calls(call TEXT PRIMARY KEY NOT NULL, first_heard INTEGER NOT NULL, last_heard INTEGER NOT "
              "NULL, hearings INTEGER NOT NULL, modes TEXT NOT NULL, last_band TEXT NOT NULL, updated INTEGER NOT "
              "NULL) WITHOUT ROWID\n"
              "CREATE INDEX calls_last_heard ON calls(last_heard)\n"
              "CREATE INDEX calls_updated ON calls(updated)\n"
              "CREATE TABLE meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID");
}

TEST(HeardDatabase, ANewerUserVersionIsRefusedAndTheFileLeftUntouched) {
    TempDir dir;
    const fs::path file = dir / "callsigns.sqlite";
    {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        sqlite3_exec(db, "CREATE TABLE x(a); PRAGMA user_version=2", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const std::string before = read_file(file);
    try {
        HeardDatabase db(file.string(), nullptr);
        FAIL() << "opened";
    } catch (const callsign::DatabaseError& e) {
        EXPECT_EQ(std::string(e.what()), "Callsign database " + file.string() + ": unsupported schema version 2");
        // A newer schema must not look like damage, so that a caller can tell a file it may
        // replace from one it must leave alone.
        EXPECT_FALSE(e.corrupt);
    }
    // Equal bytes and no -wal file show that the version is checked before anything is written,
    // including the change to WAL mode.
    EXPECT_EQ(read_file(file), before);
    EXPECT_FALSE(fs::exists(file.string() + "-wal"));
}

TEST(HeardDatabase, GarbageIsReportedCorrupt) {
    TempDir dir;
    const fs::path file = dir / "callsigns.sqlite";
    // A SQLite file starts with a fixed header text, which a run of x does not contain.
    std::ofstream(file, std::ios::binary) << std::string(8192, 'x');
    try {
        HeardDatabase db(file.string(), nullptr);
        FAIL() << "opened";
    } catch (const callsign::DatabaseError& e) {
        EXPECT_TRUE(e.corrupt) << e.what();
    }
}

TEST(HeardDatabase, CountsHearingsModesAndBandsAcrossBatches) {
    TempDir dir;
    Clock clock;
    HeardDatabase db((dir / "c.sqlite").string(), clock.fn());
    const double a = t0 - 3000;
    db.record("K1ABC", a, "FT8", "40m");
    db.record("K1ABC", a + 15, "FT8", "40m");
    db.record("K1ABC", a + 30.7, "FT8", "20m");
    db.record("K1ABC", a + 30.2, "FT4", "30m");  // same second: counts once, band of the later call
    // flush returns the number of calls written, not of hearings: four records for one call give
    // 1.
    EXPECT_EQ(db.flush(), 1u);
    auto row = db.row("K1ABC");
    ASSERT_TRUE(row);
    // Times are cut to whole seconds. a, a + 15 and a + 30 are three hearings, because a + 30.7
    // and a + 30.2 fall in the same second.
    EXPECT_EQ(row->hearings, 3);
    EXPECT_EQ(row->first_heard, static_cast<long long>(a));
    EXPECT_EQ(row->last_heard, static_cast<long long>(a) + 30);
    EXPECT_EQ(row->modes, "FT4,FT8");
    EXPECT_EQ(row->last_band, "30m");

    // The same times again add nothing; an older batch keeps the band but lowers first.
    db.record("K1ABC", a, "FT8", "80m");
    db.record("K1ABC", a + 15, "FT8", "80m");
    db.flush();
    EXPECT_EQ(db.row("K1ABC")->hearings, 3);
    // This hearing is older than the whole row. It adds one to the count, moves first_heard back
    // and adds its mode, but the band still belongs to the newest hearing, at a + 30.
    db.record("K1ABC", a - 100, "WSPR", "10m");
    db.flush();
    row = db.row("K1ABC");
    EXPECT_EQ(row->hearings, 4);
    EXPECT_EQ(row->first_heard, static_cast<long long>(a) - 100);
    EXPECT_EQ(row->last_band, "30m");
    EXPECT_EQ(row->modes, "FT4,FT8,WSPR");
    // Being newer than a + 30, this one does replace the band.
    db.record("K1ABC", a + 100, "FT8", "17m");
    db.flush();
    EXPECT_EQ(db.row("K1ABC")->hearings, 5);
    EXPECT_EQ(db.row("K1ABC")->last_band, "17m");
}

TEST(HeardDatabase, RecordIgnoresBadTimesAndTheFuture) {
    TempDir dir;
    Clock clock;
    HeardDatabase db((dir / "c.sqlite").string(), clock.fn());
    // Up to 600 seconds ahead of the clock is tolerated and 601 is not. At the other end time 0 is
    // still accepted and -1 is refused.
    db.record("A1AA", t0 + 600, "FT8", "20m");
    db.record("B1BB", t0 + 601, "FT8", "20m");
    db.record("C1CC", 0, "FT8", "20m");
    db.record("D1DD", -1, "FT8", "20m");
    db.record("E1EE", std::nan(""), "FT8", "20m");
    db.record("", t0, "FT8", "20m");
    // Bad records are refused by record itself, so they never enter the queue and there is nothing
    // left for flush to sort out.
    EXPECT_EQ(db.queued(), 2u);
    db.flush();
    EXPECT_TRUE(db.row("A1AA"));
    EXPECT_TRUE(db.row("C1CC"));
    EXPECT_EQ(db.size(), 2);
}

// Known: two hearings inside the last 60 days, not two over the row's whole life.
TEST(HeardDatabase, KnownMeansTwoHearingsWithinSixtyDays) {
    TempDir dir;
    Clock clock;
    HeardDatabase db((dir / "c.sqlite").string(), clock.fn());
    db.record("ONCE1A", t0 - day, "FT8", "20m");
    db.record("TWICE1A", t0 - 30 * day, "FT8", "20m");
    db.record("TWICE1A", t0 - day, "FT8", "20m");
    db.record("OLD1A", t0 - 100 * day, "FT8", "20m");
    db.record("OLD1A", t0 - 99 * day, "FT8", "20m");
    db.record("SPAN1A", t0 - 100 * day, "FT8", "20m");  // one hearing long ago, one now
    db.record("SPAN1A", t0 - day, "FT8", "20m");
    db.flush();
    // TWICE1A was heard 30 days and 1 day ago, both inside the window. OLD1A has two hearings but
    // both are too old, and SPAN1A has only one that counts. The argument 0 asks for rows
    // regardless of when they were written.
    EXPECT_EQ(sorted(db.known(0)), (std::vector<std::string>{"TWICE1A"}));

    // A second hearing inside the window makes SPAN1A known; the one of 100 days ago
    // no longer counts.
    db.record("SPAN1A", t0 - 1000, "FT8", "20m");
    db.flush();
    // Three hearings were recorded for SPAN1A but the stored count is 2, so the one of 100 days
    // ago has been dropped from the row.
    EXPECT_EQ(db.row("SPAN1A")->hearings, 2);
    EXPECT_EQ(sorted(db.known(0)), (std::vector<std::string>{"SPAN1A", "TWICE1A"}));

    // 31 days later the first hearing of TWICE1A has left the window.
    clock.now = t0 + 31 * day;
    // By now the hearings of TWICE1A are 61 and 32 days old, which leaves one. Those of SPAN1A are
    // 32 and a little over 31 days old, so both still count.
    EXPECT_EQ(db.known(0), (std::vector<std::string>{"SPAN1A"}));
    // Incremental reads see only rows written since.
    EXPECT_TRUE(db.known(static_cast<long long>(t0) + 10).empty());
}

TEST(HeardDatabase, PruneFollowsTheClockChecks) {
    struct Case {
        int old_calls, fresh_calls;
        bool all_beyond_61_days;
        int deleted;
        std::string why;
    };
    // Pruning is refused when more than half of at least 20 calls would go: 11 of 20 is too many,
    // 10 of 20 is allowed, and 19 of 19 passes because the table is smaller. It is also refused
    // when nothing at all was heard in the last 61 days.
    const Case cases[] = {
        {19, 0, false, 19, ""},
        {11, 9, false, 0, "11 of 20 calls would expire at once; is the clock right?"},
        {10, 10, false, 10, ""},
        {3, 0, true, 0, "no call was heard in the last 61 days by this clock; is the clock right?"},
        {0, 0, false, 0, ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Clock clock;
        HeardDatabase db((dir / "c.sqlite").string(), clock.fn());
        // 60.5 days is past the 60-day limit but inside the 61 days of the clock check, so the
        // calls are due for deletion without tripping that check. 70 days trips it.
        const double old_time = c.all_beyond_61_days ? t0 - 70 * day : t0 - 60.5 * day;
        for (int i = 0; i < c.old_calls; ++i) db.record("OLD" + std::to_string(i) + "A", old_time, "FT8", "20m");
        for (int i = 0; i < c.fresh_calls; ++i) db.record("NEW" + std::to_string(i) + "A", t0 - day, "FT8", "20m");
        db.flush();
        std::string why;
        EXPECT_EQ(db.prune(&why), c.deleted) << c.old_calls << "/" << c.fresh_calls;
        EXPECT_EQ(why, c.why);
    }
}

TEST(HeardDatabase, AFailedFlushKeepsEveryHearingForTheNextOne) {
    TempDir dir;
    Clock clock;
    const std::string file = (dir / "c.sqlite").string();
    HeardDatabase db(file, clock.fn());
    // Keeps the blocked flush below from waiting long for the lock.
    db.busy_timeout_ms = 50;
    db.record("K1ABC", t0 - 100, "FT8", "20m");
    db.record("K1ABC", t0 - 50, "FT8", "20m");
    sqlite3* other = nullptr;
    sqlite3_open(file.c_str(), &other);
    // BEGIN IMMEDIATE takes the write lock at once, without changing any data, so the flush finds
    // the database busy.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    bool ok = true;
    // A result of 0 would also fit an empty queue; only the flag tells that writing failed.
    EXPECT_EQ(db.flush(&ok), 0u);
    EXPECT_FALSE(ok);
    db.record("K1ABC", t0 - 10, "FT4", "15m");
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(db.flush(&ok), 1u);
    EXPECT_TRUE(ok);
    auto row = db.row("K1ABC");
    // The two hearings kept from the failed flush are merged with the one recorded after it,
    // giving 3. The band is that of the newest, at t0 - 10.
    EXPECT_EQ(row->hearings, 3);
    EXPECT_EQ(row->modes, "FT4,FT8");
    EXPECT_EQ(row->last_band, "15m");
}

TEST(HeardDatabase, SeededMark) {
    TempDir dir;
    Clock clock;
    HeardDatabase db((dir / "c.sqlite").string(), clock.fn());
    EXPECT_FALSE(db.seeded());
    db.mark_seeded();
    EXPECT_TRUE(db.seeded());
    // The mark is the clock's time in whole seconds. Reading it through another connection shows
    // that it has been committed.
    EXPECT_EQ(sql_text(dir / "c.sqlite", "SELECT value FROM meta WHERE key='seeded'"), "1800000000");
}

TEST(HeardDatabase, TwoProcessesFlushingOneFileLoseNothing) {
    TempDir dir;
    const std::string file = (dir / "callsigns.sqlite").string();
    { HeardDatabase db(file, nullptr); }
    // The schema was created above, so the two processes compete only in writing. Their prefixes
    // differ, so 300 calls from each must add up to 600 rows.
    auto a = platform::Child::start({bin("callsign-peer"), "flush", file, "K1A", "300"});
    auto b = platform::Child::start({bin("callsign-peer"), "flush", file, "K2B", "300"});
    EXPECT_EQ(a->wait(), 0);
    EXPECT_EQ(b->wait(), 0);
    HeardDatabase db(file, nullptr);
    EXPECT_EQ(db.size(), 600);
    // Every call must also be known, so a lost second hearing would show here even if its row
    // existed.
    EXPECT_EQ(db.known(0).size(), 600u);
    EXPECT_EQ(db.row("K2B299")->modes, "FT4,FT8");
}

TEST(HeardDatabase, SettingAsideNeedsADamagedFileNobodyHolds) {
    TempDir dir;
    const std::string file = (dir / "callsigns.sqlite").string();
    // A healthy database is never set aside, busy or not.
    {
        HeardDatabase db(file, nullptr);
        // No test clock is passed to this database, so the hearing is dated from system_now
        // instead of t0.
        db.record("K1ABC", callsign::system_now() - 10, "FT8", "20m");
        db.flush();
    }
    EXPECT_FALSE(callsign::set_aside_damaged(file, "1"));
    sqlite3* other = nullptr;
    sqlite3_open(file.c_str(), &other);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    // A held write lock must not be mistaken for damage, or a database in use would be moved away.
    EXPECT_FALSE(callsign::set_aside_damaged(file, "2"));
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(fs::exists(file));
    // Garbage goes, with its companions.
    fs::remove(file);
    fs::remove(file + "-wal");
    std::ofstream(file, std::ios::binary) << std::string(4096, 'g');
    std::ofstream(file + "-wal", std::ios::binary) << "w";
    EXPECT_TRUE(callsign::set_aside_damaged(file, "1700000000"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file + ".bad-1700000000"));
    // The log moves along and keeps its -wal ending after the new name, so it still pairs with the
    // set-aside file and none is left beside a new database.
    EXPECT_TRUE(fs::exists(file + ".bad-1700000000-wal"));
}
