#pragma once
// The report gate: one SQLite file shared by every engine of the machine that records
// which sender each receiver call reported lately, so no process reports it again
// within 300 s. Used by one PSK Reporter sender thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/report/reception.hpp"
#include "engine/history/state_db.hpp"

// The band a spot counts in: the amateur band's lower edge, else the whole MHz.
std::uint32_t report_band(std::uint32_t frequency);

class ReportGate {
public:
    struct Row {
        std::string sender;
        std::string mode;
        std::string owner;
        std::uint32_t band = 0;
        std::int64_t wall = 0;
        std::int64_t observed = 0;
    };
    // The row a batch wrote and the row of the same key it replaced, if any.
    struct Reservation : Row {
        std::optional<Row> previous;
    };

    // Opens (creating) the database; ":memory:" makes a private one with no file checks.
    // The file must be a regular file owned by this user, and the connection holds that
    // very file.
    explicit ReportGate(const std::string& path);
    ~ReportGate();
    ReportGate(const ReportGate&) = delete;
    ReportGate& operator=(const ReportGate&) = delete;

    void exec(const char* sql);
    // Removes the suppressed receptions from the batch and writes a row for each kept
    // one, all in one transaction; on failure the batch and the rows are unchanged.
    std::vector<Reservation> reserve(const std::string& receiver, std::vector<Reception>& batch, long long now,
                                     const std::string& owner);
    // Undoes reserve for the rows that still belong to the batch that wrote them.
    void release(const std::string& receiver, const std::vector<Reservation>& reservations);

private:
    history::StateDb db_;
};
