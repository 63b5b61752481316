#pragma once
// The PSK report log: one row per batch of reports sent to PSK Reporter, written in the
// background to psk-reports.sqlite3; and the interval peaks of the history database,
// the most stations decoded in one transmit interval per band, mode and UTC day.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class PskReportWriter {
public:
    // An empty path makes a writer that ignores everything.
    explicit PskReportWriter(std::string path);
    ~PskReportWriter();
    PskReportWriter(const PskReportWriter&) = delete;
    PskReportWriter& operator=(const PskReportWriter&) = delete;

    // Queues one sent batch; throws "Invalid sent PSK report batch" or "PSK report
    // history queue full". A count of 0 is ignored.
    void enqueue(std::uint64_t count, std::int64_t time);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Reports sent in batches with from < sent_at <= to; 0 for an empty or missing file.
std::int64_t read_psk_reports(const std::string& path, double from, double to);

struct IntervalPeakRow {
    std::string band;
    std::string mode;
    std::int64_t day = 0;  // whole UTC days since 1970-01-01
    std::uint32_t count = 0;
    double set_at = 0;     // seconds since the epoch
};

struct IntervalRecord {
    std::uint32_t month_count = 0;
    double month_set_at = 0;
    std::uint32_t all_time_count = 0;
    double all_time_set_at = 0;
};

// Keeps each row that raises the stored peak of its band, mode and day.
void record_interval_peaks(const std::string& path, const std::vector<IntervalPeakRow>& rows);
// Per (band, mode): the best peak of the last 30 UTC days and of all time.
std::map<std::pair<std::string, std::string>, IntervalRecord> read_interval_records(const std::string& path, double now);
