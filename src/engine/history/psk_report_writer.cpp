/*
 * Keeps two sqlite logs: batches of sent reports, and the best count per band, mode and day. A
 * sent batch is checked, numbered and queued by the caller, then stored by a worker thread whose
 * write opens a connection, inserts and prunes in one transaction. Peaks take no queue: they are
 * compared and replaced on the calling thread, so storage errors reach that caller. The readers
 * open read-only connections of their own and answer zero or an empty map when the file is
 * missing.
 */
#include "engine/history/psk_report_writer.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "engine/history/batch_queue.hpp"
#include "engine/history/history_store.hpp"
#include "platform/thread.hpp"

using history::Statement;

namespace {

constexpr std::int64_t week = 604800;

struct SentReports {
    std::string id;
    std::int64_t sent_at = 0;
    std::uint64_t reports = 0;
};

// Four random words, each printed as eight zero-padded hex digits, give 32 characters; 0x2a adds
// 0000002a. The prefix tells apart the batches of separate writers, since each writer counts from
// 0.
std::string instance_prefix() {
    std::random_device random;
    std::string prefix;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
        prefix += part;
    }
    return prefix;
}

std::int64_t wall_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

bool exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

}  // namespace

struct PskReportWriter::Impl : history::BatchQueue<SentReports> {
    std::string path;
    std::string prefix = instance_prefix();
    std::uint64_t sequence = 0;

    explicit Impl(std::string p) : path(std::move(p)) {}
    void write(const std::deque<SentReports>& batch);
};

void PskReportWriter::Impl::write(const std::deque<SentReports>& batch) {
    DB db(path, true);
    db.exec("CREATE TABLE IF NOT EXISTS psk_sends(id TEXT PRIMARY KEY,sent_at INTEGER NOT NULL,"
            "reports INTEGER NOT NULL) WITHOUT ROWID");
    db.exec("CREATE INDEX IF NOT EXISTS psk_send_time ON psk_sends(sent_at)");
    sqlite3* h = db.handle();
    history::Transaction transaction(h);
    // The id is the primary key, so a batch offered a second time leaves its first row alone and
    // is not summed twice.
    Statement insert(h, "INSERT OR IGNORE INTO psk_sends VALUES(?,?,?)");
    for (const SentReports& s : batch) {
        insert.reset();
        insert.bind(1, s.id);
        insert.bind(2, s.sent_at);
        insert.bind(3, static_cast<std::int64_t>(s.reports));
        insert.step();
    }
    // Pruning shares the transaction with the inserts. With the clock at 1000000 the limit is
    // 395200: a row of exactly that time stays, an older one goes, even if just inserted.
    Statement prune(h, "DELETE FROM psk_sends WHERE sent_at<?");
    prune.bind(1, wall_seconds() - week);
    prune.step();
    transaction.commit();
}

// The worker starts only once Impl is fully built, since its lambda uses the raw pointer. For an
// empty path impl_ stays null, which enqueue and the destructor test.
PskReportWriter::PskReportWriter(std::string path) {
    if (path.empty()) return;
    impl_ = std::make_unique<Impl>(std::move(path));
    impl_->worker = std::thread([impl = impl_.get()] {
        platform::name_this_thread("history");
        impl->run(std::chrono::seconds(1),
                  {"PSK report history unavailable: ", "; reporting continues", "PSK report history dropped ",
                   " send batches"},
                  [impl](const std::deque<SentReports>& batch) { impl->write(batch); });
    });
}

PskReportWriter::~PskReportWriter() {
    if (impl_) impl_->finish();
}

void PskReportWriter::enqueue(std::uint64_t count, std::int64_t time) {
    if (!impl_ || count == 0) return;
    if (count >= (std::uint64_t{1} << 63) || time < 0 || time > 9000000000000LL)
        throw std::runtime_error("Invalid sent PSK report batch");
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.size() >= history::batch_queue_limit) throw std::runtime_error("PSK report history queue full");
    // Numbered after the checks and under the lock, so a refused batch uses up no number and two
    // callers never share one: the ids end in :0, :1 and so on.
    std::string id = impl_->prefix + ":" + std::to_string(impl_->sequence++);
    impl_->queue.push_back({std::move(id), time, count});
    impl_->wake.notify_one();
}

