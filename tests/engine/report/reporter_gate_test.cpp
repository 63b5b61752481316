// The report gate: bands, the 300 s suppression per receiver and sender, release of a
// batch's rows, the daily purge, and suppression across engine processes.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/report/reporter_gate.hpp"
#include "engine/report/reporter_packet.hpp"
#include "platform/child.hpp"
#include "support/loopback.hpp"
#include "support/psk_datagram.hpp"
#include "support/test_support.hpp"

namespace {

// Base time in whole seconds, used both as the wall clock passed to the gate and as the
// observation time inside a reception.
constexpr long long T = 1735732800;

// Builds a reception with an empty locator and an SNR of -10. The flow argument is the observation
// time, which the gate weighs separately from the wall time passed to reserve.
Reception heard(const std::string& sender, std::uint32_t frequency = 14075000, long long flow = T,
                const std::string& mode = "FT8") {
    return {sender, "", frequency, static_cast<std::uint32_t>(flow), -10, mode};
}

// Keeps the order of the batch. Since reserve removes suppressed receptions from the vector it is
// given, this shows which senders were let through.
std::vector<std::string> senders(const std::vector<Reception>& batch) {
    std::vector<std::string> out;
    for (const auto& r : batch) out.push_back(r.sender);
    return out;
}

// The rows of the reports table as "sender band mode wall observed owner".
std::vector<std::string> rows(const std::string& path) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    // The ORDER BY gives a fixed order, so tests can compare the result with a literal list
    // whatever the order of insertion.
    sqlite3_prepare_v2(db, "SELECT sender,band,mode,wall,observed,owner FROM reports ORDER BY sender,band,mode", -1, &st,
                       nullptr);
    std::vector<std::string> out;
    // If the prepare failed the statement is null and the result is an empty list; finalizing a
    // null statement does nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < 6; ++i) {
            if (i) row += ' ';
            // SQLite turns integer columns into decimal text here, so times and bands compare as
            // plain strings.
            row += reinterpret_cast<const char*>(sqlite3_column_text(st, i));
        }
        out.push_back(row);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

TEST(ReportGate, Bands) {
    // A frequency inside a band maps to the band's lower edge, so 430000000 gives 420000000.
    // Outside the bands it is cut to a whole MHz: 2000000 still gives 1800000, but 2000001 gives
    // 2000000. For 14350001 both rules lead to 14000000.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {14074000, 14000000}, {14350000, 14000000}, {14350001, 14000000}, {430000000, 420000000},
        {0, 0},               {1800000, 1800000},   {2000000, 1800000},   {2000001, 2000000},
        {10136000, 10100000}, {18100000, 18068000}, {50313000, 50000000}, {4294967295u, 4294000000u},
    };
    for (auto [f, band] : cases) EXPECT_EQ(report_band(f), band) << f;
}

TEST(ReportGate, SecondGateOnTheFileSuppressesTheSenderOnAnyBandOrMode) {
    testing_support::TempDir dir;
    std::string path = (dir / "state" / "psk-dedup.sqlite3").string();
    // Two gates on one file stand for two engines sharing the state. The state folder does not
    // exist yet and is made by opening the first gate.
    ReportGate a(path), b(path);

    std::vector<Reception> first = {heard("W9XYZ"), heard("DL1AB")};
    // reserve does two things: it strips suppressed receptions from the batch in place, and it
    // returns the rows it took, which release needs later to undo them.
    auto reserved = a.reserve("K1ABC", first, T, "1:1:1");
    EXPECT_EQ(senders(first), (std::vector<std::string>{"W9XYZ", "DL1AB"}));
    ASSERT_EQ(reserved.size(), 2u);
    EXPECT_EQ(reserved[0].band, 14000000u);
    EXPECT_EQ(reserved[0].wall, T);
    EXPECT_FALSE(reserved[0].previous);

    // Another band and mode, 299 s later: still the same sender for this receiver.
    std::vector<Reception> second = {heard("W9XYZ", 7074000, T + 299, "FT4"), heard("G4ABC")};
    // 299 s is one short of the limit, so W9XYZ is dropped although band and mode differ. G4ABC is
    // new to this receiver and stays.
    b.reserve("K1ABC", second, T + 299, "2:2:1");
    EXPECT_EQ(senders(second), (std::vector<std::string>{"G4ABC"}));

    // Another receiver call is not suppressed.
    std::vector<Reception> other = {heard("W9XYZ")};
    b.reserve("K2DEF", other, T + 1, "2:2:2");
    EXPECT_EQ(other.size(), 1u);

    // The folder was made owner-only, the file 0600.
    struct stat st {};
    ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode, leaving the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReportGate, BothWallTimeAndObservationMustBe300SecondsApart) {
    ReportGate gate(":memory:");
    std::vector<Reception> batch = {heard("W9XYZ", 14075000, T)};
    gate.reserve("K1ABC", batch, T, "o");

    // Times of the second hearing; the first was stored with T as both wall time and observation.
    struct Case {
        long long now, flow;
        bool kept;
    };
    // The accepted case must come last, because a kept reception replaces the stored row and would
    // shift the base for the rows after it.
    const Case cases[] = {
        {T + 300, T + 299, false},  // wall far enough, observation not
        {T + 300, T - 10, false},   // an observation older than the newest
        {T + 299, T + 300, false},  // observation far enough, wall not
        {T + 300, T + 300, true},
    };
    for (const Case& c : cases) {
        std::vector<Reception> b = {heard("W9XYZ", 14075000, c.flow)};
        auto r = gate.reserve("K1ABC", b, c.now, "o2");
        EXPECT_EQ(b.size(), c.kept ? 1u : 0u) << c.now - T << " " << c.flow - T;
        if (c.kept) {
            ASSERT_EQ(r.size(), 1u);
            ASSERT_TRUE(r[0].previous);  // it replaced the row of the first batch
            // Owner and wall time are still those of the first batch, which also proves that the
            // three refused attempts did not touch the row.
            EXPECT_EQ(r[0].previous->owner, "o");
            EXPECT_EQ(r[0].previous->wall, T);
        }
    }
}

