// The settings document: defaults, the checks with their sentences, the upgrade of old
// files, saving, secrets kept out of sight, and the questions the service asks of it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"
#include "tests/vellix/service/fresh_settings.hpp"
#include "vellix/service/settings.hpp"

namespace json = boost::json;

namespace {

// Returns the sentence with which validation refuses the document, or an empty string if it is
// accepted. An empty expected text in the tables below therefore means a valid document. Text that
// is not JSON ends up here too, with the parser's own message.
std::string fault(const char* document) {
    try {
        vellix::validated(json::parse(document));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Lets the exception through, so a document refused by mistake fails the test with its sentence.
json::object valid(const char* document) { return vellix::validated(json::parse(document)); }

TEST(SettingsDocument, EmptyGivesTheDefaultsWithFloatingNumbers) {
    auto d = valid("{}");
    json::object defaults = json::parse(vellix::default_settings_text()).as_object();
    // With as many members as the default text, an empty document gains no top-level member beyond
    // the defaults and lacks none.
    EXPECT_EQ(d.size(), defaults.size());
    // Whole numbers are held as doubles too. Readers call as_double() without asking for the kind,
    // and that call throws on an integer.
    EXPECT_TRUE(d.at("listeners").at("max").is_double());
    EXPECT_TRUE(d.at("network").at("port").is_double());
    EXPECT_EQ(d.at("network").at("port").as_double(), 8074);
    EXPECT_EQ(d.at("content").at("modes").as_array().size(), 6u);
    EXPECT_EQ(d.at("sharing"), true);
}

// The service reads the document through its typed form; the form holds every member, so
// the document it gives back is the one it was read from, to the byte.
TEST(SettingsDocument, TheTypedFormGivesBackTheDocument) {
    // The empty document covers the defaults; the full one sets values that differ from them, such
    // as 7 listeners where the default is 10. A member that the typed form forgot would come back
    // changed or not at all.
    for (const char* document :
         {"{}",
          R"({"station":{"name":"Home","callsign":"N0CALL","grid":"em95ab"},
              "listeners":{"max":7,"per_address":3,"session_minutes":0,"cooldown_minutes":5,"idle_minutes":2},
              "content":{"modes":["USB","CW"],"block_fm_broadcast":true,"block_am_broadcast":true},
              "access":{"banned":["10.0.0.0/8","2001:db8::/32"]},
              "network":{"port":9000,"upnp":true,"ice":[]},
              "directory":{"url":"https://d.test/api","listed":false,"id":"st-1","secret":"hush","email":"a@b.c"},
              "relay":{"enabled":true,"key":"ABCD-EFGH","url":"wss://r.test/x","fallback":false,"auto_key":"WXYZ"},
              "sharing":false,"sharing_pending":true,"attach":false,
              "receivers":[{"backend":"rtl-sdr","serial":"7","lo":1e6,"hi":2e6,"enabled":false}]})"}) {
        // The comparison is with the validated document, not the text above: the grid "em95ab",
        // for one, has already become "EM95ab" by then.
        json::object d = valid(document);
        vellix::Settings typed = vellix::Settings::of(d);
        // Comparing the serialized text also checks the order of the members, which Boost.JSON's
        // comparison of objects ignores.
        EXPECT_EQ(json::serialize(typed.document()), json::serialize(d)) << document;
    }
    // Members that are not given take their defaults beside those that are, and the typed form
    // holds the normalised key, in groups of four.
    auto typed = vellix::Settings::of(valid(R"({"listeners":{"max":7},"relay":{"key":"abcdefgh"}})"));
    EXPECT_EQ(typed.listeners.max, 7);
    EXPECT_EQ(typed.listeners.per_address, 2);
    EXPECT_EQ(typed.relay.key, "ABCD-EFGH");
    EXPECT_EQ(typed.network.ice, std::vector<std::string>{"stun:stun.quandrel.net:3478"});
}

TEST(SettingsDocument, NumbersAreRoundedAndClamped) {
    EXPECT_EQ(valid(R"({"listeners":{"max":500}})").at("listeners").at("max").as_double(), 200);
    // 0.4 would round to 0, which is below the smallest allowed value, so 1 is the result.
    EXPECT_EQ(valid(R"({"listeners":{"max":0.4}})").at("listeners").at("max").as_double(), 1);
    // Halves go up: 2.5 becomes 3, where rounding to even would give 2.
    EXPECT_EQ(valid(R"({"listeners":{"max":2.5}})").at("listeners").at("max").as_double(), 3);
    EXPECT_EQ(valid(R"({"network":{"port":80}})").at("network").at("port").as_double(), 1024);
    // Out-of-range numbers are moved into range, but a number written as text is an error and is
    // not converted.
    EXPECT_EQ(fault(R"({"network":{"port":"80"}})"), "a number was expected");
}

TEST(SettingsDocument, RulesSayTheirSentences) {
    // Each row is a document and the sentence it must give. Limits are tested just past their
    // edge: five ice entries where four are allowed, a /33 on an IPv4 network, the digits 1 and 8
    // in a key that takes 2 to 7, and an S in a grid field whose letters end at R. A device is
    // identified by backend and serial together, so serial 7 may appear once under rtl-sdr and
    // once under sdrplay.
    struct Case {
        const char* document;
        const char* text;
    } cases[] = {
        {R"({"network":{"ice":["stun:a","stun:b","stun:c","stun:d","stun:e"]}})",
         "network.ice must list up to four stun: addresses"},
        {R"({"network":{"ice":[]}})", ""},
        {R"({"network":{"ice":["stun:example.net","stuns:example.net:5349"]}})", ""},
        {R"({"network":{"ice":["turn:example.net:3478"]}})", "network.ice entries look like stun:host:3478"},
        {R"({"station":{"name":1}})", "station.name must be text of at most 400 characters"},
        {R"({"station":{"grid":"FN3"}})", "the grid square must look like EM95 or EM95ab"},
        {R"({"station":{"grid":"SS00"}})", "the grid square must look like EM95 or EM95ab"},
        {R"({"content":{"modes":["USB","usb"]}})", "unknown mode in content.modes"},
        {R"({"access":{"banned":["192.168.1.0/24","2001:db8::/32"]}})", ""},
        {R"({"access":{"banned":["192.168.1.0/33"]}})", "not an address or network: 192.168.1.0/33"},
        {R"({"access":{"banned":["192.168.1.0/"]}})", "not an address or network: 192.168.1.0/"},
        {R"({"access":{"banned":["host.example"]}})", "not an address or network: host.example"},
        {R"({"access":{"banned":[7]}})", "not an address or network: 7"},
        {R"({"network":{"upnp":1}})", "upnp must be true or false"},
        {R"({"sharing":"yes"})", "sharing must be true or false"},
        {R"({"relay":{"key":"abcd1efg"}})", "a relay key has only letters, digits 2 to 7 and dashes"},
        {R"({"relay":{"key":"abcd8efg"}})", "a relay key has only letters, digits 2 to 7 and dashes"},
        {R"({"relay":{"url":"https://relay.example/x"}})", "the relay address must be wss://host/path"},
        {R"({"receivers":[{},{},{},{},{},{},{},{},{}]})", "at most eight shared devices"},
        {R"({"receivers":[{"backend":"x","serial":"1","lo":1,"hi":2}]})", "unknown device type"},
        {R"({"receivers":[{"backend":"rtl-sdr","serial":"7","lo":1e6,"hi":2e6},{"backend":"rtl-sdr","serial":"7","lo":3e6,"hi":4e6}]})",
         "the same device is listed twice: 7"},
        {R"({"receivers":[{"backend":"rtl-sdr","serial":"7","lo":1e6,"hi":2e6},{"backend":"sdrplay","serial":"7","lo":3e6,"hi":4e6}]})",
         ""},
    };
    // fault() turns each refusal into text, so one failing row does not stop the rows after it;
    // the document is printed to tell them apart.
    for (const auto& c : cases) EXPECT_EQ(fault(c.document), c.text) << c.document;
    EXPECT_NE(fault("[]"), "");  // not an object: the JSON library's own words
}

TEST(SettingsDocument, NormalisedAndKeptMembers) {
    // The first pair of grid letters is stored in capitals and the last pair in small letters,
    // whatever the case typed.
    EXPECT_EQ(valid(R"({"station":{"grid":"fn31"}})").at("station").at("grid"), "FN31");
    EXPECT_EQ(valid(R"({"station":{"grid":"FN31PR"}})").at("station").at("grid"), "FN31pr");
    EXPECT_EQ(valid(R"({"relay":{"key":"abcd-efgh ijkl"}})").at("relay").at("key"), "ABCD-EFGH-IJKL");
    // Spaces and dashes in the input do not decide the grouping: the ten characters are regrouped
    // by four, and the last group may be short.
    EXPECT_EQ(valid(R"({"relay":{"key":"abcd efgh-ij"}})").at("relay").at("key"), "ABCD-EFGH-IJ");
    auto d = valid(R"({"note":"mine","network":{"admin_port":9}, "receivers":[{"backend":"sdrplay","serial":"S1","lo":7e6,"hi":7.3e6,"radio":{"lna-state":3}}]})");
    // The note is written first in the text yet must come last. Objects in Boost.JSON keep the
    // order of insertion, so the last element shows that the known members were put in before it.
    EXPECT_EQ(std::prev(d.end())->key(), "note");  // unknown members follow the known ones
    // An unknown member inside a section is dropped, unlike one at the top level, which is kept.
    EXPECT_FALSE(d.at("network").as_object().contains("admin_port"));
    EXPECT_EQ(d.at("receivers").at(0).at("enabled"), true);
    // Numbers in the radio block are turned into doubles as well, so 3 becomes 3.0.
    EXPECT_TRUE(d.at("receivers").at(0).at("radio").at("lna-state").is_double());
}

TEST(SettingsDocument, OlderFilesAreUpgraded) {
    // upgraded() works in place on the parsed file, before any validation here. A list with FM but
    // without FM-W gets FM-W appended at its end.
    json::object a = json::parse(R"({"content":{"modes":["USB","FM"]}})").as_object();
    vellix::upgraded(a);
    EXPECT_EQ(json::serialize(a.at("content").at("modes")), R"(["USB","FM","FM-W"])");
    // A list that already has FM-W, and no FM, stays as it is and gets no second entry.
    json::object b = json::parse(R"({"content":{"modes":["FM-W"]}})").as_object();
    vellix::upgraded(b);
    EXPECT_EQ(json::serialize(b.at("content").at("modes")), R"(["FM-W"])");
    // A file that has a directory id but no network section gets both upnp and the relay fallback
    // written as false, so they do not take whatever the defaults say.
    json::object c = json::parse(R"({"directory":{"id":"abc"}})").as_object();
    vellix::upgraded(c);
    EXPECT_EQ(c.at("network").at("upnp"), false);
    EXPECT_EQ(c.at("relay").at("fallback"), false);
    // Here network.upnp is already in the file. It stops the upgrade from adding the relay
    // section, so a choice already saved is not overridden.
    json::object d = json::parse(R"({"directory":{"id":"abc"},"network":{"upnp":true}})").as_object();
    vellix::upgraded(d);
    EXPECT_FALSE(d.contains("relay"));
}

// A settings file with wrong members: each wrong one takes its default (a wrong list entry
// is left out, a doubtful sharing switch is off) and is named; every other member stays.
TEST(SettingsDocument, AFileKeepsEveryMemberThatPasses) {
    // Unlike validated(), which throws at the first fault, validated_keeping() returns a usable
    // document and collects notes. A wrong sharing value is the exception to taking the default:
    // sharing is on by default, yet it ends up off. Ports have two rules: 80 is a real port and is
    // raised to 1024, while 0 and 70000 are no ports and give way to the default 8074.
    struct Case {
        const char* file;
        // The paths are JSON pointers. Numbers are compared in their serialized floating form, so
        // 9123 reads 9.123E3.
        std::vector<std::pair<std::string, std::string>> kept;  // member path, its JSON after loading
        // The order counts and is not that of the file: listeners are named before station even if
        // they come later in the text, and members that fell back to a default come before numbers
        // brought into range.
        std::vector<std::string> notes;
    } cases[] = {
        {R"({"network":{"port":9123},"listeners":{"max":5},"relay":{"key":"abcd1efg"}})",
         {{"/network/port", "9.123E3"}, {"/listeners/max", "5E0"}, {"/relay/key", R"("")"}},
         {"relay.key keeps its default: a relay key has only letters, digits 2 to 7 and dashes"}},
        {R"({"access":{"banned":["192.0.2.1","host.example","198.51.100.0/24"]}})",
         {{"/access/banned", R"(["192.0.2.1","198.51.100.0/24"])"}},
         {"access.banned[1] is left out: not an address or network: host.example"}},
        {R"({"sharing":"yes","network":{"port":9123}})",
         {{"/sharing", "false"}, {"/network/port", "9.123E3"}},
         {"sharing must be true or false; sharing stays off until the settings are saved again"}},
        {R"({"network":5,"station":{"name":"Hill"}})",
         {{"/network/port", "8.074E3"}, {"/station/name", R"("Hill")"}},
         {"network keeps its default: network must be an object"}},
        {R"({"station":{"grid":"XX","name":"Hill"},"directory":{"id":7},"listeners":{"max":"many","per_address":3}})",
         {{"/station/grid", R"("")"}, {"/station/name", R"("Hill")"}, {"/directory/id", R"("")"},
          {"/listeners/max", "1E1"}, {"/listeners/per_address", "3E0"}},
         {"listeners.max keeps its default: a number was expected",
          "station.grid keeps its default: the grid square must look like EM95 or EM95ab",
          "directory.id keeps its default: directory.id must be text"}},
        // Numbers brought into range are named with what is used; a port that is no port
        // is not moved to the nearest one.
        {R"({"listeners":{"max":5000,"per_address":2.5,"idle_minutes":-3},"network":{"port":70000}})",
         {{"/listeners/max", "2E2"}, {"/listeners/per_address", "3E0"}, {"/listeners/idle_minutes", "1E0"},
          {"/network/port", "8.074E3"}},
         {"network.port keeps its default: network.port 70000 is not a port (a whole number from 1 to 65535)",
          "listeners.max 5000 is out of range: 200 is used (1 to 200)",
          "listeners.per_address 2.5 is not a whole number: 3 is used (1 to 20)",
          "listeners.idle_minutes -3 is out of range: 1 is used (1 to 1440)"}},
        {R"({"network":{"port":0}})", {{"/network/port", "8.074E3"}},
         {"network.port keeps its default: network.port 0 is not a port (a whole number from 1 to 65535)"}},
        {R"({"network":{"port":80}})", {{"/network/port", "1.024E3"}},
         {"network.port 80 is out of range: 1024 is used (1024 to 65535)"}},
        // Each wrong entry by its own place in the file and its own value.
        {R"({"access":{"banned":[42,"host.example","192.0.2.1",{}]}})",
         {{"/access/banned", R"(["192.0.2.1"])"}},
         {"access.banned[0] is left out: not an address or network: 42",
          "access.banned[1] is left out: not an address or network: host.example",
          "access.banned[3] is left out: not an address or network: {}"}},
        {R"(["not","settings"])",
         {{"/sharing", "false"}, {"/network/port", "8.074E3"}},
         {"the settings are not a JSON object; the defaults apply, with sharing off, until they are saved again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The list is new for each case, since validated_keeping() reports through it and the
        // comparison covers the whole list.
        std::vector<std::string> notes;
        json::value kept = vellix::validated_keeping(json::parse(c.file), notes);
        for (const auto& [path, value] : c.kept) EXPECT_EQ(json::serialize(kept.at_pointer(path)), value) << path;
        // Whole lists are compared, so a superfluous note fails the case just as a lacking one
        // does.
        EXPECT_EQ(notes, c.notes);
    }
}

TEST(SettingsStore, AddressTests) {
    // A /25 starting at .128 covers .128 to .255, which leaves .77 out. The two families never
    // match here, not even with a prefix of 0 or for an IPv4 address written in its ::ffff: form.
    // A malformed pattern gives false and does not throw.
    struct Case {
        const char* address;
        const char* pattern;
        bool match;
    } cases[] = {
        {"192.168.1.77", "192.168.1.0/24", true},  {"192.168.1.77", "192.168.1.128/25", false},
        {"192.168.1.77", "192.168.1.77", true},    {"192.168.1.77", "0.0.0.0/0", true},
        {"192.168.1.77", "::/0", false},           {"192.168.1.77", "192.168.1.0/x", false},
        {"::ffff:192.168.1.77", "192.168.1.0/24", false}, {"2001:db8::5", "2001:db8::/32", true},
    };
    for (const auto& c : cases) EXPECT_EQ(vellix::address_matches(c.address, c.pattern), c.match) << c.address << " " << c.pattern;
}

// Each test starts from newly written settings in its own directory, so a change saved by one does
// not reach the next.
struct Stored : ::testing::Test {
    testing_support::TempDir dir;
    void SetUp() override { vellix_test::fresh_settings(dir); }
};

// Builds a tune request as blocked_reason() receives it. Frequencies are in hertz, so 100.1e6 is
// 100.1 MHz.
json::object tune(double f, const char* mode, double bw, double low) {
    return {{"t", "tune"}, {"f", f}, {"mode", mode}, {"bw", bw}, {"low", low}};
}

TEST_F(Stored, BroadcastBandsAreRefusedWhenTheStationSaysSo) {
    // With the default settings the FM broadcast band is not blocked. The settings are fetched
    // with now() again after each change, so that the check sees the new ones.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(100.1e6, "USB", 2800, 100), false), "");
    vellix_test::service().settings.change([](vellix::ServiceSettings s) {
        s.at("content").as_object()["block_fm_broadcast"] = true;
        return s;
    });
    // The mode is USB, not FM, and the request is still refused: the frequency decides.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(100.1e6, "USB", 2800, 100), false),
              "This station does not stream FM broadcast audio.");
    // The two switches are separate: blocking FM broadcast leaves 1 MHz open until the AM switch
    // is set too.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(1e6, "AM", 9000, 0), false), "");
    vellix_test::service().settings.change([](vellix::ServiceSettings s) {
        s.at("content").as_object()["block_am_broadcast"] = true;
        return s;
    });
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(1e6, "AM", 9000, 0), false), "This station does not stream AM broadcast audio.");
    // 1.8 MHz in AM lies outside the broadcast band and passes although both switches are on, so
    // the AM mode alone is no reason to refuse.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(1.8e6, "AM", 9000, 0), false), "");
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(7.0307e6, "CW", 500, 0), false), "");
    // With true as the second argument the relay's own sentence is given, even though the
    // station's FM switch is on as well.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason(tune(98e6, "FM-W", 200000, 0), true),
              "Quandrel does not relay FM broadcast audio. The waterfall still shows the band.");
    // A message without a frequency gives no reason to refuse, even with both switches on and the
    // relay rule applied.
    EXPECT_EQ(vellix_test::service().settings.now()->blocked_reason({}, true), "");
}

