// Session profiles: the multi-receiver file form, its refusals and assignment lists.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "gui/planner/plan.hpp"
#include "support/session_mutations.hpp"
#include "support/test_support.hpp"

using namespace testing_support;
using launcher::ReceiverProfile;
using launcher::SessionProfile;
using launcher::Values;
using testing_support::EditedFile;
using testing_support::editor_edits;

namespace {

// Builds sessions in memory or as file text, passes them through the launcher's session functions
// and compares the result, the refusals and the text written back. Maps go through session_profile
// and session_values, files through load_session and save_session. A loaded session carries its
// settings and also what could not be used: unknown keys, kept lines, problems and repeated keys.
// Several tests therefore load, save and load again, to show that nothing of this is lost on the
// way.
class Session : public ::testing::Test, public PrivateFolders {};

// Compares what this version understands of two sessions. The unknown keys are not looked at, so a
// test that cares about them compares them itself.
void expect_same(const SessionProfile& a, const SessionProfile& b) {
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.assignments, b.assignments);
    // ASSERT leaves the function when the counts differ, so the loop never indexes past the end of
    // b.receivers.
    ASSERT_EQ(a.receivers.size(), b.receivers.size());
    for (std::size_t i = 0; i < a.receivers.size(); ++i) {
        const auto& x = a.receivers[i];
        const auto& y = b.receivers[i];
        EXPECT_EQ(x.serial, y.serial);
        EXPECT_EQ(x.model, y.model);
        EXPECT_EQ(x.values, y.values);
        // std::tie compares the four switches in one check, so a failure does not say by name
        // which of them differs.
        EXPECT_EQ(std::tie(x.enabled, x.available, x.spot, x.share), std::tie(y.enabled, y.available, y.spot, y.share));
    }
}

SessionProfile sample() {
    SessionProfile s;
    s.values = {{"mode", "hybrid"}, {"bands", "20,40"}, {"modes", "FT8,FT4"}, {"daemon", "false"},
                {"audio.a1", "id=a1,frequency=7074000,modulation=usb"}};
    // Apart from available, the switches have opposite values in the two receivers, so a switch
    // that is lost or falls back to a default shows in one of them.
    ReceiverProfile a{"A9", "RSPdx", {{"antenna", "B"}, {"sample-rate", "6000000"}}, true, true, false, true, {}};
    ReceiverProfile b{"A10", "", {{"backend", "rx888"}}, false, true, true, false, {}};
    // Serials sort as text: A10 comes before A9 because the character 1 is less than 9.
    s.receivers = {b, a};  // serial order, as a file reads back
    // The @ marks an assignment of the audio channel a1 instead of a band. The empty list for 40
    // must come back as an entry of its own, not vanish.
    s.assignments = {{"20", "A9,A10"}, {"@a1", "A9"}, {"40", ""}};
    return s;
}

}  // namespace

TEST_F(Session, SaveThenLoadGivesTheSameSession) {
    SessionProfile s = sample();
    std::string path = (dir / "session.conf").string();
    launcher::save_session(path, s);
    EXPECT_NE(read_file(path).find("# Open with: morlith-gui --config PROFILE.conf\n"), std::string::npos);
    expect_same(launcher::load_session(path), s);
}

