/*
 * Keeps decode counts per receive interval in SQLite, one row per receiver, dial frequency, mode
 * and minute, and reads them back as observations. A row packs the minute's intervals into a bit
 * mask and a blob of 64-bit counts, with mode_table fixing how many slots a mode has. Writing is
 * asynchronous: enqueue adds to a bounded queue, and a single worker opens the database for a
 * batch and commits it as one transaction. On a row that breaks the layout the reader throws,
 * while the writer replaces it.
 */
#include "engine/history/history_store.hpp"

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/history/batch_queue.hpp"

using history::Statement;

namespace {

// Slots are the intervals that start within one minute: 4 of 15000 ms for FT8, 8 of 7500 ms for
// FT4. WSPR's single interval lasts two minutes, so its rows fall on even minutes.
struct ModeInfo {
    const char* name;
    std::int64_t interval_ms;
    int slots;
};

// Interval lengths come from the period in samples at 12 kHz (samples / 12 = ms).
const ModeInfo mode_table[] = {
    {"FT8", 15000, 4},
    {"FT4", 90000 / 12, 8},
    {"JS8", 180000 / 12, 4},
    {"JS8-FAST", 120000 / 12, 6},
    {"JS8-TURBO", 72000 / 12, 10},
    {"JS8-SLOW", 360000 / 12, 2},
    {"WSPR", 1440000 / 12, 1},
};

// Matches the exact spelling; null means the mode is not stored. The pointer leads into a static
// table and stays valid.
const ModeInfo* find_mode(const std::string& name) {
    for (const auto& m : mode_table)
        if (name == m.name) return &m;
    return nullptr;
}

// Eight bytes per slot: 64 hold up to 8 slots, and the 10 of JS8-TURBO need 80. Reader and writer
// both check stored blobs against this width, so changing it makes existing rows invalid.
std::size_t counts_width(const ModeInfo& m) { return m.slots > 8 ? 80 : 64; }

const history::StateFileTexts texts = {
    "Cannot open history file",
    false,
    "History file must be owned by this user",
    "Cannot open history",
};

// Counts lie lowest byte first whatever the machine's byte order. Slot 2 begins at byte 16, and
// 300 is stored there as 2C 01 followed by six zero bytes.
std::uint64_t read_count(const unsigned char* bytes, int slot) {
    std::uint64_t v = 0;
    for (int b = 7; b >= 0; --b) v = (v << 8) | bytes[slot * 8 + b];
    return v;
}

void write_count(unsigned char* bytes, int slot, std::uint64_t v) {
    for (int b = 0; b < 8; ++b) bytes[slot * 8 + b] = static_cast<unsigned char>(v >> (8 * b));
}

}  // namespace

