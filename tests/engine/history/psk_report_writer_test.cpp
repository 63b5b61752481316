// The PSK report log and the interval peaks: queueing rules, the exact schema, the
// trailing-window sum, storage failures, and the peak records.
#include <gtest/gtest.h>

#include <thread>
#include <sqlite3.h>

#include <cmath>
#include <ctime>
#include <regex>

#include "engine/history/psk_report_writer.hpp"
#include "support/test_support.hpp"

namespace {

// The rows of a query as "a|b|c" lines.
std::vector<std::string> query(const std::string& path, const std::string& sql) {
    // A statement that does not prepare gives an empty list, not a failure, so callers that index
    // the result first assert its size.
    sqlite3* db = nullptr;
    // Opening read-only keeps a query on a missing file from creating it.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    std::vector<std::string> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                if (i) row += '|';
                const unsigned char* t = sqlite3_column_text(st, i);
                // SQLite returns a null pointer for a NULL column. It becomes an empty field here,
                // so NULL and an empty string look the same in a row.
                row += t ? reinterpret_cast<const char*>(t) : "";
            }
            out.push_back(row);
        }
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement. Finalizing a null statement, as after a failed prepare, does nothing.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

// Creates the file when it is absent, so a test can also start a database by hand. The ASSERT
// returns from this helper only; after a failed statement the calling test goes on.
void exec(const std::string& path, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Turns the exception from enqueue into its text. An empty string means the batch was accepted, so
// such a call has also put a batch in the queue.
std::string refusal(PskReportWriter& w, std::uint64_t count, std::int64_t time) {
    try {
        w.enqueue(count, time);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PskReportWriter, BatchesAreStoredWithTheirIdentifiersUnderTheExactSchema) {
    testing_support::TempDir dir;
    std::string path = (dir / "state" / "psk-reports.sqlite3").string();
    const std::int64_t now = std::time(nullptr);
    {
        // The block ends the writer's life before the file is read, so its destructor has to have
        // stored whatever was still queued.
        PskReportWriter w(path);
        w.enqueue(0, now);  // nothing, and no number used
        w.enqueue(5, now - 10);
        // The three refusals sit on the edges: a negative time, one second past the 9000000000000
        // accepted below, and 2^63, one more than SQLite's signed 64-bit integers can hold. None
        // of them uses up a number, so the batch of 3 still becomes ":1".
        EXPECT_EQ(refusal(w, 5, -1), "Invalid sent PSK report batch");
        EXPECT_EQ(refusal(w, 5, 9000000000001), "Invalid sent PSK report batch");
        EXPECT_EQ(refusal(w, std::uint64_t{1} << 63, now), "Invalid sent PSK report batch");
        w.enqueue(3, now);
        w.enqueue(1, 9000000000000);
    }
    // Sorting by reports downwards gives 5, 3, 1, which is the order they were queued in.
    auto rows = query(path, "SELECT id,sent_at,reports FROM psk_sends ORDER BY reports DESC");
    ASSERT_EQ(rows.size(), 3u);
    std::smatch m;
    // An id is 32 hex digits, a colon and the batch number. The digits are captured so that the
    // later rows can be checked for the same prefix.
    ASSERT_TRUE(std::regex_match(rows[0], m, std::regex("([0-9a-f]{32}):0\\|([0-9]+)\\|5"))) << rows[0];
    std::string prefix = m[1];
    EXPECT_EQ(rows[0], prefix + ":0|" + std::to_string(now - 10) + "|5");
    EXPECT_EQ(rows[1], prefix + ":1|" + std::to_string(now) + "|3");
    EXPECT_EQ(rows[2], prefix + ":2|9000000000000|1");

    // SQLite keeps the column list as it was written, so even a changed space in the definition
    // fails this comparison.
    EXPECT_EQ(query(path, "SELECT name,sql FROM sqlite_master WHERE name LIKE 'psk%' ORDER BY name"),
              (std::vector<std::string>{
                  "psk_send_time|CREATE INDEX psk_send_time ON psk_sends(sent_at)",
                  "psk_sends|CREATE TABLE psk_sends(id TEXT PRIMARY KEY,sent_at INTEGER NOT NULL,reports INTEGER NOT "
                  "NULL) WITHOUT ROWID",
              }));
    EXPECT_EQ(query(path, "PRAGMA user_version"), (std::vector<std::string>{"2"}));
    EXPECT_EQ(query(path, "SELECT count(*) FROM minutes"), (std::vector<std::string>{"0"}));
    EXPECT_EQ(query(path, "PRAGMA journal_mode"), (std::vector<std::string>{"wal"}));
    // Masking with all leaves just the permission bits; the file must be readable and writable by
    // its owner and closed to everyone else.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // A second writer adds its own rows beside them; rows a week old go.
    exec(path, "INSERT INTO psk_sends VALUES('old:0'," + std::to_string(now - 604801) + ",7)");
    // A week is 604800 seconds. The row above is one second past it, while this one has 100
    // seconds to spare so that a slow run does not age it out.
    exec(path, "INSERT INTO psk_sends VALUES('kept:0'," + std::to_string(now - 604700) + ",7)");
    {
        PskReportWriter other(path);
        other.enqueue(2, now);
    }
    auto ids = query(path, "SELECT id FROM psk_sends ORDER BY sent_at,id");
    // Five rows are left: the kept one, three from the first writer and one from the second. The
    // kept row has the oldest time and so sorts first, and the first writer's batch at now - 10
    // comes next.
    ASSERT_EQ(ids.size(), 5u);
    EXPECT_EQ(ids[0], "kept:0");
    EXPECT_EQ(ids[1], prefix + ":0");
    EXPECT_EQ(std::count_if(ids.begin(), ids.end(), [&](const std::string& id) { return id.rfind(prefix, 0) == 0; }), 3);
    auto other_id = query(path, "SELECT id FROM psk_sends WHERE reports=2");
    ASSERT_EQ(other_id.size(), 1u);
    // Numbering starts again at 0 for the second writer, so only the differing prefix keeps its id
    // from clashing with the first writer's in the primary key.
    EXPECT_TRUE(std::regex_match(other_id[0], std::regex("[0-9a-f]{32}:0")));
    EXPECT_NE(other_id[0].substr(0, 32), prefix) << "each writer draws its own prefix";
}

TEST(PskReportWriter, TrailingWindowSum) {
    testing_support::TempDir dir;
    std::string path = (dir / "psk-reports.sqlite3").string();
    EXPECT_EQ(read_psk_reports(path, 0, 100), 0);  // no file: nothing, and no file made
    EXPECT_FALSE(std::filesystem::exists(path));
    const std::int64_t now = std::time(nullptr);
    {
        PskReportWriter w(path);
        w.enqueue(4, now - 100);
        w.enqueue(6, now - 50);
        w.enqueue(9, now);
    }
    const double t = static_cast<double>(now);
    // The batch of 4 lies exactly on the lower edge and is left out: 6 + 9 = 15. Moving the edge
    // back one second on the next line takes it in, and the upper edge still counts the 6: 4 + 6 =
    // 10.
    EXPECT_EQ(read_psk_reports(path, t - 100, t), 15);  // from is excluded, to included
    EXPECT_EQ(read_psk_reports(path, t - 101, t - 50), 10);
    // Equal ends are a valid, empty window, unlike the reversed pair below, which is refused.
    EXPECT_EQ(read_psk_reports(path, t, t), 0);
    EXPECT_EQ(read_psk_reports("", 0, 1), 0);
    // Reversed, negative, past the largest time, and not a number. NaN compares false with
    // everything, so a plain "from > to" test would let it through.
    for (auto [from, to] : {std::pair{10.0, 5.0}, {-1.0, 5.0}, {0.0, 9.1e12}, {0.0, std::nan("")}}) {
        try {
            read_psk_reports(path, from, to);
            ADD_FAILURE() << from << " " << to;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid PSK report history range");
        }
    }
}

TEST(PskReportWriter, StorageFailuresKeepTheQueueBoundedAndAreReported) {
    testing_support::TempDir dir;
    // A regular file stands where the folder should be, so opening the database fails on each
    // attempt, whatever rights the test runs with.
    testing_support::write_file(dir / "not-a-folder", "x");
    std::string path = (dir / "not-a-folder" / "psk-reports.sqlite3").string();
    testing::internal::CaptureStderr();
    {
        PskReportWriter w(path);
        for (int i = 0; i < 4096; ++i) w.enqueue(1, 1735732800);
        std::string full;
        // The writer takes the queue out while it tries the file, so the queue is seen
        // full only once a failed attempt has put it back.
        for (int i = 0; i < 500 && full.empty(); ++i) {
            // The wait is at most 500 rounds of 10 ms, about five seconds. A batch accepted here
            // while the queue is out must not push the total past 4096, as the drop message
            // checks.
            full = refusal(w, 1, 1735732800);
            if (full.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(full, "PSK report history queue full");
    }
    // Read after the block, because the count of dropped batches is expected only once the writer
    // has been destroyed.
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("PSK report history unavailable: Cannot open history file; reporting continues\n", 0), 0u) << err;
    EXPECT_NE(err.find("PSK report history dropped 4096 send batches\n"), std::string::npos) << err;

    PskReportWriter off("");
    EXPECT_EQ(refusal(off, 5, -1), "") << "a writer without a path ignores even invalid batches";
}

TEST(IntervalPeaks, PeaksOnlyRiseAndOldDaysGo) {
    testing_support::TempDir dir;
    std::string path = (dir / "history.sqlite3").string();
    // Days are counted whole from 1970 in UTC.
    const std::int64_t today = std::time(nullptr) / 86400;
    record_interval_peaks(path, {});
    EXPECT_FALSE(std::filesystem::exists(path)) << "no rows: no file";

    record_interval_peaks(path, {{"20m", "FT8", today, 15, 1000.4}, {"40m", "FT8", today, 3, 2000.5}});
    // 12 is below the stored 15 and changes nothing. 3 only equals the stored 3, so the first time
    // stays: 2000.5 rounded to 2001, not 4000.
    record_interval_peaks(path, {{"20m", "FT8", today, 12, 3000}, {"40m", "FT8", today, 3, 4000}});
    EXPECT_EQ(query(path, "SELECT band,mode,day-" + std::to_string(today) + ",count,set_at FROM interval_peaks"),
              (std::vector<std::string>{"20m|FT8|0|15|1000", "40m|FT8|0|3|2001"}));
    EXPECT_EQ(query(path, "SELECT sql FROM sqlite_master WHERE name='interval_peaks'"),
              (std::vector<std::string>{"CREATE TABLE interval_peaks(band TEXT NOT NULL,mode TEXT NOT NULL,day INTEGER "
                                        "NOT NULL,count INTEGER NOT NULL,set_at INTEGER NOT NULL,PRIMARY KEY(band,mode,"
                                        "day)) WITHOUT ROWID"}));

    // Two rows one day apart straddle the age limit, and exactly one must survive the next call.
    exec(path, "INSERT INTO interval_peaks VALUES('20m','FT4'," + std::to_string(today - 3661) + ",9,1)");
    exec(path, "INSERT INTO interval_peaks VALUES('20m','FT4'," + std::to_string(today - 3660) + ",9,1)");
    // Rows that are all ignored still prune the old days.
    record_interval_peaks(path, {{"20m", "FT8", 4000001, 99, 1}, {"20m", "FT8", today, 0, 1}, {"", "FT8", today, 5, 1},
                                 {"20m", "FT8", -1, 99, 1}});
    EXPECT_EQ(query(path, "SELECT count(*) FROM interval_peaks WHERE mode='FT4'"), (std::vector<std::string>{"1"}));
    // The query does not filter by day, so a row wrongly taken for day 4000001 or -1 would show up
    // as an extra line.
    EXPECT_EQ(query(path, "SELECT count FROM interval_peaks WHERE band='20m' AND mode='FT8'"),
              (std::vector<std::string>{"15"}));
}

TEST(IntervalPeaks, RecordsOfTheLast30DaysAndAllTime) {
    testing_support::TempDir dir;
    std::string path = (dir / "history.sqlite3").string();
    EXPECT_TRUE(read_interval_records(path, 1e9).empty());
    exec(path, "CREATE TABLE other(x)");
    EXPECT_TRUE(read_interval_records(path, 1e9).empty()) << "a file without the table";

    // The 30 days include today and so run from day 19971 to 20000. The peak of 40 on day 19970
    // falls just outside: it counts for all time, while the month's best is 25.
    const double now = 20000 * 86400.0 + 3600;  // an hour into day 20000
    record_interval_peaks(path, {
                                    {"20m", "FT8", 20000 - 30, 40, 100},
                                    {"20m", "FT8", 20000 - 29, 25, 200},
                                    {"20m", "FT8", 20000, 25, 300},
                                    {"40m", "WSPR", 20000 - 400, 7, 400},
                                });
    auto records = read_interval_records(path, now);
    ASSERT_EQ(records.size(), 2u);
    const IntervalRecord& ft8 = records.at({"20m", "FT8"});
    EXPECT_EQ(ft8.all_time_count, 40u);
    EXPECT_EQ(ft8.all_time_set_at, 100);
    EXPECT_EQ(ft8.month_count, 25u);
    EXPECT_EQ(ft8.month_set_at, 200) << "the first of equal counts stays";
    const IntervalRecord& wspr = records.at({"40m", "WSPR"});
    // A pair with no peak in the last 30 days still has a record, with a month count of zero.
    EXPECT_EQ(wspr.month_count, 0u);
    EXPECT_EQ(wspr.all_time_count, 7u);
    // A time that is not a number gives an empty result here, where read_psk_reports throws.
    EXPECT_TRUE(read_interval_records(path, std::nan("")).empty());
}

}  // namespace