TEST_F(Session, MalformedKeysAreRefused) {
    // A model name of 129 characters is refused, and the map further down shows that 128 pass. A
    // list of nothing but commas names no receiver and is an error. An audio channel takes a
    // single receiver, so A,B is refused for @x although a band accepts such a list.
    struct Case {
        std::string key;
        std::string value;
        std::string error;
    } cases[] = {
        {"receiver.A", "x", "Malformed receiver profile key"},
        {"receiver.A B.model", "x", "Invalid receiver serial in profile"},
        {"receiver.A.enabled", "TRUE", "Receiver enabled must be true or false"},
        {"receiver.A.spot", "1", "Receiver spot must be true or false"},
        {"receiver.A.model", "a\tb", "Receiver model in profile is not plain text"},
        {"receiver.A.model", std::string(129, 'm'), "Receiver model in profile is not plain text"},
        {"band.20", "A", "Malformed band assignment key"},
        {"band.20.rx", "A", "Malformed band assignment key"},
        {"band.@.receiver", "A", "Unsupported assigned band"},
        {"band.20.receiver", ",,", "Invalid assigned receiver serial"},
        {"band.@x.receiver", "A,B", "Invalid assigned receiver serial"},
        {"gui-format", "v2", "Unsupported GUI profile format"},
    };
    for (const auto& c : cases) {
        // The form key makes the map a session; without it the map would be read as a
        // single-receiver profile. The last case puts v2 over this very key.
        Values map{{"gui-format", "multi-receiver-v1"}};
        map[c.key] = c.value;
        EXPECT_EQ(error_of([&] { launcher::session_profile(map); }), c.error) << c.key;
    }
    // In ",B,,B,A" the empty pieces and the second B fall away and the order of first appearance
    // stays, which gives "B,A". The remote-host option is dropped without an error, so the
    // receiver ends up with no values.
    Values fine{{"gui-format", "multi-receiver-v1"},
                {"receiver.A.model", std::string(128, 'm')},
                {"receiver.A.remote-host", "x"},
                {"band.20.receiver", ",B,,B,A"}};
    SessionProfile s = launcher::session_profile(fine);
    EXPECT_EQ(s.assignments.at("20"), "B,A");
    EXPECT_TRUE(s.receivers.at(0).values.empty());
}