TEST(ReportGate, ReleaseRestoresThePreviousRowUnlessAnotherBatchTookIt) {
    testing_support::TempDir dir;
    std::string path = (dir / "gate.sqlite3").string();
    ReportGate gate(path);
    std::vector<Reception> batch = {heard("W9XYZ", 14075000, T), heard("DL1AB", 14075000, T)};
    gate.reserve("K1ABC", batch, T, "first");

    // 400 s later both distances exceed 300 s, so this batch takes over both rows and remembers
    // the first batch's rows as their previous state.
    std::vector<Reception> again = {heard("W9XYZ", 14076000, T + 400), heard("DL1AB", 14076000, T + 400)};
    auto second = gate.reserve("K1ABC", again, T + 400, "second");
    ASSERT_EQ(second.size(), 2u);

    // A third batch overwrites DL1AB's row before the second batch gives its rows back.
    std::vector<Reception> third = {heard("DL1AB", 14076000, T + 800)};
    gate.reserve("K1ABC", third, T + 800, "third");

    // Only W9XYZ still belongs to the second batch and returns to its first row. DL1AB now carries
    // the owner third, and restoring it would wipe out a newer reservation.
    gate.release("K1ABC", second);
    EXPECT_EQ(rows(path), (std::vector<std::string>{
                              "DL1AB 14000000 FT8 " + std::to_string(T + 800) + " " + std::to_string(T + 800) + " third",
                              "W9XYZ 14000000 FT8 " + std::to_string(T) + " " + std::to_string(T) + " first",
                          }));

    // With the row given back, the sender may be reported again at once.
    std::vector<Reception> retry = {heard("W9XYZ", 14076000, T + 400)};
    // The restored row is 400 s old. Had the second batch's row remained, the distance would be 0
    // and the sender suppressed.
    gate.reserve("K1ABC", retry, T + 400, "retry");
    EXPECT_EQ(retry.size(), 1u);
}

TEST(ReportGate, RowsOlderThanADayArePurgedAndFailuresLeaveTheBatch) {
    testing_support::TempDir dir;
    std::string path = (dir / "gate.sqlite3").string();
    ReportGate gate(path);
    std::vector<Reception> old = {heard("W9XYZ")};
    gate.reserve("K1ABC", old, T, "old");
    std::vector<Reception> day = {heard("DL1AB", 14075000, T + 86400)};
    gate.reserve("K1ABC", day, T + 86400, "day");
    EXPECT_EQ(rows(path).size(), 2u);  // exactly one day old stays
    std::vector<Reception> later = {heard("G4ABC", 14075000, T + 86401)};
    // At T + 86401 the W9XYZ row is 86401 s old and goes, while the DL1AB row is one second old
    // and stays.
    gate.reserve("K1ABC", later, T + 86401, "later");
    auto left = rows(path);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].substr(0, 5), "DL1AB");
    EXPECT_EQ(left[1].substr(0, 5), "G4ABC");

    // Removing the table makes the next reserve fail inside the database.
    gate.exec("DROP TABLE reports");
    std::vector<Reception> batch = {heard("K2XYZ"), heard("K3XYZ")};
    EXPECT_THROW(gate.reserve("K1ABC", batch, T + 90000, "x"), std::runtime_error);
    // On failure the batch keeps both receptions, so the caller does not lose them along with the
    // exception.
    EXPECT_EQ(batch.size(), 2u);
}

