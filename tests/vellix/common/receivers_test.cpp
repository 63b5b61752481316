// The receiver rules with the sentences both programs show.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vellix/common/receivers.hpp"

namespace json = boost::json;

namespace {

json::object entry(const char* text) { return json::parse(text).as_object(); }

// Gives the sentence of the exception f throws, or an empty string when it throws none, so an
// expected "" in the tables below means that the input is accepted.
std::string fault(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Most rows break one rule and sit close to its edge: 14000000 to 16000001 is 1 Hz wider than an
// RTL-SDR's 2 MHz, and 1e6 to 9.5e6 is 8.5 MHz against an SDRplay's 8. An empty serial passes
// while a missing one does not, and a limit given as the string "1" counts as no range. The RX-888
// row from 0 to 64 MHz passes, so those width limits do not apply to it.
TEST(ReceiverRules, EntryChecksSayTheFirstFault) {
    struct Case {
        const char* entry;
        const char* text;
    } cases[] = {
        {R"({"backend":"sdrplay","serial":"","lo":7e6,"hi":7.3e6})", ""},
        {R"({"backend":"airspy","serial":"1","lo":1,"hi":2})", "unknown device type"},
        {R"({"backend":"sdrplay","lo":1,"hi":2})", "each device needs its serial number"},
        {R"({"backend":"sdrplay","serial":"a b","lo":1,"hi":2})", "odd characters in a serial number"},
        {R"({"backend":"sdrplay","serial":"a/b","lo":1,"hi":2})", "odd characters in a serial number"},
        {R"({"backend":"sdrplay","serial":"S1","lo":"1","hi":2})", "each device needs its range"},
        {R"({"backend":"sdrplay","serial":"S1","lo":7e6,"hi":7e6})", "S1: the range's top must be above its bottom"},
        {R"({"backend":"rtl-sdr","serial":"R","lo":14000000,"hi":16000001})", "R: an RTL-SDR covers at most 2 MHz at once"},
        {R"({"backend":"sdrplay","serial":"S","lo":1e6,"hi":9.5e6})", "S: an SDRplay covers at most 8 MHz at once"},
        {R"({"backend":"sdrplay","serial":"S","lo":-5,"hi":1e6})", "S: the range is outside what receivers tune"},
        {R"({"backend":"rx888","serial":"X","lo":0,"hi":64e6})", ""},
        {R"({"backend":"rx888","serial":"X","lo":0,"hi":1,"radio":{"ppm":1}})", "not an RX-888 setting: ppm"},
    };
    // The entry is parsed inside fault(), so broken JSON in a row shows up as a wrong sentence,
    // with the row printed beside it.
    for (const auto& c : cases) EXPECT_EQ(fault([&] { vellix::check_receiver(entry(c.entry)); }), c.text) << c.entry;
    // A serial of 65 characters gets the sentence for a missing one, not the one about odd
    // characters.
    EXPECT_EQ(fault([] { vellix::check_receiver({{"backend", "sdrplay"}, {"serial", std::string(65, 'a')}, {"lo", 1}, {"hi", 2}}); }),
              "each device needs its serial number");
}

TEST(ReceiverRules, TuningPlans) {
    auto rtl = vellix::plan_for(entry(R"({"backend":"rtl-sdr","lo":14000000,"hi":16000000})"));
    EXPECT_EQ(rtl.error, "");
    // The centre is the middle of the range: (14000000 + 16000000) / 2.
    EXPECT_EQ(rtl.center, 15000000);
    EXPECT_EQ(rtl.sample_rate, 2400000);
    auto narrow = vellix::plan_for(entry(R"({"backend":"sdrplay","lo":7000000,"hi":7300000})"));
    EXPECT_EQ(narrow.center, 7150000);
    // A range of 300 kHz still gets 2000000, while the 7 MHz one below gets 8750000, a quarter
    // more than its width.
    EXPECT_EQ(narrow.sample_rate, 2000000);
    EXPECT_EQ(vellix::plan_for(entry(R"({"backend":"sdrplay","lo":7000000,"hi":14000000})")).sample_rate, 8750000);
    auto rx = vellix::plan_for(entry(R"({"backend":"rx888","lo":100,"hi":200})"));
    // Zeros are a valid plan for this receiver, whatever range is asked for; a failed plan has to
    // be told by its error text, not by them.
    EXPECT_EQ(rx.center, 0);
    EXPECT_EQ(rx.sample_rate, 0);
    EXPECT_EQ(rx.error, "");
}

// The attenuation rows test step and range apart: 10.25 is in range but off the 0.5 grid, 31.5 is
// the top value itself, and 32 is on the grid but too high. The gain of 3.3 shows that not every
// number has such a step. For a receiver without settings an empty set is still fine.
TEST(ReceiverRules, RadioSettings) {
    struct Case {
        const char* backend;
        const char* radio;
        const char* text;
    } cases[] = {
        {"rx888", R"({"rx888-attenuation":10.25})", "rx888-attenuation goes in steps of 0.5"},
        {"rx888", R"({"rx888-attenuation":31.5})", ""},
        {"rx888", R"({"rx888-attenuation":32})", "rx888-attenuation must be from 0 to 31.5"},
        {"rx888", R"({"rx888-gain":3.3})", ""},
        {"rx888", R"({"rx888-gain":"3"})", "rx888-gain must be a number"},
        {"sdrplay", R"({"lna-state":3.0})", ""},
        {"sdrplay", R"({"bias-t":"on"})", "bias-t must be on or off"},
        {"sdrplay", R"({"antenna":"D"})", "the antenna is A, B, C or HiZ"},
        {"sdrplay", R"({"antenna":"C"})", ""},
        {"sdrplay", R"({"volume":1})", "not an SDRplay setting: volume"},
        {"rtl-sdr", R"({"agc":true})", "this receiver has no adjustable settings"},
        {"rtl-sdr", R"({})", ""},
        {"sdrplay", R"([1])", "radio settings must be a set of names and values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fault([&] { vellix::check_radio(json::parse(c.radio), c.backend); }), c.text) << c.radio;
    // The check hands back a copy in which whole numbers have become doubles, so 3 is written as
    // 3E0. Code that compares or stores the text must expect that form; the switch and the order
    // of the names are unchanged.
    auto copy = vellix::check_radio(json::parse(R"({"lna-state":3,"agc":false})"), "sdrplay");
    EXPECT_TRUE(copy.at("lna-state").is_double());
    EXPECT_EQ(copy.at("lna-state").as_double(), 3.0);
    EXPECT_EQ(json::serialize(copy), R"({"lna-state":3E0,"agc":false})");
}

TEST(ReceiverRules, ModelsTextsAndNumbers) {
    // A setting that check_radio accepts for the backend can still be refused for a model: antenna
    // C passes there for an SDRplay, but an RSP2 does not take it.
    EXPECT_FALSE(vellix::model_takes("RSP2", "antenna", "C"));
    EXPECT_TRUE(vellix::model_takes("RSPdx", "antenna", "C"));
    EXPECT_TRUE(vellix::model_takes("RSPduo", "mw-notch", true));
    EXPECT_FALSE(vellix::model_takes("RSP1A", "mw-notch", true));
    EXPECT_FALSE(vellix::model_takes("RSP1", "bias-t", true));
    EXPECT_TRUE(vellix::model_takes("", "lna-state", 3));
    // Numbers come out as %g would print them, with six significant digits, which is why a million
    // turns into exponent form.
    EXPECT_EQ(vellix::radio_text(1000000), "1e+06");
    EXPECT_EQ(vellix::radio_text(0.5), "0.5");
    EXPECT_EQ(vellix::radio_text(20), "20");
    EXPECT_EQ(vellix::radio_text(true), "on");
    EXPECT_EQ(vellix::radio_text("HiZ"), "HiZ");
    EXPECT_ANY_THROW(vellix::radio_text(json::array{}));
    json::object m{{"f", 50}, {"s", "x"}, {"b", true}};
    // A number outside the limits is moved to the nearer one, here 50 up to 1000, and is no fault.
    // A missing key, a string and a boolean are faults, so true does not pass as 1.
    EXPECT_EQ(vellix::clamped(m, "f", 1000, 2e9), 1000);
    for (const char* key : {"g", "s", "b"}) EXPECT_EQ(fault([&] { vellix::clamped(m, key, 0, 1); }), std::string("bad ") + key);
    // Names must match in case, and a null pointer, such as a lookup of a missing key gives,
    // counts as no mode.
    json::value usb = "USB", lower = "usb", fmw = "FM-W";
    EXPECT_TRUE(vellix::is_mode(&usb));
    EXPECT_TRUE(vellix::is_mode(&fmw));
    EXPECT_FALSE(vellix::is_mode(&lower));
    EXPECT_FALSE(vellix::is_mode(nullptr));
    EXPECT_EQ(fault([] { vellix::as_number("1"); }), "a number was expected");
    // Boost.JSON keeps unsigned integers as a kind of their own, apart from signed ones and
    // doubles, so this kind needs its own check.
    EXPECT_EQ(vellix::as_number(json::value(std::uint64_t{7})), 7);
}

}  // namespace
