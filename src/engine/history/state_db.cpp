/*
 * Opens a sqlite connection, runs SQL on it and turns sqlite's result codes into exceptions.
 * Transaction and Statement borrow the connection's handle, so both must be gone before its
 * StateDb closes it. A lock held elsewhere surfaces as Locked from opening, exec, a transaction's
 * begin and commit, preparing and step; other failures there are plain runtime errors.
 */
#include "engine/history/state_db.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/history/owned_database.hpp"
#include "platform/owned_file.hpp"

namespace history {

namespace {

[[noreturn]] void fail(int rc, const std::string& message) {
    // The mask reduces an extended code to its primary one: SQLITE_BUSY_SNAPSHOT, 517, becomes 5,
    // SQLITE_BUSY, and so counts as Locked.
    const int kind = rc & 0xff;
    if (kind == SQLITE_BUSY || kind == SQLITE_LOCKED) throw Locked(message);
    throw std::runtime_error(message);
}

void run_sql(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error); rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db);
        sqlite3_free(error);
        fail(rc, message);
    }
}

}  // namespace

StateDb::StateDb(const std::string& path, int flags, FileCheck check, int busy_ms, const StateFileTexts& texts) {
    int rc;
    if (check == FileCheck::owned) {
        int fd = open_state_file(path);
        // A link is refused like any file that is not the user's own regular file.
        if (fd < 0 && platform::open_owned_refused(errno)) throw std::runtime_error(texts.not_owned);
        if (fd < 0) {
            // Saved first, since building the message may change errno.
            int error = errno;
            std::string message = texts.cannot_open;
            if (texts.cannot_open_says_why) message += " " + path + ": " + std::strerror(error);
            throw std::runtime_error(message);
        }
        if (!owned_regular_file(fd)) {
            ::close(fd);
            throw std::runtime_error(texts.not_owned);
        }
        rc = open_same_file(fd, path, &db_, flags);
        ::close(fd);
    } else {
        rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    }
    if (rc != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. The destructor
        // does not run when a constructor throws, hence the close here.
        std::string message = db_ ? sqlite3_errmsg(db_) : texts.no_connection;
        sqlite3_close(db_);
        db_ = nullptr;
        fail(rc, message);
    }
    // The results are ignored: a database that cannot switch to WAL, such as :memory:, is still
    // used.
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, busy_ms);
}

StateDb::~StateDb() { sqlite3_close(db_); }

void StateDb::exec(const char* sql) { run_sql(db_, sql); }

Transaction::Transaction(sqlite3* db) : db_(db) { run_sql(db_, "BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    run_sql(db_, "COMMIT");
    open_ = false;
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); rc != SQLITE_OK) {
        std::string message = sqlite3_errmsg(db);
        sqlite3_finalize(stmt_);
        fail(rc, message);
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::check(int rc) const {
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
}

Statement& Statement::bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes sqlite copy the text, so the string may go before step; the length -1
    // ends it at the first zero byte.
    check(sqlite3_bind_text(stmt_, index, text.c_str(), -1, SQLITE_TRANSIENT));
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value));
    return *this;
}

// sqlite refuses new bindings on a statement that was stepped and not reset, so this comes before
// the binds of each reuse.
void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

int Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc, sqlite3_errmsg(db_));
    return rc;
}

}  // namespace history
