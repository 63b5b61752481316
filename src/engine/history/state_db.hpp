#pragma once
// One sqlite connection to a state database of the spotter (history, spot and report
// de-duplication), closed by its owner, and the prepared statements run on it. Shared
// state files are opened as the very file whose owner was checked.
#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

namespace history {

// A failure because another connection held the database: a later try may well succeed.
struct Locked : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// What an opener says when it cannot give a connection.
struct StateFileTexts {
    std::string cannot_open;    // the file cannot be opened or created
    bool cannot_open_says_why;  // ... followed by " <path>: <system reason>"
    std::string not_owned;      // not a regular file of this user
    std::string no_connection;  // sqlite failed and left no message of its own
};

enum class FileCheck {
    owned,  // create the file (0600, a missing folder 0700), insist it is ours, open that very file
    none,   // open whatever the path names (":memory:", read-only readers)
};

class StateDb {
public:
    // Opens `path` with sqlite's `flags`, then sets WAL, synchronous NORMAL and the busy
    // time-out. Throws the texts' sentences, or sqlite's message.
    StateDb(const std::string& path, int flags, FileCheck check, int busy_ms, const StateFileTexts& texts);
    ~StateDb();
    StateDb(const StateDb&) = delete;
    StateDb& operator=(const StateDb&) = delete;

    sqlite3* handle() const { return db_; }
    // Runs SQL; throws sqlite's message on failure.
    void exec(const char* sql);

private:
    sqlite3* db_ = nullptr;
};

// An immediate write transaction: "BEGIN IMMEDIATE" when made, "COMMIT" by commit();
// one that is left without a commit (a throw on the way, a failed commit) is rolled back.
class Transaction {
public:
    explicit Transaction(sqlite3* db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    sqlite3* db_;
    bool open_ = true;
};

// A prepared statement that finalizes itself; every failure throws sqlite's message.
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* get() const { return stmt_; }
    // Throws unless `rc` is SQLITE_OK (for the binds made directly on get()).
    void check(int rc) const;
    Statement& bind(int index, const std::string& text);
    Statement& bind(int index, std::int64_t value);
    // Ready to run again, with no values bound.
    void reset();
    // SQLITE_ROW or SQLITE_DONE; anything else throws.
    int step();

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace history
