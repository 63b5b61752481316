#include "engine/report/reporter_gate.hpp"

#include <sqlite3.h>

#include <stdexcept>

using history::Statement;

namespace {

struct Band {
    std::uint32_t low, high;
};
constexpr Band bands[] = {
    {1800000, 2000000},     {3500000, 4000000},     {5000000, 5500000},     {7000000, 7300000},
    {10100000, 10150000},   {14000000, 14350000},   {18068000, 18168000},   {21000000, 21450000},
    {24890000, 24990000},   {28000000, 29700000},   {50000000, 54000000},   {70000000, 71000000},
    {144000000, 148000000}, {420000000, 450000000},
};

const history::StateFileTexts texts = {
    "Cannot open PSK suppression state",
    true,
    "PSK suppression state must be a regular file owned by this user",
    "Cannot open PSK suppression state",
};

// Runs a statement that gives no rows.
void done(Statement& statement) {
    if (statement.step() == SQLITE_ROW) throw std::runtime_error("Unexpected row from PSK suppression state");
}

std::string column_text(const Statement& statement, int index) {
    const unsigned char* text = sqlite3_column_text(statement.get(), index);
    return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

std::uint32_t report_band(std::uint32_t frequency) {
    for (const Band& b : bands)
        if (frequency >= b.low && frequency <= b.high) return b.low;
    return frequency / 1000000 * 1000000;
}

ReportGate::ReportGate(const std::string& path)
    : db_(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
          path == ":memory:" ? history::FileCheck::none : history::FileCheck::owned, 5000, texts) {
    exec("CREATE TABLE IF NOT EXISTS reports(receiver TEXT NOT NULL,sender TEXT NOT NULL,band INTEGER NOT NULL,"
         "mode TEXT NOT NULL,wall INTEGER NOT NULL,observed INTEGER NOT NULL,owner TEXT NOT NULL,"
         "PRIMARY KEY(receiver,sender,band,mode)) WITHOUT ROWID");
    exec("CREATE INDEX IF NOT EXISTS report_wall ON reports(wall)");
}

ReportGate::~ReportGate() = default;

void ReportGate::exec(const char* sql) { db_.exec(sql); }

std::vector<ReportGate::Reservation> ReportGate::reserve(const std::string& receiver, std::vector<Reception>& batch,
                                                         long long now, const std::string& owner) {
    std::vector<Reservation> reservations;
    std::vector<Reception> kept;
    sqlite3* db = db_.handle();
    history::Transaction transaction(db);
    Statement purge(db, "DELETE FROM reports WHERE wall < ?");
    done(purge.bind(1, now - 86400));
    Statement newest(db, "SELECT max(wall),max(observed) FROM reports WHERE receiver=? AND sender=?");
    Statement same(db, "SELECT wall,observed,owner FROM reports WHERE receiver=? AND sender=? AND band=? AND mode=?");
    Statement write(db, "INSERT OR REPLACE INTO reports VALUES(?,?,?,?,?,?,?)");
    for (const Reception& r : batch) {
        std::uint32_t band = report_band(r.frequency);
        // Each query is reset once its row is read, so none is left open under the write.
        newest.bind(1, receiver).bind(2, r.sender);
        if (newest.step() != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
        const bool seen =
            sqlite3_column_type(newest.get(), 0) != SQLITE_NULL && sqlite3_column_type(newest.get(), 1) != SQLITE_NULL;
        const std::int64_t wall = sqlite3_column_int64(newest.get(), 0);
        const std::int64_t observed = sqlite3_column_int64(newest.get(), 1);
        newest.reset();
        if (seen && (now - wall <= 299 || static_cast<std::int64_t>(r.flow_start) - observed <= 299)) continue;
        Reservation reservation;
        same.bind(1, receiver).bind(2, r.sender).bind(3, band).bind(4, r.mode);
        if (same.step() == SQLITE_ROW)
            reservation.previous = Row{r.sender,
                                       r.mode,
                                       column_text(same, 2),
                                       band,
                                       sqlite3_column_int64(same.get(), 0),
                                       sqlite3_column_int64(same.get(), 1)};
        same.reset();
        write.bind(1, receiver).bind(2, r.sender).bind(3, band).bind(4, r.mode).bind(5, now);
        done(write.bind(6, r.flow_start).bind(7, owner));
        write.reset();
        reservation.sender = r.sender;
        reservation.mode = r.mode;
        reservation.owner = owner;
        reservation.band = band;
        reservation.wall = now;
        reservation.observed = r.flow_start;
        reservations.push_back(std::move(reservation));
        kept.push_back(r);
    }
    transaction.commit();
    batch = std::move(kept);
    return reservations;
}

void ReportGate::release(const std::string& receiver, const std::vector<Reservation>& reservations) {
    sqlite3* db = db_.handle();
    history::Transaction transaction(db);
    Statement remove(db, "DELETE FROM reports WHERE receiver=? AND sender=? AND band=? AND mode=? AND owner=?");
    Statement restore(db, "INSERT INTO reports VALUES(?,?,?,?,?,?,?)");
    for (const Reservation& r : reservations) {
        done(remove.bind(1, receiver).bind(2, r.sender).bind(3, r.band).bind(4, r.mode).bind(5, r.owner));
        const bool removed = sqlite3_changes(db) > 0;
        remove.reset();
        if (removed && r.previous) {
            const Row& p = *r.previous;
            restore.bind(1, receiver).bind(2, p.sender).bind(3, p.band).bind(4, p.mode).bind(5, p.wall);
            done(restore.bind(6, p.observed).bind(7, p.owner));
            restore.reset();
        }
    }
    transaction.commit();
}