std::int64_t read_psk_reports(const std::string& path, double from, double to) {
    if (!std::isfinite(from) || !std::isfinite(to) || from < 0 || from > to || to > 9e12)
        throw std::runtime_error("Invalid PSK report history range");
    if (path.empty() || !exists(path)) return 0;
    DB db(path, false);
    // The lower bound is left out so that neighbouring ranges count a batch on their border once:
    // one sent at 100 belongs to 0 to 100, not to 100 to 200. SUM over no rows is NULL, which
    // COALESCE makes 0.
    Statement sum(db.handle(), "SELECT COALESCE(SUM(reports),0) FROM psk_sends WHERE sent_at>? AND sent_at<=?");
    sum.check(sqlite3_bind_double(sum.get(), 1, from));
    sum.check(sqlite3_bind_double(sum.get(), 2, to));
    if (sum.step() != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db.handle()));
    std::int64_t total = sqlite3_column_int64(sum.get(), 0);
    if (total < 0) throw std::runtime_error("Invalid PSK report history count");
    return total;
}

void record_interval_peaks(const std::string& path, const std::vector<IntervalPeakRow>& rows) {
    if (path.empty() || rows.empty()) return;
    DB db(path, true);
    db.exec("CREATE TABLE IF NOT EXISTS interval_peaks(band TEXT NOT NULL,mode TEXT NOT NULL,day INTEGER NOT NULL,"
            "count INTEGER NOT NULL,set_at INTEGER NOT NULL,PRIMARY KEY(band,mode,day)) WITHOUT ROWID");
    sqlite3* h = db.handle();
    // The write lock is taken before the first lookup, so no other connection can raise a peak
    // between reading it and replacing it.
    history::Transaction transaction(h);
    Statement lookup(h, "SELECT count FROM interval_peaks WHERE band=? AND mode=? AND day=?");
    Statement write(h, "INSERT OR REPLACE INTO interval_peaks VALUES(?,?,?,?,?)");
    for (const IntervalPeakRow& row : rows) {
        if (row.band.empty() || row.mode.empty() || row.count == 0 || row.day < 0 || row.day > 4000000) continue;
        lookup.reset();
        lookup.bind(1, row.band);
        lookup.bind(2, row.mode);
        lookup.bind(3, row.day);
        std::int64_t stored = 0;
        if (lookup.step() == SQLITE_ROW) stored = std::max<std::int64_t>(0, sqlite3_column_int64(lookup.get(), 0));
        // An equal count keeps the older set_at: with 12 stored, 12 is skipped and 15 replaces the
        // row.
        if (stored >= row.count) continue;
        write.reset();
        write.bind(1, row.band);
        write.bind(2, row.mode);
        write.bind(3, row.day);
        write.bind(4, row.count);
        write.bind(5, std::llround(row.set_at));
        write.step();
    }
    Statement prune(h, "DELETE FROM interval_peaks WHERE day<?");
    // The integer division gives today's day number; on day 20000, rows before day 16340 go.
    prune.bind(1, wall_seconds() / 86400 - 3660);
    prune.step();
    transaction.commit();
}

std::map<std::pair<std::string, std::string>, IntervalRecord> read_interval_records(const std::string& path,
                                                                                    double now) {
    std::map<std::pair<std::string, std::string>, IntervalRecord> records;
    if (path.empty() || !std::isfinite(now) || !exists(path)) return records;
    DB db(path, false);
    sqlite3* h = db.handle();
    {
        // The table is made by record_interval_peaks, so the file may exist without it, and
        // preparing the query below would then throw.
        Statement table(h, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='interval_peaks'");
        if (table.step() != SQLITE_ROW) return records;
    }
    // Today and the 29 days before it make 30: at 1728000000, which is day 20000, the cutoff is
    // 19971.
    const std::int64_t cutoff = static_cast<std::int64_t>(std::floor(now / 86400)) - 29;
    Statement rows(h, "SELECT band,mode,day,count,set_at FROM interval_peaks");
    while (rows.step() == SQLITE_ROW) {
        auto text = [&](int column) {
            const unsigned char* t = sqlite3_column_text(rows.get(), column);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        std::string band = text(0), mode = text(1);
        std::int64_t day = sqlite3_column_int64(rows.get(), 2);
        std::int64_t count = sqlite3_column_int64(rows.get(), 3);
        double set_at = sqlite3_column_double(rows.get(), 4);
        if (band.empty() || mode.empty() || count < 1) continue;
        IntervalRecord& r = records[{band, mode}];
        // Clamped before narrowing, as 4294967296 would otherwise wrap to 0.
        auto c = static_cast<std::uint32_t>(std::min<std::int64_t>(count, 0xFFFFFFFF));
        // The query asks for no order, so both bests are found by comparison; on a tie the row
        // read first stays.
        if (c > r.all_time_count) {
            r.all_time_count = c;
            r.all_time_set_at = set_at;
        }
        if (day >= cutoff && c > r.month_count) {
            r.month_count = c;
            r.month_set_at = set_at;
        }
    }
    return records;
}
