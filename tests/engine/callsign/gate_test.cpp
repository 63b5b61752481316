/*
 * Runs CallsignCheck against small files in a temporary folder, with time taken from FakeClock so
 * that expiry and retry delays pass without waiting. config_in gives a gate with threads, network
 * and online check off, and a test switches on what it needs before moving the config into the
 * gate. Work is then driven by direct calls: maintain, open_database or the load functions come
 * first, verdicts and the summary are read afterwards. Messages on standard error are part of the
 * expected behaviour, so they are captured with stderr_of and compared.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "engine/callsign/heard_sink.hpp"
#include "gate_fixture.hpp"
#include "platform/product_folders.hpp"

using namespace testing_support;
using namespace callsign_test;
using callsign::CallsignCheck;

namespace {

// Must equal the starting time of FakeClock, so that t0 - 30 means thirty seconds before the
// gate's present. It is also a multiple of 15, which puts t0, t0 - 15 and t0 - 30 on FT8 period
// boundaries.
constexpr double t0 = 1800000000;

}  // namespace

// The evidence field names one source only, the strongest. K1KN is in both the database and
// MASTER.SCP and must read KNOWN; W2SC is in MASTER.SCP and the online file and must read SCP.
TEST(CallsignGate, VerdictsRankKnownOverScpOverOnline) {
    TempDir dir;
    FakeClock clock;
    write(dir / "cty.dat", small_cty);
    write(dir / "MASTER.SCP", "K1KN\nW2SC\n");
    // Another receiver has heard K1KN twice; the feed runner saw W2SC and N4ON.
    {
        callsign::HeardDatabase db((dir / "callsigns.sqlite").string(), clock.fn());
        // The two hearings lie 200 seconds apart and so count separately; one alone would not make
        // the call known. They are only queued until flush writes them, and the enclosing block
        // closes this connection before the gate opens the same file.
        db.record("K1KN", t0 - 300, "FT8", "20m");
        db.record("K1KN", t0 - 100, "FT8", "20m");
        db.flush();
    }
    // N4ON appears in no other source, so its first evidence proves that the online file has been
    // merged. The wait further down relies on this.
    callsign::write_online_file((dir / "callsigns-online.txt").string(), {{"W2SC", t0 - 10}, {"N4ON", t0 - 10}}, t0);
    auto config = config_in(dir.path(), clock);
    // Both switches are needed for the feeds to run. config_in has the MQTT address on port 1 of
    // the loopback interface, so that connection stays on this machine.
    config.online = true;
    config.network = true;
    CallsignCheck gate(std::move(config));
    std::string said = stderr_of([&] { gate.maintain(); });
    // The feeds take the lock and merge the file in their first turn.
    ASSERT_TRUE(eventually([&] { return !gate.check("N4ON").evidence.empty(); }, std::chrono::seconds(20)));

    struct Case {
        const char* call;
        bool country_ok;
        const char* country;
        const char* evidence;
    };
    // An empty country does not by itself mean refusal: K1KN/MM passes without one, while ZZ9ZZ
    // matches no prefix in small_cty and fails. In VE3/K1KN the country comes from the prefix and
    // the evidence from the home call K1KN.
    const Case cases[] = {
        {"K1KN", true, "United States", "KNOWN"},   // known and in MASTER.SCP
        {"K1KN/P", true, "United States", "KNOWN"}, // home call known
        {"VE3/K1KN", true, "Canada", "KNOWN"},
        {"K1KN/MM", true, "", "KNOWN"},             // maritime mobile: no country
        {"W2SC", true, "United States", "SCP"},     // in MASTER.SCP and seen online
        {"N4ON", true, "United States", "ONLINE"},
        {"W5XYZ", true, "United States", ""},
        {"ZZ9ZZ", false, "", ""},
        {"", true, "", ""},
    };
    for (const auto& c : cases) {
        sig::CallVerdict v = gate.check(c.call);
        EXPECT_EQ(v.country_ok, c.country_ok) << c.call;
        EXPECT_EQ(v.country, c.country) << c.call;
        EXPECT_EQ(v.evidence, c.evidence) << c.call;
    }
    EXPECT_EQ(gate.summary(), "Callsign check: cty.dat 3 countries (" + (dir / "cty.dat").string() +
                                  "), MASTER.SCP 2 calls, 1 known calls (" + (dir / "callsigns.sqlite").string() +
                                  "), online check on");
    // The summary logged by maintain still matches after the feeds have merged their file, because
    // calls seen online are not counted in that text.
    EXPECT_NE(said.find(gate.summary()), std::string::npos) << said;
    gate.finish();
}

// The country check lets everything through while it has no table, so ZZ9ZZ, refused in the test
// above, is accepted here. Neither maintain nor a load function is called, so the summary shows
// the gate's state straight after construction.
TEST(CallsignGate, WithoutATableEveryCallPassesWithoutCountry) {
    TempDir dir;
    FakeClock clock;
    auto config = config_in(dir.path(), clock);
    config.online = true;  // wanted, but no network
    CallsignCheck gate(std::move(config));
    sig::CallVerdict v = gate.check("ZZ9ZZ");
    EXPECT_TRUE(v.country_ok);
    EXPECT_EQ(v.country, "");
    EXPECT_TRUE(gate.country_ok("ZZ9ZZ"));
    EXPECT_EQ(gate.summary(),
              "Callsign check: no cty.dat (country check off until one is downloaded), MASTER.SCP not loaded, 0 known "
              "calls (no database), online check off (offline)");
}

TEST(CallsignGate, HeardCallsBecomeKnownAfterTwoPeriods) {
    TempDir dir;
    FakeClock clock;
    write(dir / "cty.dat", small_cty);
    CallsignCheck gate(config_in(dir.path(), clock));
    // The table has to be loaded before the sink is tried: without it ZZ9ZZ would pass and the
    // refusals below would not happen.
    ASSERT_TRUE(gate.load_cty((dir / "cty.dat").string()));
    // An FT8 period lasts 15 seconds, so t0 - 30 and t0 - 29.5 are one hearing. The call at t0 -
    // 15 falls in another period and makes the second, even though mode and band differ.
    gate.heard("K1ABC", t0 - 30, DigitalMode::FT8, 14074000);
    gate.heard("K1ABC", t0 - 29.5, DigitalMode::FT8, 14074000);  // the same period
    EXPECT_EQ(gate.check("K1ABC").evidence, "");
    gate.heard("K1ABC", t0 - 15, DigitalMode::FT4, 7047500);
    EXPECT_EQ(gate.check("K1ABC").evidence, "KNOWN");

    // Calls of no country are counted and kept away from the reporters; hashed calls are
    // never country-valid; empty calls pass.
    callsign::HeardCallSink sink(std::shared_ptr<CallsignCheck>(&gate, [](CallsignCheck*) {}));
    // The sink's shared_ptr has a deleter that does nothing, because gate is a local variable and
    // is destroyed at the end of the test.
    EXPECT_FALSE(sink.deliver("ZZ9ZZ", t0, DigitalMode::FT8, 14074000));
    EXPECT_FALSE(sink.deliver("<...>", t0, DigitalMode::FT8, 14074000));
    EXPECT_TRUE(sink.deliver("W1AW", t0, DigitalMode::FT8, 14074000));
    EXPECT_TRUE(gate.country_ok(""));
    // DL is in the loaded table, so only the unusable times can keep DL1AA out. Its missing row
    // further down shows that hearings with NaN or infinite times are dropped.
    gate.heard("DL1AA", std::nan(""), DigitalMode::FT8, 14074000);
    gate.heard("DL1AA", INFINITY, DigitalMode::FT8, 14074000);
    // Two deliveries were refused but only one is counted here.
    EXPECT_NE(gate.summary().find(", 1 decodes of no country not reported"), std::string::npos);

    // The early hearings reach the database when it opens, with their mode and band.
    stderr_of([&] { gate.open_database(t0); });
    gate.flush_database(true);
    auto row = gate.database_in_use()->row("K1ABC");
    ASSERT_TRUE(row);
    // K1ABC was passed to heard three times, and the two calls in the same period still count
    // once. The band is 40m because the latest hearing, at t0 - 15, was on 7047500 Hz.
    EXPECT_EQ(row->hearings, 2);
    EXPECT_EQ(row->modes, "FT4,FT8");
    EXPECT_EQ(row->last_band, "40m");
    EXPECT_FALSE(gate.database_in_use()->row("DL1AA"));
    EXPECT_EQ(gate.check("K1ABC").evidence, "KNOWN");  // now from the database
    EXPECT_EQ(gate.band_of(14074000), "20m");
    // A frequency outside the known bands is written in MHz with its full resolution in Hz, so
    // 12345678 becomes 12.345678 MHz.
    EXPECT_EQ(gate.band_of(12345678), "12.345678 MHz");

    // A second finish must do no harm. Afterwards wait returns false and new hearings are ignored:
    // two periods of W1AW would otherwise have made it KNOWN.
    gate.finish();
    gate.finish();
    EXPECT_FALSE(gate.wait(10));
    gate.heard("W1AW", t0, DigitalMode::FT8, 14074000);
    gate.heard("W1AW", t0 + 15, DigitalMode::FT8, 14074000);
    EXPECT_EQ(gate.check("W1AW").evidence, "");
}

TEST(CallsignGate, ConfigurationFromTheEngineSettings) {
    TempDir dir;
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    struct Case {
        const char* clusters;
        std::size_t nodes;
        const char* error;  // empty: accepted
    };
    // Ports run from 1 to 65535, so 0 and 65536 are just outside on either side. An underscore in
    // the host name is refused, as is a missing host or port, and nine nodes exceed the limit of
    // eight by one.
    const Case cases[] = {
        {"off", 0, ""},
        {"none", 0, ""},
        {"  \t", 0, ""},
        {"a.example:7300, b-2.example:23", 2, ""},
        {"host:0", 0, "cannot read DX cluster \"host:0\""},
        {"host:65536", 0, "cannot read DX cluster"},
        {"host:", 0, "cannot read DX cluster"},
        {":23", 0, "cannot read DX cluster"},
        {"host:123456", 0, "cannot read DX cluster"},
        {"ho_st:23", 0, "cannot read DX cluster"},
        {"a:1,a:2,a:3,a:4,a:5,a:6,a:7,a:8,a:9", 0, "at most 8 DX clusters"},
    };
    for (const auto& c : cases) {
        try {
            auto config = callsign::default_config("ALL.TXT", "K1ABC", true, c.clusters);
            EXPECT_EQ(std::string(c.error), "") << c.clusters;
            EXPECT_EQ(config.clusters.size(), c.nodes) << c.clusters;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << c.clusters << ": " << e.what();
            // The line above compares only the beginning of the message, and an empty expected
            // text matches every beginning. This check makes the test fail when an accepted
            // setting throws after all.
            EXPECT_NE(std::string(c.error), "") << c.clusters;
        }
    }
    auto config = callsign::default_config("/x/ALL.TXT", "K1ABC", false, "off");
    EXPECT_EQ(config.database_file, (platform::spotter_state_folder() / "callsigns.sqlite").string());
    EXPECT_EQ(config.seed_lock, (platform::spotter_state_folder() / "callsigns-seed.lock").string());
    EXPECT_EQ(config.decode_log, "/x/ALL.TXT");
    EXPECT_FALSE(config.online);
    // The variable is read as a switch: 0 leaves the network on, while both 1 and yes turn it off.
    for (auto [value, network] : {std::pair<const char*, bool>{"", true}, {"0", true}, {"1", false}, {"yes", false}}) {
        ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string(value));
        EXPECT_EQ(callsign::default_config("", "", true, "off").network, network) << value;
    }
}

TEST(CallsignGate, AnUnusableClusterAddressLeavesTheEngineWithoutAGate) {
    TempDir dir;
    ScopedEnv state("LOCALAPPDATA", dir.path().string());
    std::shared_ptr<CallsignCheck> gate;
    // start_gate does not let the configuration error escape. It reports the reason on standard
    // error and returns null, and no gate is registered with sig::call_gate either.
    std::string said = stderr_of([&] { gate = callsign::start_gate("ALL.TXT", "K1ABC", true, "bad_host:23"); });
    EXPECT_EQ(gate, nullptr);
    EXPECT_EQ(said.rfind("Callsign check unavailable (cannot read DX cluster \"bad_host:23\"; expected host:port", 0), 0u)
        << said;
    EXPECT_NE(said.find("); text-mode callsigns are spotted as before 0.69.0\n"), std::string::npos) << said;
    EXPECT_EQ(sig::call_gate(), nullptr);
}

TEST(CallsignGate, ADamagedDatabaseIsSetAsideAndANewOneStarted) {
    TempDir dir;
    FakeClock clock;
    write(dir / "callsigns.sqlite", std::string(4096, 'x'));
    CallsignCheck gate(config_in(dir.path(), clock));
    // This hearing arrives before any database is open. It has to survive the replacement of the
    // damaged file and end up in the new one.
    gate.heard("K1ABC", t0 - 30, DigitalMode::FT8, 14074000);
    // The fraction is cut off, not rounded: t0 + 0.7 gives the suffix 1800000000, not 1800000001.
    std::string said = stderr_of([&] { gate.open_database(t0 + 0.7); });
    const std::string file = (dir / "callsigns.sqlite").string();
    EXPECT_NE(said.find("; set it aside as " + file + ".bad-1800000000 and started a new one\n"), std::string::npos)
        << said;
    EXPECT_TRUE(fs::exists(file + ".bad-1800000000"));
    ASSERT_NE(gate.database_in_use(), nullptr);
    gate.flush_database(false);
    EXPECT_TRUE(gate.database_in_use()->row("K1ABC"));
}

TEST(CallsignGate, AnUnopenableDatabaseIsRetriedAfterOneThenTenMinutes) {
    TempDir dir;
    FakeClock clock;
    fs::create_directories(dir / "callsigns.sqlite");  // a folder where the file should be
    CallsignCheck gate(config_in(dir.path(), clock));
    std::string said = stderr_of([&] { gate.maintain(); });
    EXPECT_NE(said.find("; will try again in 1 min (until then known stations come only from MASTER.SCP and the "
                        "online feeds)\n"),
              std::string::npos)
        << said;
    said = stderr_of([&] {
        // The first retry is due after 60 seconds. 55 falls short of that, and the next 5 reach it
        // exactly.
        clock.advance(55);
        gate.maintain();  // not yet
        clock.advance(5);
        gate.maintain();
    });
    EXPECT_NE(said.find("will try again in 10 min"), std::string::npos) << said;
    // The text "1 min" does not occur inside "10 min", so this search finds only a repeat of the
    // shorter delay.
    EXPECT_EQ(said.find("1 min"), std::string::npos) << said;
    fs::remove(dir / "callsigns.sqlite");
    // Ten minutes are 600 seconds, so the next retry is due exactly now, and with the folder gone
    // it succeeds.
    clock.advance(600);
    stderr_of([&] { gate.maintain(); });
    EXPECT_NE(gate.database_in_use(), nullptr);
}

TEST(CallsignGate, TheOnlineSwitchStartsAndStopsTheFeeds) {
    TempDir dir;
    FakeClock clock;
    auto config = config_in(dir.path(), clock);
    config.online = true;
    config.network = true;
    CallsignCheck gate(std::move(config));
    stderr_of([&] { gate.maintain(); });
    EXPECT_TRUE(gate.online_running());
    // Setting the flag is only a request; the next maintain call acts on it, so each change here
    // is followed by one before the state is checked.
    gate.online_wanted = false;
    std::string said = stderr_of([&] { gate.maintain(); });
    EXPECT_NE(said.find("Callsign check: online check switched off while running\n"), std::string::npos);
    EXPECT_FALSE(gate.online_running());
    EXPECT_NE(gate.summary().find(", online check off"), std::string::npos);
    gate.online_wanted = true;
    said = stderr_of([&] { gate.maintain(); });
    EXPECT_NE(said.find("Callsign check: online check switched on while running\n"), std::string::npos);
    EXPECT_TRUE(gate.online_running());
    gate.finish();

    auto offline = config_in(dir.path(), clock);
    CallsignCheck quiet(std::move(offline));
    quiet.online_wanted = true;
    stderr_of([&] { quiet.maintain(); });
    // The message about the switch is looked for in the second maintain only, although the flag
    // was set before the first. With the network off the wish is noted, but the summary still says
    // offline.
    said = stderr_of([&] { quiet.maintain(); });
    EXPECT_NE(said.find("online check switched on while running"), std::string::npos);
    EXPECT_NE(quiet.summary().find(", online check off (offline)"), std::string::npos) << quiet.summary();
}

TEST(CallsignGate, MasterScpLinesAreNormalised) {
    TempDir dir;
    write(dir / "MASTER.SCP", "!! comment\n# comment\nk1abc,\nW2XYZ  \t\r\n\nNOT_A_CALL\nVE3ABC.\n");
    // Letters are raised to upper case, and trailing commas, dots, blanks and carriage returns are
    // cut, so "k1abc," gives K1ABC. Both comment styles, the empty line and NOT_A_CALL yield
    // nothing.
    EXPECT_EQ(callsign::parse_scp((dir / "MASTER.SCP").string()),
              (std::unordered_set<std::string>{"K1ABC", "W2XYZ", "VE3ABC"}));
    FakeClock clock;
    CallsignCheck gate(config_in(dir.path(), clock));
    EXPECT_TRUE(gate.load_scp((dir / "MASTER.SCP").string()));
    write(dir / "empty.scp", "# nothing\n");
    // A file without a single call counts as a failed load, just like a missing one. Neither
    // failure discards the calls loaded before, which is why K1ABC still has SCP evidence at the
    // end.
    EXPECT_FALSE(gate.load_scp((dir / "empty.scp").string()));
    EXPECT_FALSE(gate.load_scp((dir / "missing.scp").string()));
    EXPECT_EQ(gate.check("K1ABC").evidence, "SCP");
}