// A newer version's keys (a shared one, a receiver option, a band this version lacks, an
// option of a receiver with no other key) are left out of use, named, and written back as
// read; everything else loads.
TEST_F(Session, ANewerVersionsKeysAreSetAsideAndWrittenBack) {
    const std::string path = (dir / "session.conf").string();
    write_file(path,
               "gui-format = 'multi-receiver-v1'\ncallsign = 'K9TST'\nfuture-option = 'on'  # 2.0\n"
               "receiver.DX1.model = 'RSPdx'\nreceiver.DX1.enabled = 'true'\nreceiver.DX1.future-gain = '7'\n"
               "receiver.DX1.a-new = \"it's; #not a comment\"\nband.4.receiver = 'DX1'\nband.20.receiver = 'DX1'\n"
               "receiver.NEW9.later = ' x '\n");
    SessionProfile s = launcher::load_session(path);
    EXPECT_EQ(s.values.at("callsign"), "K9TST");
    EXPECT_FALSE(s.values.count("future-option"));
    // NEW9 has only a key that this version does not know, so it does not become a receiver. Its
    // key is still listed below and written back.
    ASSERT_EQ(s.receivers.size(), 1u);
    EXPECT_EQ(s.receivers[0].model, "RSPdx");
    EXPECT_TRUE(s.receivers[0].enabled);
    EXPECT_EQ(s.receivers[0].values, Values{});
    EXPECT_EQ(s.assignments, (Values{{"20", "DX1"}}));
    // The list joins the session's own unknown keys with those stored at each receiver, under
    // their full names and sorted.
    EXPECT_EQ(launcher::unknown_keys(s),
              (std::vector<std::string>{"band.4.receiver", "future-option", "receiver.DX1.a-new",
                                        "receiver.DX1.future-gain", "receiver.NEW9.later"}));
    // The planner never sees them: the engine takes the session as this version knows it.
    EXPECT_EQ(error_of([&] { launcher::plan_receivers(s); }).find("future"), std::string::npos);

    const std::string again = (dir / "again.conf").string();
    launcher::save_session(again, s);
    const std::string text = read_file(again);
    // Values are matched with their quotes and inner blanks. The remark "# 2.0" after
    // future-option is not part of the value, so the written line ends right after the quote.
    for (const char* line : {"future-option = 'on'\n", "receiver.DX1.future-gain = '7'\n",
                             "receiver.DX1.a-new = \"it's; #not a comment\"\n", "band.4.receiver = 'DX1'\n",
                             "receiver.NEW9.later = ' x '\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    SessionProfile back = launcher::load_session(again);
    expect_same(back, s);
    // expect_same leaves the unknown keys out, hence the two separate comparisons.
    EXPECT_EQ(back.unknown, s.unknown);
    EXPECT_EQ(back.receivers[0].unknown, s.receivers[0].unknown);

    // A receiver that goes takes its newer options with it.
    back.receivers.clear();
    // Unknown options are stored with their receiver, so clearing the list removes every line that
    // begins with receiver.DX1.
    launcher::save_session(again, back);
    EXPECT_EQ(read_file(again).find("receiver.DX1."), std::string::npos);
}

// A line that does not read is named with its number and kept as written, also for a key
// this version does not know; a key set aside twice is a repeat as any other.
TEST_F(Session, ANewerKeysLineThatDoesNotReadIsKept) {
    const std::string path = (dir / "session.conf").string();
    // An empty future means that the key must not be among the unknown ones. In the last case the
    // key reads well twice: the later value b wins and the key is reported as repeated, not as a
    // problem. Line numbers count from 1 and include the form line.
    struct Case {
        const char* text;
        std::vector<std::string> kept, problems, repeated;
        std::string future;
    } cases[] = {
        {"gui-format = 'multi-receiver-v1'\nmode = 'decoder'\nfuture = 'on\n", {"future = 'on"},
         {"Line 3 of the configuration file " + path + ": Unterminated quoted value"}, {}, ""},
        {"gui-format = 'multi-receiver-v1'\nmode = 'decoder'\nfuture = 'on' x\n", {"future = 'on' x"},
         {"Line 3 of the configuration file " + path + ": Unexpected text after quoted value"}, {}, ""},
        {"gui-format = 'multi-receiver-v1'\nfuture = 'a'\nmode = 'decoder'\nfuture = 'b'\n", {}, {}, {"future"}, "b"},
    };
    for (const auto& c : cases) {
        write_file(path, c.text);
        const SessionProfile s = launcher::load_session(path);
        EXPECT_EQ(s.values.at("mode"), "decoder") << c.text;
        EXPECT_EQ(s.kept, c.kept) << c.text;
        EXPECT_EQ(s.problems, c.problems) << c.text;
        EXPECT_EQ(s.repeated, c.repeated) << c.text;
        EXPECT_EQ(s.unknown.count("future") ? s.unknown.at("future") : "", c.future) << c.text;
    }
    // Another version's form is the one thing that speaks of another version.
    write_file(path, "gui-format = 'multi-receiver-v9'\nmode = 'decoder'\n");
    // error_of would give only the text. The type matters here too, because SessionFormatError is
    // what sets another form apart from an ordinary line that does not read.
    try {
        launcher::load_session(path);
        // Reached only when load_session returns; without it a reader that accepts the form would
        // pass unnoticed.
        ADD_FAILURE() << "another form was read";
    } catch (const launcher::SessionFormatError& e) {
        EXPECT_EQ(std::string(e.what()), "Line 1 of the configuration file " + path + ": Unsupported GUI profile format");
    }
}

// A station's file as the program writes it, with many keys.
SessionProfile owners_station(const std::filesystem::path& dir) {
    // Shared settings, an audio channel, two receivers with different backends and three
    // assignments give the editing tests each kind of key to work on.
    SessionProfile s;
    s.values = {{"mode", "hybrid"}, {"bands", "20,40"}, {"modes", "FT8,FT4,WSPR"}, {"callsign", "K1ABC"},
                {"grid", "FN42ab"}, {"all-txt", (dir / "ALL.TXT").string()}, {"work-dir", (dir / "work").string()},
                {"history-db", (dir / "history.sqlite3").string()}, {"history-days", "14"},
                {"pskreporter", "true"}, {"wsprnet", "false"}, {"stats", "true"}, {"decoder", "jt9"},
                {"decode-depth", "3"}, {"workers", "2"}, {"daemon", "false"}, {"known-channels", "false"},
                {"audio.a1", "id=a1,frequency=7074000,modulation=usb"}};
    ReceiverProfile a{"A1", "RSPdx", {{"backend", "sdrplay"}, {"sample-rate", "2000000"},
                                     {"center-frequency", "14076000"}, {"gain-reduction", "40"},
                                     {"lna-state", "3"}, {"antenna", "B"}}, true, true, true, false, {}};
    ReceiverProfile b{"B2", "RX-888 MkII", {{"backend", "rx888"}, {"rx888-rate", "half"}, {"rx888-gain", "20"}},
                      true, true, false, true, {}};
    s.receivers = {a, b};
    s.assignments = {{"20", "A1"}, {"40", "B2"}, {"@a1", "A1"}};
    return s;
}

// What hands and editors make of a saved file, alone and in pairs: each reads as the owner's
// station, the lines that do not read are named, and a save with nothing changed writes back
// every key the reader took, the same, with those lines as they were.
TEST_F(Session, WhatHandsAndEditorsMakeOfTheFileKeepsEveryKey) {
    const std::string base_path = (dir / "base.conf").string();
    launcher::save_session(base_path, owners_station(dir.path()));
    // The expected values come from loading the saved file, not from the structure above, so both
    // sides of each comparison have been through the same reader.
    const Values owner = launcher::session_values(launcher::load_session(base_path));
    // Guards the tests below: with few keys in the file, checking that every one survives would
    // prove little.
    ASSERT_GE(owner.size(), 34u);
    const std::string path = (dir / "session.conf").string(), saved = (dir / "saved.conf").string();
    // Runs one edited text through load, save and load. The EditedFile states what the edit should
    // cause: keys damaged or added, keys repeated, and the number of lines that cannot be read.
    auto check = [&](const std::string& name, const EditedFile& f) {
        SCOPED_TRACE(name);
        write_file(path, f.text());
        SessionProfile read;
        try {
            read = launcher::load_session(path);
        } catch (const std::exception& e) {
            // Leaves only the lambda, so the remaining edits are still tried after one that does
            // not load.
            ADD_FAILURE() << e.what();
            return;
        }
        const Values took = launcher::session_values(read);
        for (const auto& [key, value] : owner)
            EXPECT_EQ(took.count(key) ? took.at(key) : "(not read)", f.damaged.count(key) ? "(not read)" : value) << key;
        for (const auto& key : f.added) EXPECT_TRUE(took.count(key)) << key;
        // Catches extra keys that the loops above cannot see. With 34 saved keys, one damaged and
        // none added, exactly 33 must be read.
        EXPECT_EQ(took.size(), owner.size() - f.damaged.size() + f.added.size());
        // Compared as sets, since neither the order of the repeated keys nor how often one is
        // listed matters here.
        EXPECT_EQ(std::set<std::string>(read.repeated.begin(), read.repeated.end()), f.repeated);
        EXPECT_EQ(read.kept.size(), f.unreadable);
        ASSERT_EQ(read.problems.size(), f.unreadable);
        for (const auto& problem : read.problems) {
            EXPECT_TRUE(problem.starts_with("Line ")) << problem;
            EXPECT_NE(problem.find(" of the configuration file " + path + ": "), std::string::npos) << problem;
            // A slip made by hand must not be explained as the work of another version.
            EXPECT_EQ(problem.find("version"), std::string::npos) << problem;
        }
        launcher::save_session(saved, read);
        const SessionProfile again = launcher::load_session(saved);
        // Compared with what the first load took, not with the owner's keys: a damaged line must
        // stay damaged and kept, and must not turn into a setting by being saved.
        EXPECT_EQ(launcher::session_values(again), took);
        EXPECT_EQ(again.kept, read.kept);
    };
    // A plain text setting, a number and a receiver's own option, so the edits touch shared and
    // receiver keys alike.
    const auto edits = editor_edits("callsign", "history-days", "receiver.A1.antenna");
    for (const auto& edit : edits) {
        EditedFile f = EditedFile::of(read_file(base_path));
        edit.apply(f);
        check(edit.name, f);
    }
    // j starts after i, so each pair is tried once, in the listed order; ten edits would give 45
    // pairs.
    for (std::size_t i = 0; i < edits.size(); ++i)
        for (std::size_t j = i + 1; j < edits.size(); ++j) {
            // Starts from the saved file again, since apply changes the text and also its record
            // of what to expect.
            EditedFile f = EditedFile::of(read_file(base_path));
            edits[i].apply(f);
            edits[j].apply(f);
            check(std::string(edits[i].name) + ", then " + edits[j].name, f);
        }
}

// Every key of the file given a value the engine refuses whatever else is set (a word it does
// not take, a number that does not read or lies far outside any range, a switch neither on nor
// off): the line is named with its number, its key and the engine's reason, kept as written,
// every other key reads as saved, and what is read plans without that value.
TEST_F(Session, AValueTheEngineRefusesIsNamedWithItsLineAndKept) {
    const std::string base_path = (dir / "base.conf").string(), path = (dir / "session.conf").string();
    launcher::save_session(base_path, owners_station(dir.path()));
    const Values owner = launcher::session_values(launcher::load_session(base_path));
    const EditedFile base = EditedFile::of(read_file(base_path));
    // The engine's own words for a few.
    const std::map<std::pair<std::string, std::string>, std::string> reasons{
        {{"workers", "bad-number"}, "Invalid number: bad-number"},
        {{"receiver.A1.gain-reduction", "99999999999"}, "Expected an integer between 0 and 255: 99999999999"},
        {{"receiver.A1.sample-rate", "-99999999999"}, "Sample rate must be a positive integer in Hz, at most 64M"},
        {{"decode-depth", "-99999999999"}, "Expected an integer between 0 and 255: -99999999999"},
        {{"grid", "ZZ99"}, "Invalid --grid; use a 4, 6 or 8 character Maidenhead locator"},
        {{"receiver.A1.antenna", "Z"}, "Antenna must be A, B, C, or HiZ"},
        {{"bands", "20,1234m"}, "Unsupported band: 1234; choose 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm"},
    };
    std::size_t said = 0;
    std::set<std::string> any_text;
    for (std::size_t at = 0; at < base.lines.size(); ++at) {
        const std::string& key = base.lines[at].key;
        // Lines without a key, such as the header's comments, have no value to replace.
        if (key.empty()) continue;
        const std::vector<std::string> wrong = wrong_values(key, owner.at(key));
        // "receiver." is 9 characters long, so the search from 9 finds the dot after the serial:
        // receiver.A1.model becomes .model. Receivers with different serials thus share one entry.
        // A key lands in this set when there is no wrong value to try on it.
        if (wrong.empty()) any_text.insert(key.rfind("receiver.", 0) == 0 ? key.substr(key.find('.', 9)) : key);
        for (const auto& value : wrong) {
            SCOPED_TRACE(key + " = " + value);
            EditedFile f = base;
            f.give(key, value);
            write_file(path, f.text());
            const SessionProfile read = launcher::load_session(path);
            const Values took = launcher::session_values(read);
            for (const auto& [k, v] : owner) {
                // The changed key is left out of this loop; what becomes of it is checked through
                // the kept line and the problem.
                if (k != key) {
                    EXPECT_EQ(took.count(k) ? took.at(k) : "(not read)", v) << k;
                }
            }
            EXPECT_EQ(read.kept, std::vector<std::string>{f.lines[at].text});
            ASSERT_EQ(read.problems.size(), 1u);
            // at counts from 0 and the message from 1, and at indexes all lines of the file,
            // comments included, so the number is the one an editor shows.
            const std::string named = "Line " + std::to_string(at + 1) + " of the configuration file " + path + ": " +
                                      key + " = \"" + value + "\" is refused: ";
            EXPECT_TRUE(read.problems[0].starts_with(named)) << read.problems[0];
            // The line must go on after the colon with a reason, also where the exact words are
            // not listed above.
            EXPECT_GT(read.problems[0].size(), named.size());
            if (auto r = reasons.find({key, value}); r != reasons.end()) {
                EXPECT_EQ(read.problems[0], named + r->second);
                ++said;
            }
            // Not used: the station plans as it would without the line.
            EditedFile without = base;
            // Deleting the line gives the session to compare with. Both error texts are empty when
            // both plan, so this also covers keys that the planner can do without.
            without.lines.erase(without.lines.begin() + static_cast<long>(at));
            write_file(dir / "without.conf", without.text());
            const SessionProfile plain = launcher::load_session((dir / "without.conf").string());
            EXPECT_EQ(error_of([&] { launcher::plan_receivers(read); }),
                      error_of([&] { launcher::plan_receivers(plain); }));
            launcher::save_session((dir / "saved.conf").string(), read);
            EXPECT_EQ(launcher::load_session((dir / "saved.conf").string()).kept, read.kept);
        }
    }
    // Every listed reason must have been met, so a misspelt key or a value that is no longer tried
    // cannot drop out of the test unseen.
    EXPECT_EQ(said, reasons.size());
    // The keys that take any text: paths, programs, names and the file's form.
    EXPECT_EQ(any_text, (std::set<std::string>{".model", "all-txt", "decoder", "gui-format", "history-db", "work-dir"}));
}

TEST_F(Session, RemoteReceiversDisappearWithTheirAssignments) {
    // R uses a remote backend and is left out together with its place in the lists: "R,A" becomes
    // "A". The entry for @x stays with an empty list instead of being erased.
    Values map{{"gui-format", "multi-receiver-v1"}, {"receiver.R.backend", "soapy-remote"},
               {"receiver.A.enabled", "true"},     {"band.20.receiver", "R,A"}, {"band.@x.receiver", "R"}};
    SessionProfile s = launcher::session_profile(map);
    ASSERT_EQ(s.receivers.size(), 1u);
    EXPECT_EQ(s.assignments.at("20"), "A");
    EXPECT_EQ(s.assignments.at("@x"), "");
}

TEST_F(Session, WritingRefusesBadOrRepeatedSerials) {
    // A dot or a blank would spoil the key receiver.SERIAL.option, and A9 is already the serial of
    // the second receiver in the sample. The others are an empty serial and one of 65 characters.
    for (const std::string& serial : {std::string(), std::string("a.b"), std::string("a b"), std::string("A9"),
                                      std::string(65, 'x')}) {
        SessionProfile s = sample();
        s.receivers[0].serial = serial;
        EXPECT_EQ(error_of([&] { launcher::session_values(s); }), "Invalid or duplicate receiver serial") << serial;
    }
}

TEST_F(Session, SingleReceiverFileAndNames) {
    // Without gui-format the map is a single-receiver profile. Its serial makes one receiver with
    // all four switches on and is taken out of the shared values.
    SessionProfile s = launcher::session_profile({{"serial", "X1"}, {"mode", "decoder"}});
    ASSERT_EQ(s.receivers.size(), 1u);
    EXPECT_TRUE(s.receivers[0].enabled && s.receivers[0].available && s.receivers[0].spot && s.receivers[0].share);
    EXPECT_EQ(s.values, (Values{{"mode", "decoder"}}));
    ReceiverProfile x1;
    x1.serial = "X1";
    EXPECT_EQ(launcher::receiver_name(x1), "X1");
    x1.model = "RSP1A";
    EXPECT_EQ(launcher::receiver_name(x1), "RSP1A \xC2\xB7 X1");
    // The lone comma yields only empty pieces, and an empty serial must not match them.
    EXPECT_FALSE(launcher::assigned_to(",", ""));
    EXPECT_TRUE(launcher::assigned_to("A,,B", "B"));
    std::string v = "A,B,,A,C";
    // Removes every occurrence, not just the first, and the empty piece in the middle goes too:
    // "A,B,,A,C" becomes "B,C".
    launcher::drop_serial(v, "A");
    EXPECT_EQ(v, "B,C");
}

TEST_F(Session, LoadingMakesPathsAbsoluteAndRefusesReplay) {
    std::string path = (dir / "s.conf").string();
    write_file(path,
               "gui-format = multi-receiver-v1\nall-txt = logs/ALL.TXT\ndecoder = jt9\nwspr-decoder = bin/wsprd\n"
               "history-db = off\npid-file = p\ndaemon = true\nreceiver.A.api-library = lib/x.so\n");
    SessionProfile s = launcher::load_session(path);
    auto here = std::filesystem::current_path();
    // As with launcher::load, relative paths start at the current folder of the process. A
    // receiver's own path, api-library below, is treated in the same way.
    EXPECT_EQ(s.values.at("all-txt"), (here / "logs/ALL.TXT").string());
    EXPECT_EQ(s.values.at("decoder"), "jt9");
    EXPECT_EQ(s.values.at("wspr-decoder"), (here / "bin/wsprd").string());
    EXPECT_EQ(s.values.at("history-db"), "off");
    EXPECT_EQ(s.values.at("daemon"), "false");
    EXPECT_FALSE(s.values.count("pid-file"));
    EXPECT_EQ(s.receivers.at(0).values.at("api-library"), (here / "lib/x.so").string());
    // The backend is refused only as a shared key: the station above has receiver.B2.backend set
    // to rx888 and loads.
    for (const char* line : {"backend = rx888\n", "iq-rate = 48000\n"}) {
        write_file(path, std::string("gui-format = multi-receiver-v1\n") + line);
        EXPECT_EQ(error_of([&] { launcher::load_session(path); }), "The launcher supports live SDRplay profiles only");
    }
}

// What is wrong with a session file is said in a sentence naming the whole path: each way a
// file cannot be settings has its own, and a line that does not read gives its number.
TEST_F(Session, AFileThatCannotBeSettingsSaysWhy) {
    const std::string path = (dir / "typo.conf").string();
    struct Case {
        const char* name;
        // The binary case passes its length, 10, because a string built from a plain literal would
        // stop at the first zero byte. Its literal is split after \x7f since the E that follows is
        // a hexadecimal digit and would be read into the escape.
        std::string bytes;  // none: the file is not made
        bool folder;
        std::string says;
    } cases[] = {
        {"missing", "", false, "The configuration file " + path + " does not exist."},
        {"a folder", "", true, path + " is a folder, not a configuration file."},
        {"empty", "\n \n", false, "The configuration file " + path + " is empty."},
        {"comments", "# later\n", false, "The configuration file " + path + " holds no settings."},
        {"only unknown keys", "bad-key=1\n", false, "The configuration file " + path + " holds no settings."},
        {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10), false,
         "The configuration file " + path + " is not a text file: it holds binary data, not settings."},
        {"not UTF-8", "callsign = '\xff\xfe'\n", false,
         "The configuration file " + path + " is not a text file: it holds binary data, not settings."},
        {"no line reads", "gui-format\nmode decoder\n", false,
         "Line 1 of the configuration file " + path + ": Expected option = value"},
        {"too large", "mode = decoder\n" + std::string((1u << 20) + 10, '#') + "\n", false,
         "The configuration file " + path + " is larger than a settings file can be (over 1 MiB): it is not " +
             "one of Morlith's settings files, or something wrote into it."},
        {"many unknown keys", [] {
             std::string text = "mode = decoder\n";
             // later-0 to later-200 make 201 unknown keys, one more than the 200 that are
             // accepted.
             for (int i = 0; i < 201; ++i) text += "later-" + std::to_string(i) + " = 'x'\n";
             return text;
         }(), false,
         "The configuration file " + path + " holds more than 200 settings this version does not know: it is " +
             "not one of Morlith's settings files."},
    };
    for (const auto& c : cases) {
        // The previous case may have left a folder under this name, which remove_all also takes
        // away. A case with no bytes and no folder then finds nothing there.
        std::filesystem::remove_all(path);
        if (c.folder) std::filesystem::create_directories(path);
        if (!c.bytes.empty()) write_file(path, c.bytes);
        EXPECT_EQ(error_of([&] { launcher::load_session(path); }), c.says) << c.name;
    }
    // Text in any language is text.
    write_file(path, "gui-format = multi-receiver-v1\nmode = decoder\n# Stati\xC3\xB6n \xE2\x80\x94 ok\n");
    // Empty text means that there is nothing to complain about. The bytes above 0x7F form valid
    // UTF-8 here, unlike those of the refused case.
    EXPECT_EQ(launcher::session_file_problem(path), "");

    // A file its reader may not read, seen by someone other than the super-user.
    write_file(path, "mode = decoder\n");
    ::chmod(path.c_str(), 0);
    ::chmod(dir.path().c_str(), 0755);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // Giving up the super-user's identity cannot be undone in a process, so a child does it and
    // sends its answer back through the pipe. The super-user could read the file in spite of mode
    // 0; an ordinary owner is refused as well and needs no change of identity.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        // The group goes first, because after setuid the process would no longer be allowed to
        // change it. Exit status 2 stands for a failed change and 3 for an incomplete write.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const std::string said = launcher::session_file_problem(path);
        ::_exit(::write(pipe_ends[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 3);
    }
    ::close(pipe_ends[1]);
    std::string said;
    char block[512];
    // read returns 0 only when no write end is open any more, so the parent has to close its own
    // copy before this loop or it would wait forever.
    for (ssize_t n; (n = ::read(pipe_ends[0], block, sizeof block)) > 0;) said.append(block, static_cast<std::size_t>(n));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked before the text, so a child that could not change its identity or died is reported
    // by its status and not as a wrong message.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(said, "The configuration file " + path + " cannot be read: you have no permission to read it.");
}
