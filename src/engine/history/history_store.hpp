#pragma once
// The history database: per receiver, dial, mode and UTC minute, which decode intervals
// were decoded and how many decodes each gave. Engines write it through a background
// HistoryWriter; the desktop program reads it back with read_history.
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/history/state_db.hpp"

struct HistoryObservation {
    std::string receiver;
    std::string mode;
    double dial_hz = 0;
    double period_start = 0;
    std::uint64_t decodes = 0;
};

// One open connection to a history-style database (WAL, serialized). The writable form
// creates the file (0600) and its folder (0700), insists on a regular file owned by this
// user and sets up the `minutes` table; the read-only form creates nothing.
class DB {
public:
    DB(const std::string& path, bool writable);
    DB(const DB&) = delete;
    DB& operator=(const DB&) = delete;

    sqlite3* handle() const { return db_.handle(); }
    // Runs one statement; throws sqlite's message on failure.
    void exec(const char* sql) { db_.exec(sql); }

private:
    history::StateDb db_;
};

// Queues observations and stores them in batches on its own thread. Storage failures
// never reach the caller: they are warned about at most every 30 s and retried.
class HistoryWriter {
public:
    // An empty path makes a writer that ignores everything.
    HistoryWriter(std::string path, std::int32_t days);
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    void enqueue(HistoryObservation observation);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Observations of the intervals that start at or after `from` and end by `to` (+1 s),
// ordered by minute, receiver and slot. A missing file gives an empty list.
std::vector<HistoryObservation> read_history(const std::string& path, double from, double to);
