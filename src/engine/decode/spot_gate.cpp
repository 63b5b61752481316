#include "engine/decode/spot_gate.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "engine/history/owned_database.hpp"

namespace {

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    void start() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    void bind(int i, const std::string& text) { check(sqlite3_bind_text(stmt_, i, text.c_str(), -1, SQLITE_TRANSIENT)); }
    void bind(int i, std::int64_t v) { check(sqlite3_bind_int64(stmt_, i, v)); }
    int step() {
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
        return rc;
    }
    void run() {
        if (step() != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
    }

private:
    void check(int rc) {
        if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

SpotGate::SpotGate(const std::string& path) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    int rc;
    if (path == ":memory:") {
        rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    } else {
        int fd = history::open_state_file(path);
        if (fd < 0)
            throw std::runtime_error("Cannot open spot de-duplication state " + path + ": " + std::strerror(errno));
        if (!history::owned_regular_file(fd)) {
            ::close(fd);
            throw std::runtime_error("spot de-duplication state must be a regular file owned by this user");
        }
        rc = history::open_same_file(fd, path, &db_, flags);
        ::close(fd);
    }
    if (rc != SQLITE_OK) {
        std::string message = db_ ? sqlite3_errmsg(db_) : "Cannot open spot de-duplication state";
        sqlite3_close(db_);
        db_ = nullptr;
        throw std::runtime_error(message);
    }
    sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db_, 5000);
    try {
        exec("CREATE TABLE IF NOT EXISTS claims(key TEXT NOT NULL,wall INTEGER NOT NULL,owner TEXT NOT NULL,"
             "PRIMARY KEY(key)) WITHOUT ROWID");
        exec("CREATE INDEX IF NOT EXISTS claim_wall ON claims(wall)");
        exec("CREATE TABLE IF NOT EXISTS heard(key TEXT NOT NULL,serial TEXT NOT NULL,wall INTEGER NOT NULL,"
             "PRIMARY KEY(key,serial)) WITHOUT ROWID");
        exec("CREATE INDEX IF NOT EXISTS heard_wall ON heard(wall)");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SpotGate::~SpotGate() { sqlite3_close(db_); }

void SpotGate::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

std::vector<unsigned char> SpotGate::claim(const std::vector<std::string>& keys, std::int64_t now,
                                           const std::string& owner, std::int64_t ttl) {
    std::lock_guard lock(mutex_);
    std::vector<unsigned char> result(keys.size(), 1);
    exec("BEGIN IMMEDIATE");
    try {
        Statement old_claims(db_, "DELETE FROM claims WHERE wall < ?");
        old_claims.bind(1, now - ttl);
        old_claims.run();
        Statement old_heard(db_, "DELETE FROM heard WHERE wall < ?");
        old_heard.bind(1, now - ttl);
        old_heard.run();
        Statement find(db_, "SELECT 1 FROM claims WHERE key=?");
        Statement insert(db_, "INSERT INTO claims VALUES(?,?,?)");
        Statement hear(db_, "INSERT OR IGNORE INTO heard VALUES(?,?,?)");
        for (std::size_t i = 0; i < keys.size(); ++i) {
            hear.start();
            hear.bind(1, keys[i]);
            hear.bind(2, owner);
            hear.bind(3, now);
            hear.run();
            find.start();
            find.bind(1, keys[i]);
            if (find.step() == SQLITE_ROW) {
                result[i] = 0;
            } else {
                insert.start();
                insert.bind(1, keys[i]);
                insert.bind(2, now);
                insert.bind(3, owner);
                insert.run();
            }
        }
        exec("COMMIT");
    } catch (...) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    return result;
}
