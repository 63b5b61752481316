/*
 * Collects heard callsigns in memory and keeps them in an SQLite table with one row per call.
 * record() only touches the pending map under queue_mutex, so a decoder thread does not wait for
 * the disk; flush() swaps that map out and merges it into the stored rows under db_mutex. known(),
 * prune(), row() and size() see only flushed data. Where both mutexes are held, db_mutex is taken
 * first, and that order must stay. set_aside_damaged() works on a path with its own connection.
 */
#include "engine/callsign/callsign_db.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "engine/history/owned_database.hpp"
#include "engine/history/state_db.hpp"
#include "platform/owned_file.hpp"

namespace fs = std::filesystem;

namespace callsign {

namespace {

constexpr const char* schema[] = {
    "CREATE TABLE IF NOT EXISTS calls(call TEXT PRIMARY KEY NOT NULL, first_heard INTEGER NOT NULL, last_heard "
    "INTEGER NOT NULL, hearings INTEGER NOT NULL, modes TEXT NOT NULL, last_band TEXT NOT NULL, updated INTEGER NOT "
    "NULL) WITHOUT ROWID",
    "CREATE INDEX IF NOT EXISTS calls_last_heard ON calls(last_heard)",
    "CREATE INDEX IF NOT EXISTS calls_updated ON calls(updated)",
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID",
};

// The mask reduces an extended result code to its primary one: 267 & 0xFF is 11, SQLITE_CORRUPT. A
// null handle counts as not corrupt.
bool corrupt_code(sqlite3* db) {
    int code = db ? (sqlite3_errcode(db) & 0xFF) : 0;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Copies the text at once, because sqlite's pointer dies with the next step or reset of the
// statement. NULL becomes an empty string.
std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

long long whole(double seconds) { return static_cast<long long>(std::trunc(seconds)); }

// The set is sorted, so equal sets give equal text: FT8 and CW become "CW,FT8". flush() splits the
// text at commas again, so a mode name must not contain one.
std::string join(const std::set<std::string>& modes) {
    std::string out;
    for (const auto& m : modes) out += (out.empty() ? "" : ",") + m;
    return out;
}

// Used when a failed batch returns to the queue, where newer hearings of the same call may have
// arrived meanwhile. The band follows the later hearing, and equal seconds in times collapse into
// one.
void merge_into(HeardDatabase::Pending& into, const HeardDatabase::Pending& from) {
    into.times.insert(from.times.begin(), from.times.end());
    into.modes.insert(from.modes.begin(), from.modes.end());
    if (from.last >= into.last) {
        into.last = from.last;
        into.band = from.band;
    }
}

}  // namespace

double system_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The destructor does not run when a constructor throws, so each failing path after the open
// closes the handle itself. The corrupt flag in the exception separates a damaged file from other
// failures.
HeardDatabase::HeardDatabase(std::string file, std::function<double()> given_clock)
    : path(std::move(file)), clock(given_clock ? std::move(given_clock) : std::function<double()>(system_now)) {
    const std::string prefix = "Callsign database " + path + ": ";
    int fd = history::open_state_file(path);
    if (fd < 0 && platform::open_owned_refused(errno))
        throw DatabaseError(prefix + "not a regular file of this user", false);
    if (fd < 0) throw DatabaseError(prefix + std::strerror(errno), false);
    // Checks the opened descriptor rather than the path, so the answer concerns the very file that
    // was opened.
    if (!history::owned_regular_file(fd)) {
        ::close(fd);
        throw DatabaseError(prefix + "not a regular file of this user", false);
    }
    int rc = history::open_same_file(fd, path, &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX);
    ::close(fd);
    if (rc != SQLITE_OK) {
        std::string message = db ? sqlite3_errmsg(db) : "cannot open";
        bool corrupt = corrupt_code(db) || rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB;
        // sqlite usually hands out a handle even when opening fails, and it must be closed. The
        // message and the code live in that handle, so both are taken before this.
        sqlite3_close(db);
        db = nullptr;
        throw DatabaseError(prefix + message, corrupt);
    }
    // Installed before the first statement, so that the schema setup also waits for other engines.
    // The handler keeps this pointer, which holds because the object cannot be copied.
    sqlite3_busy_handler(db, &HeardDatabase::busy_wait, this);
    try {
        int version = 0;
        {
            // The inner block ends the statement before the handle may be closed below;
            // sqlite3_close refuses while a statement is open. A new file reports version 0.
            history::Statement read(db, "PRAGMA user_version");
            if (read.step() == SQLITE_ROW) version = sqlite3_column_int(read.get(), 0);
        }
        // A file with a higher version is refused before anything in it is changed.
        if (version > 1) {
            sqlite3_close(db);
            db = nullptr;
            throw DatabaseError(prefix + "unsupported schema version " + std::to_string(version), false);
        }
        // The result is ignored: where WAL cannot be set, sqlite stays with its present journal
        // mode and the database still works.
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        for (const char* sql : schema) exec(sql);
        // Set last, so a file gets version 1 only after every schema statement has succeeded.
        if (version != 1) exec("PRAGMA user_version=1");
    } catch (const DatabaseError&) {
        // This exception already carries the prefix and its handle is closed; the handler below
        // would put the prefix in front a second time.
        throw;
    } catch (const std::exception& e) {
        bool corrupt = corrupt_code(db);
        sqlite3_close(db);
        db = nullptr;
        throw DatabaseError(prefix + e.what(), corrupt);
    }
}

HeardDatabase::~HeardDatabase() { sqlite3_close(db); }

// Throws std::runtime_error, which the constructor turns into DatabaseError. It takes no lock; the
// constructor calls it before other threads can know the object. The error text belongs to sqlite,
// so it is copied and then freed.
void HeardDatabase::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

// sqlite calls this while a lock is held elsewhere; count is 0 at the start of each wait.
// Returning 1 tries again, 0 gives up with SQLITE_BUSY. With the limit at 5000 it polls about
// every 10 ms for 5 seconds. The start time is per thread, so waits on different threads do not
// disturb each other.
int HeardDatabase::busy_wait(void* self, int count) {
    thread_local std::chrono::steady_clock::time_point start;
    auto now = std::chrono::steady_clock::now();
    if (count == 0) start = now;
    int limit = static_cast<HeardDatabase*>(self)->busy_timeout_ms.load();
    if (std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() >= limit) return 0;
    sqlite3_sleep(10);
    return 1;
}

void HeardDatabase::record(const std::string& call, double time, const std::string& mode, const std::string& band) {
    // Must come before whole(), since converting NaN, infinity or a huge value to an integer is
    // undefined. Times up to ten minutes ahead of the clock are accepted.
    if (call.empty() || !std::isfinite(time) || time < 0 || time > clock() + 600) return;
    const long long t = whole(time);
    std::lock_guard lock(queue_mutex);
    auto it = pending.find(call);
    if (it == pending.end()) {
        // Bounds the queue while flushes fail or are late. Calls already queued are still updated;
        // only new ones are dropped.
        if (pending.size() >= 200000) return;
        it = pending.emplace(call, Pending{}).first;
    }
    Pending& p = it->second;
    // At most 64 distinct seconds are collected here per call; two hearings within the same second
    // count once.
    if (p.times.size() <= 63) p.times.insert(t);
    p.modes.insert(mode);
    // Hearings may arrive out of order: after time 100 on 20m, time 90 on 40m leaves the band at
    // 20m. At equal times the later report wins.
    if (t >= p.last) {
        p.last = t;
        p.band = band;
    }
}

std::size_t HeardDatabase::queued() const {
    std::lock_guard lock(queue_mutex);
    return pending.size();
}

// Returns the number of calls in the batch, not of hearings. Zero means an empty queue or a
// failure, and only *ok tells them apart.
std::size_t HeardDatabase::flush(bool* ok) {
    std::map<std::string, Pending> batch;
    {
        std::lock_guard lock(queue_mutex);
        // The swap keeps queue_mutex for a moment only, so recording goes on into a fresh map
        // during the database work.
        batch.swap(pending);
    }
    if (ok) *ok = true;
    if (batch.empty()) return 0;
    std::lock_guard db_lock(db_mutex);
    try {
        history::Transaction transaction(db);
        history::Statement read(db, "SELECT first_heard,last_heard,hearings,modes,last_band FROM calls WHERE call=?");
        // REPLACE writes the whole row anew, so every stored value that should survive is read and
        // merged first.
        history::Statement write(db,
                                 "INSERT OR REPLACE INTO calls(call,first_heard,last_heard,hearings,modes,last_band,"
                                 "updated) VALUES(?,?,?,?,?,?,?)");
        const long long now = whole(clock());
        const long long cutoff = now - known_window_s;
        for (const auto& [call, p] : batch) {
            if (p.times.empty()) continue;
            long long first = *p.times.begin(), last = *p.times.rbegin();
            long long hearings = static_cast<long long>(p.times.size());
            std::set<std::string> modes = p.modes;
            std::string band = p.band;
            read.reset();
            read.bind(1, call);
            if (read.step() == SQLITE_ROW) {
                sqlite3_stmt* s = read.get();
                const long long stored_first = sqlite3_column_int64(s, 0), stored_last = sqlite3_column_int64(s, 1);
                const long long stored_hearings = sqlite3_column_int64(s, 2);
                std::stringstream list(column_text(s, 3));
                for (std::string m; std::getline(list, m, ',');)
                    if (!m.empty()) modes.insert(m);
                // A stored hearing later than this batch keeps its band.
                if (p.last < stored_last) band = column_text(s, 4);
                long long newer = 0, outside = 0;
                long long newest_first = 0;
                for (long long t : p.times) {
                    if (t > stored_last) {
                        // The set runs in ascending order, so this catches the earliest of the
                        // hearings after stored_last.
                        if (newer++ == 0) newest_first = t;
                    }
                    if (t < stored_first || t > stored_last) ++outside;
                }
                // With now 10000000 the cutoff is 4816000. Stored 4000000 to 4900000 and new
                // hearings at 9999000 and 9999500 give first 4900000 and 3 hearings. Had the
                // stored span ended at 4500000, first would be 9999000 with 2 hearings.
                if (stored_first < cutoff && newer > 0) {
                    // The stored span reaches back beyond the window: only its latest
                    // hearing (when still inside) counts towards a known station now.
                    const bool keep_last = stored_last >= cutoff;
                    first = keep_last ? stored_last : newest_first;
                    hearings = newer + (keep_last ? 1 : 0);
                    last = std::max(last, stored_last);
                } else {
                    // Hearings inside the stored span may have been counted before and are not
                    // added. Stored 100 to 200 with 3 hearings plus new times 150, 200 and 250
                    // gives 4.
                    hearings = stored_hearings + outside;
                    first = std::min(first, stored_first);
                    last = std::max(last, stored_last);
                }
            }
            write.reset();
            write.bind(1, call).bind(2, static_cast<std::int64_t>(first)).bind(3, static_cast<std::int64_t>(last));
            write.bind(4, static_cast<std::int64_t>(hearings)).bind(5, join(modes)).bind(6, band);
            write.bind(7, static_cast<std::int64_t>(now));
            write.step();
        }
        transaction.commit();
        return batch.size();
    } catch (const std::exception&) {
        // Taken while db_mutex is still held. record() may have queued the same calls since the
        // swap, so the batch is merged in and does not overwrite them.
        std::lock_guard lock(queue_mutex);
        for (const auto& [call, p] : batch) merge_into(pending[call], p);
        if (ok) *ok = false;
        return 0;
    }
}

// A row whose first_heard lies before the cutoff is left out even if it was heard lately; the next
// flush() with a new hearing moves first_heard forward. A row written in the very second of since
// is returned, so a caller may see it twice but does not miss it.
std::vector<std::string> HeardDatabase::known(long long since) {
    std::lock_guard lock(db_mutex);
    const long long cutoff = whole(clock() - static_cast<double>(known_window_s));
    // Two hearings inside the window: the row's whole counted span must lie inside it.
    history::Statement query(db,
                             "SELECT call FROM calls WHERE hearings>=? AND updated>=? AND last_heard>=? AND "
                             "first_heard>=?");
    query.bind(1, std::int64_t{2}).bind(2, static_cast<std::int64_t>(since));
    query.bind(3, static_cast<std::int64_t>(cutoff)).bind(4, static_cast<std::int64_t>(cutoff));
    std::vector<std::string> calls;
    while (query.step() == SQLITE_ROW) calls.push_back(column_text(query.get(), 0));
    return calls;
}

int HeardDatabase::prune(std::string* why) {
    std::lock_guard lock(db_mutex);
    const double now = clock();
    const long long cutoff = whole(now - static_cast<double>(known_window_s));
    // The comparison yields 0 or 1, so its sum counts the expiring rows. Over an empty table SUM
    // and MAX are NULL, which COALESCE turns into 0.
    history::Statement count(db,
                             "SELECT COUNT(*), COALESCE(SUM(last_heard<?),0), COALESCE(MAX(last_heard),0) FROM calls");
    count.bind(1, static_cast<std::int64_t>(cutoff));
    long long total = 0, expiring = 0, newest = 0;
    if (count.step() == SQLITE_ROW) {
        total = sqlite3_column_int64(count.get(), 0);
        expiring = sqlite3_column_int64(count.get(), 1);
        newest = sqlite3_column_int64(count.get(), 2);
    }
    // Leaves before the clock checks, since in an empty table newest is 0 and would look ancient.
    if (expiring == 0) return 0;
    std::string reason;
    // A clock that jumped ahead makes good rows look old, so two signs stop the deletion. The
    // second needs 20 rows and more than half expiring: of 40 calls, 21 are refused and 20 are
    // deleted.
    if (now - static_cast<double>(newest) > 5270400) reason = "no call was heard in the last 61 days by this clock";
    else if (total >= 20 && total < 2 * expiring)
        reason = std::to_string(expiring) + " of " + std::to_string(total) + " calls would expire at once";
    if (!reason.empty()) {
        if (why) *why = reason + "; is the clock right?";
        return 0;
    }
    history::Statement remove(db, "DELETE FROM calls WHERE last_heard<?");
    remove.bind(1, static_cast<std::int64_t>(cutoff));
    remove.step();
    // Counts the rows of the connection's latest change, so db_mutex must still be held here.
    return sqlite3_changes(db);
}

std::optional<HeardDatabase::Row> HeardDatabase::row(const std::string& call) {
    std::lock_guard lock(db_mutex);
    history::Statement query(db,
                             "SELECT call,first_heard,last_heard,hearings,modes,last_band,updated FROM calls WHERE "
                             "call=?");
    query.bind(1, call);
    if (query.step() != SQLITE_ROW) return std::nullopt;
    sqlite3_stmt* s = query.get();
    // The values follow both the SELECT list and the field order of Row; change all three
    // together.
    return Row{column_text(s, 0),        sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
               sqlite3_column_int(s, 3), column_text(s, 4),          column_text(s, 5),
               sqlite3_column_int64(s, 6)};
}

long long HeardDatabase::size() {
    std::lock_guard lock(db_mutex);
    history::Statement query(db, "SELECT COUNT(*) FROM calls");
    return query.step() == SQLITE_ROW ? sqlite3_column_int64(query.get(), 0) : 0;
}

// Only the presence of the key counts; the stored time is not read.
bool HeardDatabase::seeded() {
    std::lock_guard lock(db_mutex);
    history::Statement query(db, "SELECT value FROM meta WHERE key='seeded'");
    return query.step() == SQLITE_ROW;
}

void HeardDatabase::mark_seeded() {
    std::lock_guard lock(db_mutex);
    history::Statement write(db, "INSERT OR REPLACE INTO meta(key,value) VALUES('seeded',?)");
    write.bind(1, std::to_string(whole(clock())));
    write.step();
}

bool set_aside_damaged(const std::string& path, const std::string& stamp) {
    sqlite3* db = nullptr;
    // Without the create flag a missing file fails to open and is not made anew.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 500);
    bool damaged = false;
    // Taking the lock makes sqlite read the file, so a file that is no database already shows
    // here. A busy result matches neither branch and leaves damaged false.
    int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT) {
        damaged = true;
    } else if (rc == SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        rc = sqlite3_prepare_v2(db, "PRAGMA quick_check", -1, &check, nullptr);
        if (rc != SQLITE_OK) {
            damaged = corrupt_code(db);
        } else {
            rc = sqlite3_step(check);
            // A sound database gives the single row "ok"; otherwise the first row describes a
            // problem.
            if (rc == SQLITE_ROW) damaged = column_text(check, 0) != "ok";
            else damaged = corrupt_code(db);
        }
        sqlite3_finalize(check);
    }
    // Busy: another engine holds the file, so it is in use and not to be moved.
    if (damaged) {
        // The companions move too, since a leftover -wal must not meet a new database at the old
        // path. The suffix goes last, as in <path>.bad-<stamp>-wal, so sqlite still finds them
        // beside the moved file.
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code error;
            fs::path from = path + suffix;
            if (fs::exists(from, error)) fs::rename(from, path + ".bad-" + stamp + suffix, error);
        }
    }
    // Comes after the renames, so the exclusive lock is held while the files move.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return damaged;
}

}  // namespace callsign