TEST(ReportGate, OpeningFailures) {
    testing_support::TempDir dir;
    std::filesystem::create_directory(dir / "folder");
    std::string path = (dir / "folder").string();
    try {
        ReportGate gate(path);
        FAIL() << "a folder opened as the gate";
    } catch (const std::runtime_error& e) {
        // The message must name the path and the system's reason, so the whole text is compared.
        EXPECT_EQ(std::string(e.what()), "Cannot open PSK suppression state " + path + ": Is a directory");
    }

    // Two in-memory gates are private to their owners.
    ReportGate a(":memory:"), b(":memory:");
    // Both gates get the same sender and receiver at the same time; with shared state the second
    // one would be suppressed.
    std::vector<Reception> x = {heard("W9XYZ")}, y = {heard("W9XYZ")};
    a.reserve("K1ABC", x, T, "a");
    b.reserve("K1ABC", y, T, "b");
    EXPECT_EQ(y.size(), 1u);
}

TEST(ReportGate, RefusesAFileOfAnotherUserOrADeviceBehindALink) {
    testing_support::TempDir dir;
    // Opens a gate just to obtain the text of the exception its constructor throws.
    auto opening_error = [](const std::string& path) { return testing_support::error_of([&] { ReportGate gate(path); }); };
    const std::string refused = "PSK suppression state must be a regular file owned by this user";
    std::filesystem::create_symlink("/dev/null", dir / "device.sqlite3");
    EXPECT_EQ(opening_error((dir / "device.sqlite3").string()), refused);
    if (::geteuid() == 0) {  // only root can hand a file to another user
        std::string foreign = (dir / "foreign.sqlite3").string();
        { ReportGate gate(foreign); }
        // Done after the gate in the block above has closed, so the file is complete and changes
        // owner between two openings.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        std::filesystem::create_symlink(foreign, dir / "link.sqlite3");
        EXPECT_EQ(opening_error(foreign), refused);
        // The link itself belongs to the current user, so the refusal shows that the owner of the
        // target is what counts.
        EXPECT_EQ(opening_error((dir / "link.sqlite3").string()), refused);
    }
}

// Runs the probe program with a database, a receiver and senders, and returns what it prints,
// ending in its statistics line. A non-zero exit is recorded as a test failure.
std::string run_probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {testing_support::bin("morlith-report-probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::Child::Options options;
    options.merge_errors = false;
    auto child = platform::Child::start(argv, options);
    std::string out;
    char buffer[512];
    // The output is read to its end before waiting for the exit, so the child cannot block on a
    // full pipe while the parent waits for it.
    for (int n; (n = child->read_some(buffer, sizeof buffer, 20000)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait(), 0);
    return out;
}

TEST(ReportGate, TwoEngineProcessesReportASenderOnce) {
    testing_support::TempDir dir;
    loopback::UdpListener collector;
    // Set before any probe starts, because a child process takes its environment at launch.
    testing_support::ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    std::string db = (dir / "psk-dedup.sqlite3").string();

    // Both at once: the database lets one of them have each sender.
    std::string a, b;
    // W9XYZ is the sender both probes compete for. The other call of each probe is its own, so
    // four submissions cover three distinct senders.
    std::thread other([&] { b = run_probe({db, "K1ABC", "W9XYZ", "DL1AB"}); });
    a = run_probe({db, "K1ABC", "W9XYZ", "G4ABC"});
    // The join must come before b is read, as the thread writes it.
    other.join();
    std::size_t reported = 0;
    // Collects until nothing has arrived for 500 ms, since the number of datagrams is not fixed.
    while (auto d = collector.receive(std::chrono::milliseconds(500)))
        reported += testing_support::psk_sender_records(*d).size();
    EXPECT_EQ(reported, 3u) << a << b;
    auto dup = [](const std::string& s) { return s.find("duplicates=1") != std::string::npos; };
    // Comparing the two booleans with != demands that exactly one probe counted a duplicate. Which
    // one loses the race for W9XYZ is left open.
    EXPECT_TRUE(dup(a) != dup(b)) << a << b;

    // A third process a moment later reports nothing already reported.
    std::string c = run_probe({db, "k1abc", "W9XYZ", "DL1AB", "G4ABC"});
    // The receiver is given in lower case and still matches the rows stored for K1ABC, so the
    // three senders count as duplicates.
    EXPECT_NE(c.find("sent=0, duplicates=3"), std::string::npos) << c;
    EXPECT_FALSE(collector.receive(std::chrono::milliseconds(300)));
}

}  // namespace
