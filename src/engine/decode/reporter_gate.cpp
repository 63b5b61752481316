/*
 * Decides which receptions may be reported, so that one sender is not reported again too soon by
 * one receiver. The state lives in an SQLite table, which lets several processes share it. reserve
 * records the accepted receptions before they are sent and trims the batch to them; release takes
 * the records back, for reservations whose report should not count. Both work in one transaction
 * each, so their changes apply completely or not at all.
 */
#include "engine/decode/reporter_gate.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

// Both limits belong to the band, and low also serves as its key in the table.
struct Band {
    std::uint32_t low, high;
};
constexpr Band bands[] = {
    {1800000, 2000000},     {3500000, 4000000},     {5000000, 5500000},     {7000000, 7300000},
    {10100000, 10150000},   {14000000, 14350000},   {18068000, 18168000},   {21000000, 21450000},
    {24890000, 24990000},   {28000000, 29700000},   {50000000, 54000000},   {70000000, 71000000},
    {144000000, 148000000}, {420000000, 450000000},
};

[[noreturn]] void fail(sqlite3* db) { throw std::runtime_error(sqlite3_errmsg(db)); }

// Owns one prepared statement and finalizes it at the end of its scope. Bind and step errors
// become exceptions, which the callers use to reach their rollback.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            // The destructor does not run when a constructor throws, so the statement is finalized
            // here; a null one is harmless.
            sqlite3_finalize(stmt_);
            fail(db);
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& text(int index, const std::string& value) {
        // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive this
        // call.
        if (sqlite3_bind_text(stmt_, index, value.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK) fail(db_);
        return *this;
    }
    Statement& integer(int index, std::int64_t value) {
        if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_);
        return *this;
    }
    // True for a row, false at the end; throws on anything else.
    bool step() {
        int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        fail(db_);
    }
    void done() {
        // For statements that yield no rows; a row here means the SQL was not what the caller took
        // it for.
        if (step()) throw std::runtime_error("Unexpected row from PSK suppression state");
    }
    sqlite3_stmt* get() const { return stmt_; }
    std::string column_text(int index) const {
        const unsigned char* text = sqlite3_column_text(stmt_, index);
        return text ? reinterpret_cast<const char*>(text) : "";
    }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Creates the folder, then insists that the file is a regular file of this user.
void check_state_file(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // create_directories returns true only if it made the folder, so the permissions of an
        // existing one are left alone.
        if (std::filesystem::create_directories(parent, ec)) ::chmod(parent.c_str(), 0700);
    }
    // Creating the file here, before SQLite opens it, gives a new file mode 0600.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("Cannot open PSK suppression state " + path + ": " + std::strerror(errno));
    struct stat st {};
    // fstat looks at the file actually opened, not at whatever the path names a moment later.
    bool owned = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    ::close(fd);
    if (!owned) throw std::runtime_error("PSK suppression state must be a regular file owned by this user");
}

}  // namespace

// 14074000 lies in a listed band and gives 14000000. A frequency outside the list is rounded down
// to whole megahertz: 27555000 gives 27000000.
std::uint32_t report_band(std::uint32_t frequency) {
    for (const Band& b : bands)
        if (frequency >= b.low && frequency <= b.high) return b.low;
    return frequency / 1000000 * 1000000;
}