// The file holds what the writer has always written: the validated document as compact
// JSON, numbers in their floating form.
TEST_F(Stored, TheStoredDocumentIsTheWritersText) {
    vellix::SettingsStore& store = vellix_test::service().settings;
    store.change([](vellix::ServiceSettings s) {
        s.at("station").as_object()["name"] = "Home";
        // An integer is put in on purpose: it must come out as 1.2E1, which shows that change()
        // normalises what the function returns before storing it.
        s.at("listeners").as_object()["max"] = 12;
        return s;
    });
    std::string file = testing_support::read_file(dir / "vellix.json");
    // The beginning is spelled out to pin the order of the members and the form of the numbers.
    // The comparisons after it would not notice if the file and the serializer changed together.
    const std::string start = R"({"station":{"name":"Home","callsign":"","operator":"","location":"","grid":"","antenna":"","description":"","contact":"","banner":""},"listeners":{"max":1.2E1,)";
    EXPECT_EQ(file.substr(0, start.size()), start);
    EXPECT_EQ(file, json::serialize(store.current()));
    EXPECT_EQ(json::serialize(store.now()->document()), file);
    EXPECT_EQ(store.now()->listeners.max, 12);
}

TEST_F(Stored, SavingIsPrivateAndAFailedSaveChangesNothing) {
    auto next = vellix::validated(json::parse(R"({"station":{"name":"Home"}})"));
    vellix_test::service().settings.save(next);
    EXPECT_EQ(json::parse(testing_support::read_file(dir / "vellix.json")), json::value(next));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "vellix.json").c_str(), &st), 0);
    // The mask leaves just the permission bits of the mode; 0600 lets the owner alone read and
    // write the file, which holds secrets.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The new path lies in a directory that does not exist, so the next save cannot create its
    // file. The current settings are passed along and stay in force.
    vellix_test::service().settings.open((dir / "missing" / "vellix.json").string(), vellix_test::service().settings.current());
    try {
        vellix_test::service().settings.save(vellix::validated(json::object()));
        // FAIL() returns from the test by default and throws nothing, so the handler below cannot
        // swallow it.
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + vellix_test::service().settings.path());
    }
    // The failed save carried the defaults, whose name is empty. Still reading "Home" shows that
    // new settings do not take effect unless the file was written.
    EXPECT_EQ(vellix_test::service().settings.now()->station.at("name"), "Home");
}

TEST_F(Stored, SecretsAreMaskedAndTheMaskKeepsThem) {
    // One secret of each kind of state: two are set and must be hidden, and auto_key is empty and
    // must stay visibly empty.
    auto kept = vellix::validated(json::parse(R"({"directory":{"secret":"s3cret"},"relay":{"key":"ABCD","auto_key":""}})"));
    auto shown = vellix::masked(kept);
    EXPECT_EQ(shown.at("directory").at("secret"), vellix::secret_mask);
    EXPECT_EQ(shown.at("relay").at("key"), vellix::secret_mask);
    EXPECT_EQ(shown.at("relay").at("auto_key"), "");  // nothing set: nothing to hide
    // Searching the whole text also catches a secret copied to some other member.
    EXPECT_EQ(json::serialize(shown).find("s3cret"), std::string::npos);
    // unmask() changes its first argument in place and takes the real values from the second. A
    // page can thus send back the masked document it was shown without overwriting the secrets
    // with asterisks.
    vellix::unmask(shown, kept);
    EXPECT_EQ(shown.at("relay").at("key"), "ABCD");
    EXPECT_EQ(shown.at("directory").at("secret"), "s3cret");
}

}  // namespace
