/*
 * Grants each key to the first caller that asks for it, with the state in an sqlite file that
 * several processes can open. claim() ages out old rows, notes who heard each key and decides
 * every key, all inside one transaction. A granted key gets a row in claims and one in pending;
 * confirm() deletes the pending row, after which the claim no longer depends on its process being
 * alive. The mutex keeps threads sharing this object from mixing their transactions on its single
 * connection.
 */
#include "engine/decode/spot_gate.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "engine/decode/process_identity.hpp"

using history::Statement;

namespace {

const history::StateFileTexts texts = {
    "Cannot open spot de-duplication state",
    true,
    "spot de-duplication state must be a regular file owned by this user",
    "Cannot open spot de-duplication state",
};

// Runs a statement that gives no rows.
void run(Statement& statement, sqlite3* db) {
    // A returned row counts as failure too. The exception leaves claim() or confirm() before
    // commit() is reached.
    if (statement.step() != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

}  // namespace

SpotGate::SpotGate(const std::string& path)
    : db_(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
          path == ":memory:" ? history::FileCheck::none : history::FileCheck::owned, 5000, texts) {
    exec("CREATE TABLE IF NOT EXISTS claims(key TEXT NOT NULL,wall INTEGER NOT NULL,owner TEXT NOT NULL,"
         "PRIMARY KEY(key)) WITHOUT ROWID");
    // Serves the deletion by age that opens every claim().
    exec("CREATE INDEX IF NOT EXISTS claim_wall ON claims(wall)");
    // The key and serial together are the primary key, so a receiver that reports a key again adds
    // no second row.
    exec("CREATE TABLE IF NOT EXISTS heard(key TEXT NOT NULL,serial TEXT NOT NULL,wall INTEGER NOT NULL,"
         "PRIMARY KEY(key,serial)) WITHOUT ROWID");
    exec("CREATE INDEX IF NOT EXISTS heard_wall ON heard(wall)");
    // Claims not yet confirmed, with the claiming process (pid and start time).
    exec("CREATE TABLE IF NOT EXISTS pending(key TEXT NOT NULL,pid INTEGER NOT NULL,start INTEGER NOT NULL,"
         "PRIMARY KEY(key)) WITHOUT ROWID");
}

SpotGate::~SpotGate() = default;

void SpotGate::exec(const std::string& sql) { db_.exec(sql.c_str()); }

// A key repeated within one call is granted once: with "b" already held, {"a","b","a"} gives 1, 0,
// 0, because the third lookup finds the row the first one inserted.
std::vector<unsigned char> SpotGate::claim(const std::vector<std::string>& keys, std::int64_t now,
                                           const std::string& owner, std::int64_t ttl) {
    std::lock_guard lock(mutex_);
    std::vector<unsigned char> result(keys.size(), 1);
    sqlite3* db = db_.handle();
    history::Transaction transaction(db);
    Statement old_claims(db, "DELETE FROM claims WHERE wall < ?");
    // The comparison is strict: with now 1000 and ttl 300, a row of 700 stays and one of 699 goes.
    old_claims.bind(1, now - ttl);
    run(old_claims, db);
    Statement old_heard(db, "DELETE FROM heard WHERE wall < ?");
    old_heard.bind(1, now - ttl);
    run(old_heard, db);
    // Runs after the claims were aged out, so that pending rows of claims just deleted go with
    // them.
    Statement old_pending(db, "DELETE FROM pending WHERE key NOT IN (SELECT key FROM claims)");
    run(old_pending, db);
    const ProcessIdentity self = this_process();
    Statement find(db, "SELECT 1 FROM claims WHERE key=?");
    Statement claimant(db, "SELECT pid,start FROM pending WHERE key=?");
    Statement drop(db, "DELETE FROM claims WHERE key=?");
    Statement pend(db, "INSERT OR REPLACE INTO pending VALUES(?,?,?)");
    Statement insert(db, "INSERT INTO claims VALUES(?,?,?)");
    Statement hear(db, "INSERT OR IGNORE INTO heard VALUES(?,?,?)");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Hearing is recorded before the claim is decided, so receivers that lose the key are
        // counted too. The reset is needed because sqlite refuses to bind a statement that has
        // been stepped and not reset.
        hear.reset();
        hear.bind(1, keys[i]);
        hear.bind(2, owner);
        hear.bind(3, now);
        run(hear, db);
        find.reset();
        find.bind(1, keys[i]);
        bool taken = find.step() == SQLITE_ROW;
        if (taken) {
            // A claim whose claimant died before writing the decode holds nothing.
            claimant.reset();
            claimant.bind(1, keys[i]);
            // No pending row means the claim was confirmed and stands. The start time is compared
            // along with the pid because the system reuses pids.
            if (claimant.step() == SQLITE_ROW &&
                !process_alive({sqlite3_column_int64(claimant.get(), 0), sqlite3_column_int64(claimant.get(), 1)})) {
                // The old row must go first, since the plain INSERT below would fail on the
                // primary key.
                drop.reset();
                drop.bind(1, keys[i]);
                run(drop, db);
                taken = false;
            }
        }
        if (taken) {
            result[i] = 0;
        } else {
            insert.reset();
            insert.bind(1, keys[i]);
            insert.bind(2, now);
            insert.bind(3, owner);
            run(insert, db);
            // The dead claimant's pending row may still be there; INSERT OR REPLACE overwrites it
            // with this process.
            pend.reset();
            pend.bind(1, keys[i]);
            pend.bind(2, self.pid);
            pend.bind(3, self.start);
            run(pend, db);
        }
    }
    transaction.commit();
    return result;
}

void SpotGate::confirm(const std::vector<std::string>& keys) {
    if (keys.empty()) return;
    std::lock_guard lock(mutex_);
    sqlite3* db = db_.handle();
    history::Transaction transaction(db);
    const ProcessIdentity self = this_process();
    // Matching pid and start leaves alone a key that has meanwhile been granted to another
    // process. Deleting no row is not an error.
    Statement done(db, "DELETE FROM pending WHERE key=? AND pid=? AND start=?");
    for (const auto& key : keys) {
        done.reset();
        done.bind(1, key);
        done.bind(2, self.pid);
        done.bind(3, self.start);
        run(done, db);
    }
    transaction.commit();
}