ReportGate::ReportGate(const std::string& path) {
    // An in-memory database has no file to create or check.
    if (path != ":memory:") check_state_file(path);
    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite may return a handle even when opening fails. Its message must be copied before
        // the handle is closed, and closing is still required.
        std::string message = db_ ? sqlite3_errmsg(db_) : "Cannot open PSK suppression state";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    // The results of these settings are ignored, so a database that keeps another journal mode
    // still opens.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    // Waits up to 5 seconds for another connection's lock before a statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    try {
        exec("CREATE TABLE IF NOT EXISTS reports(receiver TEXT NOT NULL,sender TEXT NOT NULL,band INTEGER NOT NULL,"
             "mode TEXT NOT NULL,wall INTEGER NOT NULL,observed INTEGER NOT NULL,owner TEXT NOT NULL,"
             "PRIMARY KEY(receiver,sender,band,mode)) WITHOUT ROWID");
        exec("CREATE INDEX IF NOT EXISTS report_wall ON reports(wall)");
    } catch (...) {
        // The destructor will not run for a constructor that throws, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

ReportGate::~ReportGate() { sqlite3_close(db_); }

void ReportGate::exec(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        // The text is copied first, because SQLite allocated it and it is freed on the next line.
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<ReportGate::Reservation> ReportGate::reserve(const std::string& receiver, std::vector<Reception>& batch,
                                                         long long now, const std::string& owner) {
    std::vector<Reservation> reservations;
    std::vector<Reception> kept;
    // Takes the write lock before the first read. With a plain BEGIN two processes could both see
    // no recent report and both go on to reserve the same sender.
    exec("BEGIN IMMEDIATE");
    try {
        Statement purge(db_, "DELETE FROM reports WHERE wall < ?");
        // Rows older than 86400 seconds go first, which keeps the table from growing without end.
        purge.integer(1, now - 86400).done();
        for (const Reception& r : batch) {
            std::uint32_t band = report_band(r.frequency);
            {
                // Band and mode are left out on purpose: a recent report of the sender on any band
                // holds back the others. Rows written earlier in this transaction count too, so of
                // several receptions of one sender in a batch the first accepted one wins.
                Statement newest(db_, "SELECT max(wall),max(observed) FROM reports WHERE receiver=? AND sender=?");
                newest.text(1, receiver).text(2, r.sender);
                if (!newest.step()) throw std::runtime_error(sqlite3_errmsg(db_));
                // An aggregate query returns one row even when nothing matches, with NULL in both
                // columns; that means the sender is new.
                if (sqlite3_column_type(newest.get(), 0) != SQLITE_NULL &&
                    sqlite3_column_type(newest.get(), 1) != SQLITE_NULL) {
                    std::int64_t wall = sqlite3_column_int64(newest.get(), 0);
                    std::int64_t observed = sqlite3_column_int64(newest.get(), 1);
                    // With now at 1000, a wall of 701 gives 299 and the reception is skipped,
                    // while 700 gives 300 and passes. The period start must pass the same test
                    // against the newest observed one. Negative differences are skipped too, so
                    // late or out-of-order receptions do not get through.
                    if (now - wall <= 299 || static_cast<std::int64_t>(r.flow_start) - observed <= 299) continue;
                }
            }
            Reservation reservation;
            {
                // The row about to be replaced is kept in the reservation so that release can put
                // it back. The inner scope finalizes this query before the write.
                Statement same(db_,
                               "SELECT wall,observed,owner FROM reports WHERE receiver=? AND sender=? AND band=? AND mode=?");
                same.text(1, receiver).text(2, r.sender).integer(3, band).text(4, r.mode);
                if (same.step())
                    reservation.previous = Row{r.sender,
                                               r.mode,
                                               same.column_text(2),
                                               band,
                                               sqlite3_column_int64(same.get(), 0),
                                               sqlite3_column_int64(same.get(), 1)};
            }
            Statement write(db_, "INSERT OR REPLACE INTO reports VALUES(?,?,?,?,?,?,?)");
            write.text(1, receiver).text(2, r.sender).integer(3, band).text(4, r.mode).integer(5, now);
            write.integer(6, r.flow_start).text(7, owner).done();
            reservation.sender = r.sender;
            reservation.mode = r.mode;
            reservation.owner = owner;
            reservation.band = band;
            reservation.wall = now;
            reservation.observed = r.flow_start;
            reservations.push_back(std::move(reservation));
            kept.push_back(r);
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    // The caller's batch changes only after the commit, so an exception leaves it whole. Batch and
    // reservations then match index by index.
    batch = std::move(kept);
    return reservations;
}

void ReportGate::release(const std::string& receiver, const std::vector<Reservation>& reservations) {
    exec("BEGIN IMMEDIATE");
    try {
        for (const Reservation& r : reservations) {
            // The owner is part of the condition, so a row that another owner has since taken over
            // stays untouched.
            Statement remove(db_, "DELETE FROM reports WHERE receiver=? AND sender=? AND band=? AND mode=? AND owner=?");
            remove.text(1, receiver).text(2, r.sender).integer(3, r.band).text(4, r.mode).text(5, r.owner).done();
            // The change count belongs to the latest DELETE and must be read before another write.
            // Zero means the reservation is no longer there, and restoring the old row would then
            // be wrong. After a real delete the key is free, so a plain INSERT is enough.
            if (sqlite3_changes(db_) > 0 && r.previous) {
                const Row& p = *r.previous;
                Statement restore(db_, "INSERT INTO reports VALUES(?,?,?,?,?,?,?)");
                restore.text(1, receiver).text(2, p.sender).integer(3, p.band).text(4, p.mode).integer(5, p.wall);
                restore.integer(6, p.observed).text(7, p.owner).done();
            }
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}
