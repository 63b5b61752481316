/*
 * Exercises the claims by which several receivers agree, through one SQLite file, on who reports a
 * decode. Each test opens two gates on one path, lets them claim the same keys and compares the
 * returned flags, 1 for granted and 0 for already taken, in the order of the keys. Times are
 * passed in as arguments, so expiry is tested without waiting. The tables are also read, and
 * sometimes altered, with plain SQL, which ties these tests to the table and column names.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/decode/spot_gate.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;
using testing_support::TempDir;

namespace {

// Reads the first column of a query through a connection of its own, opened read-only so that
// looking cannot create or change the database. The value must not be NULL, since a string cannot
// be built from a null pointer.
std::vector<std::string> column(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
    std::vector<std::string> out;
    while (sqlite3_step(s) == SQLITE_ROW) out.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

using Flags = std::vector<unsigned char>;

}  // namespace

TEST(SpotGate, FirstClaimantKeepsADecodeAcrossGates) {
    TempDir dir;
    std::string path = (dir / "ALL.TXT.dedup.sqlite3").string();
    SpotGate first(path);
    SpotGate second(path);
    const std::int64_t now = 1735732800;
    std::vector<std::string> keys = {"0:1735732800:14074000:0::CQ K1ABC FN42", "0:1735732800:14074000:0::CQ K1ABC FN43"};
    EXPECT_EQ(first.claim({keys[0]}, now, "rx-1", 3600), Flags({1}));
    EXPECT_EQ(second.claim(keys, now, "rx-2", 3600), Flags({0, 1}));
    // A claimant asking again for its own key is refused too, so a decode is granted once and not
    // once per receiver.
    EXPECT_EQ(first.claim(keys, now + 1, "rx-1", 3600), Flags({0, 0}));
    EXPECT_EQ(column(path, "SELECT owner FROM claims ORDER BY key"), std::vector<std::string>({"rx-1", "rx-2"}));
    EXPECT_EQ(column(path, "SELECT serial FROM heard WHERE key='0:1735732800:14074000:0::CQ K1ABC FN42' ORDER BY serial"),
              std::vector<std::string>({"rx-1", "rx-2"}));
    // Five sightings were passed in, 1 + 2 + 2, but rx-1 met the first key twice. One row per key
    // and serial leaves 2 x 2 = 4.
    EXPECT_EQ(column(path, "SELECT count(*) FROM heard").front(), "4");

    // Exactly an hour old still counts; a second more is forgotten and granted again.
    EXPECT_EQ(second.claim({keys[0]}, now + 3600, "rx-2", 3600), Flags({0}));
    // The age counts from the grant at now. The refused attempts in between, the last one a second
    // earlier, did not renew it.
    EXPECT_EQ(second.claim({keys[0]}, now + 3601, "rx-2", 3600), Flags({1}));
    EXPECT_EQ(second.claim({}, now + 3601, "rx-2", 3600), Flags());
    // JS8 frames and messages make keys differ.
    EXPECT_EQ(first.claim({"2:1:7078000:1:AAAAAAAAAAAA:HI", "2:1:7078000:1:AAAAAAAAAAAB:HI"}, now, "", 3600), Flags({1, 1}));
}

TEST(SpotGate, AClaimWhoseClaimantDiedUnwrittenIsVoid) {
    TempDir dir;
    std::string path = (dir / "gate.sqlite3").string();
    SpotGate first(path);
    SpotGate second(path);
    const std::int64_t now = 1735732800;
    const std::vector<std::string> keys = {"0:1:14074000:0::CQ K1ABC FN42", "0:1:14074000:0::CQ K1ABC FN43",
                                           "0:1:14074000:0::CQ K1ABC FN44"};
    // Both gates live in this test process, so the claims count as those of a living claimant
    // until the rows are altered below.
    EXPECT_EQ(first.claim(keys, now, "rx-1", 3600), Flags({1, 1, 1}));
    // Pending claims of a living claimant hold; so do confirmed ones.
    EXPECT_EQ(second.claim(keys, now, "rx-2", 3600), Flags({0, 0, 0}));
    first.confirm({keys[0]});
    // The claimant of the other two is gone (a pid of an ended process, or a reused pid
    // with another start time): their decodes never reached ALL.TXT.
    first.exec("UPDATE pending SET start=start+1 WHERE key='" + keys[1] + "'");
    first.exec("UPDATE pending SET pid=0 WHERE key='" + keys[2] + "'");
    EXPECT_EQ(second.claim(keys, now + 1, "rx-2", 3600), Flags({0, 1, 1}));
    EXPECT_EQ(column(path, "SELECT owner FROM claims ORDER BY key"), std::vector<std::string>({"rx-1", "rx-2", "rx-2"}));
    // The two claims granted anew now belong to rx-2 and hold against the gate that first had
    // them.
    EXPECT_EQ(first.claim(keys, now + 2, "rx-1", 3600), Flags({0, 0, 0}));
}

TEST(SpotGate, CreatesPrivateFilesAndRefusesOthers) {
    TempDir dir;
    std::string path = (dir / "new" / "gate.sqlite3").string();
    { SpotGate gate(path); }
    struct stat st {};
    ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions alone. The missing parent folder
    // is created along with the file.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(error_of([&] { SpotGate((dir / "folder").string()); }),
              "Cannot open spot de-duplication state " + (dir / "folder").string() + ": Is a directory");
    EXPECT_EQ(error_of([&] { SpotGate("/dev/null"); }),
              "spot de-duplication state must be a regular file owned by this user");
    // A planted link is never followed, whatever it points to.
    testing_support::write_file(dir / "victim", "");
    // The target is a regular file of this user, so only the link itself can be the ground for
    // refusal. Its size of 0 afterwards shows that no database was written through the link.
    std::filesystem::create_symlink(dir / "victim", dir / "link.sqlite3");
    EXPECT_EQ(error_of([&] { SpotGate((dir / "link.sqlite3").string()); }),
              "spot de-duplication state must be a regular file owned by this user");
    EXPECT_EQ(std::filesystem::file_size(dir / "victim"), 0u);

    // An in-memory database has no file, so the checks on owner and type must not stand in its
    // way.
    SpotGate memory(":memory:");
    EXPECT_EQ(memory.claim({"k"}, 1, "", 3600), Flags({1}));
    EXPECT_EQ(error_of([&] { memory.exec("SELECT * FROM nowhere"); }), "no such table: nowhere");
}