DB::DB(const std::string& path, bool writable)
    : db_(path, (writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_FULLMUTEX,
          writable ? history::FileCheck::owned : history::FileCheck::none, writable ? 10000 : 5000, texts) {
    std::int64_t version = 0;
    {
        // Read and let go before any write: a connection still reading cannot wait for the
        // write lock another engine holds, it is refused at once.
        Statement read(db_.handle(), "PRAGMA user_version");
        if (read.step() == SQLITE_ROW) version = sqlite3_column_int64(read.get(), 0);
    }
    // A newer layout is refused before anything is written to it. A fresh database reports version
    // 0.
    if (version > 2) throw std::runtime_error("Unsupported history schema");
    if (writable) {
        exec("CREATE TABLE IF NOT EXISTS minutes(receiver TEXT NOT NULL,frequency INTEGER NOT NULL,mode TEXT NOT NULL,"
             "minute INTEGER NOT NULL,mask INTEGER NOT NULL,counts BLOB NOT NULL,"
             "PRIMARY KEY(receiver,frequency,mode,minute)) WITHOUT ROWID");
        // Reading and pruning select by minute alone, which the primary key cannot serve because
        // minute is its last column.
        exec("CREATE INDEX IF NOT EXISTS minute_time ON minutes(minute)");
        // Written when it differs and not otherwise: this constructor runs for every batch.
        if (version != 2) exec("PRAGMA user_version=2");
    }
}

struct HistoryWriter::Impl : history::BatchQueue<HistoryObservation> {
    std::string path;
    std::int32_t days;

    Impl(std::string p, std::int32_t d) : path(std::move(p)), days(d) {}

    void write_batch(const std::deque<HistoryObservation>& batch);
};

// An exception before the commit leaves nothing of the batch stored, and run may pass the same
// entries again. That is harmless, since a slot already in the mask is skipped.
void HistoryWriter::Impl::write_batch(const std::deque<HistoryObservation>& batch) {
    DB db(path, true);
    sqlite3* h = db.handle();
    history::Transaction transaction(h);
    Statement lookup(h, "SELECT mask,counts FROM minutes WHERE receiver=? AND frequency=? AND mode=? AND minute=?");
    Statement write(h, "INSERT OR REPLACE INTO minutes VALUES(?,?,?,?,?,?)");
    for (const auto& o : batch) {
        const ModeInfo* m = find_mode(o.mode);
        // Unusable observations are skipped, not thrown on, as one of them would otherwise fail
        // its batch on every retry. The upper time limit gives 9e15 ms, which a double still holds
        // exactly.
        if (!m || !std::isfinite(o.period_start) || o.period_start < 0 || o.period_start > 9e12 ||
            !std::isfinite(o.dial_hz) || o.dial_hz < 1000 || o.dial_hz > 2e9)
            continue;
        std::int64_t start_ms = std::llround(o.period_start * 1000.0);
        // An interval must start on its mode's grid: for FT4, 7.5 s past the minute passes and 7 s
        // does not.
        if (start_ms % m->interval_ms != 0) continue;
        // An FT4 start 22.5 s into the minute gives 22500 / 7500 = slot 3.
        int slot = static_cast<int>((start_ms % 60000) / m->interval_ms);
        std::int64_t minute = start_ms / 60000;
        std::int64_t frequency = std::llround(o.dial_hz);
        std::size_t width = counts_width(*m);
        // One above the highest valid mask: 16 for the four slots of FT8, whose masks run from 0
        // to 15.
        std::int64_t limit = std::int64_t{1} << m->slots;

        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        lookup.reset();
        lookup.bind(1, o.receiver);
        lookup.bind(2, frequency);
        lookup.bind(3, m->name);
        lookup.bind(4, minute);
        std::int32_t mask = 0;
        std::vector<unsigned char> counts(width, 0);
        if (lookup.step() == SQLITE_ROW) {
            std::int64_t stored = sqlite3_column_int64(lookup.get(), 0);
            const void* blob = sqlite3_column_blob(lookup.get(), 1);
            int bytes = sqlite3_column_bytes(lookup.get(), 1);
            const char* fault = stored < 0 || stored >= limit                 ? "Invalid history mask"
                                : bytes != static_cast<int>(width) || !blob ? "Invalid history counts"
                                                                            : nullptr;
            if (fault) {
                // A damaged row must not hold up every later batch: it is replaced by this
                // observation, and said once (the next batch finds it sound).
                std::cerr << fault << " in the stored minute " << minute << " of " << o.receiver << " " << m->name
                          << " " << frequency << " Hz; the row is replaced\n";
            } else {
                mask = static_cast<std::int32_t>(stored);
                // The first count stored for an interval stands; a repeat changes nothing.
                if (mask & (1 << slot)) continue;
                std::memcpy(counts.data(), blob, width);
            }
        }
        write_count(counts.data(), slot, o.decodes);
        mask |= 1 << slot;
        write.reset();
        write.bind(1, o.receiver);
        write.bind(2, frequency);
        write.bind(3, m->name);
        write.bind(4, minute);
        write.bind(5, mask);
        // SQLITE_TRANSIENT makes SQLite take its own copy, as `counts` ends with this loop pass.
        write.check(sqlite3_bind_blob(write.get(), 6, counts.data(), static_cast<int>(width), SQLITE_TRANSIENT));
        write.step();
    }
    // Removes at most the 60 oldest expired minutes per batch, so a large backlog is spread over
    // many batches instead of holding the write lock for long.
    Statement prune(h, "DELETE FROM minutes WHERE minute IN (SELECT DISTINCT minute FROM minutes WHERE minute<? "
                       "ORDER BY minute LIMIT 60)");
    std::int64_t now_minute = static_cast<std::int64_t>(std::time(nullptr)) / 60;
    // Widened before multiplying so that a large day count cannot overflow; 7 days reach back
    // 10080 minutes.
    prune.bind(1, now_minute - std::int64_t{days} * 1440);
    prune.step();
    transaction.commit();
}

HistoryWriter::HistoryWriter(std::string path, std::int32_t days) {
    // An empty path turns history off: no worker starts, and enqueue and the destructor do
    // nothing.
    if (path.empty()) return;
    impl_ = std::make_unique<Impl>(std::move(path), days);
    // The thread uses a bare pointer to the Impl, which stays valid because the destructor joins
    // the thread before impl_ is released.
    impl_->worker = std::thread([impl = impl_.get()] {
        impl->run(std::chrono::seconds(5),
                  {"History storage unavailable: ", "; reception continues", "History dropped ", " observations"},
                  [impl](const std::deque<HistoryObservation>& batch) { impl->write_batch(batch); });
    });
}

HistoryWriter::~HistoryWriter() {
    if (impl_) impl_->finish();
}

// Does not wait for the database: the worker lets go of this mutex while it writes. At the limit
// the oldest entry makes room for the new one.
void HistoryWriter::enqueue(HistoryObservation observation) {
    if (!impl_) return;
    std::lock_guard lock(impl_->mutex);
    if (impl_->queue.size() >= history::batch_queue_limit) {
        impl_->queue.pop_front();
        std::cerr << "History queue full; oldest observation skipped\n";
    }
    impl_->queue.push_back(std::move(observation));
    // Equality wakes the worker once, as the queue reaches the mark. A wake sent while it is
    // writing is not lost, since it checks the queue length before it waits again.
    if (impl_->queue.size() == history::batch_wake) impl_->wake.notify_one();
}

std::vector<HistoryObservation> read_history(const std::string& path, double from, double to) {
    std::vector<HistoryObservation> out;
    if (path.empty()) return out;
    std::error_code ec;
    // A file that does not exist yet means no history, not an error.
    if (!std::filesystem::exists(path, ec)) return out;
    DB db(path, false);
    sqlite3* h = db.handle();
    Statement query(h, "SELECT receiver,frequency,mode,minute,mask,counts FROM minutes WHERE minute BETWEEN ? AND ? "
                       "ORDER BY minute,receiver");
    // Whole minutes make a coarse first choice: from = 125 begins at minute 2, whose intervals
    // before 125 s are sorted out below.
    query.bind(1, static_cast<std::int64_t>(std::floor(from / 60)));
    query.bind(2, static_cast<std::int64_t>(std::floor(to / 60)));
    while (query.step() == SQLITE_ROW) {
        sqlite3_stmt* s = query.get();
        const unsigned char* receiver = sqlite3_column_text(s, 0);
        const unsigned char* mode_text = sqlite3_column_text(s, 2);
        if (!receiver || !mode_text) throw std::runtime_error("Invalid history text");
        const ModeInfo* m = find_mode(reinterpret_cast<const char*>(mode_text));
        if (!m) throw std::runtime_error("Invalid history mode");
        std::int32_t mask = sqlite3_column_int(s, 4);
        if (mask < 0 || mask >= (std::int64_t{1} << m->slots)) throw std::runtime_error("Invalid history mask");
        const auto* counts = static_cast<const unsigned char*>(sqlite3_column_blob(s, 5));
        // Also catches a NULL blob, whose length is 0, before read_count would follow the null
        // pointer.
        if (sqlite3_column_bytes(s, 5) != static_cast<int>(counts_width(*m)))
            throw std::runtime_error("Invalid history counts");
        std::int64_t minute = sqlite3_column_int64(s, 3);
        double frequency = static_cast<double>(sqlite3_column_int64(s, 1));
        double interval = static_cast<double>(m->interval_ms) / 1000.0;
        for (int i = 0; i < m->slots; ++i) {
            // A clear bit means nothing was recorded for the interval; one recorded without
            // decodes has its bit set and a count of 0.
            if (!(mask & (1 << i))) continue;
            double t = static_cast<double>(minute) * 60.0 + i * interval;
            // The whole interval must lie in the range, with one second of tolerance at the end:
            // an FT8 interval from 45 to 60 s is still returned for to = 59.5.
            if (from <= t && t + interval <= to + 1)
                out.push_back({reinterpret_cast<const char*>(receiver), m->name, frequency, t, read_count(counts, i)});
        }
    }
    return out;
}
