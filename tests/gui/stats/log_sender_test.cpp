// The sender the Stats read takes from a line in place, against the engine's own reception
// of the same decode (what PSK Reporter would be sent): they must never differ.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/core/decode_record.hpp"
#include "engine/decode/slots.hpp"
#include "engine/decode_log/decode_log.hpp"
#include "engine/report/reception.hpp"
#include "gui/stats/model/log_sender.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

// The engine's answer in the read's terms: the line's JS8 note as the Stats read takes it.
std::string engine_answer(DigitalMode mode, std::string_view message, double dial, double start) {
    // Builds the Decode by hand and passes it to digital_reception. For the JS8 modes the sender
    // and grid come out of the bracketed note at the end of the line, since the text alone does
    // not carry them as fields.
    Decode d;
    d.message = std::string(message);
    if (js8_family(mode)) {
        const auto sp = message.rfind(" sender="), g = message.rfind(" grid=");
        // Both fields must be there, sender before grid, with the bracket closing the line. "HI
        // grid=FN42 sender=K1ABC]" has grid at 2 and sender at 12, so it is no frame. The npos
        // tests come first, so back() is never called on an empty message.
        if (sp == std::string_view::npos || g == std::string_view::npos || g < sp || message.back() != ']')
            return "no frame";
        // Skips the 8 characters of " sender=" and stops at " grid=": for sender=K1ABC the two lie
        // 13 apart, leaving 5. The grid likewise skips 6 and drops the closing bracket.
        d.sender = std::string(message.substr(sp + 8, g - sp - 8));
        d.grid = std::string(message.substr(g + 6, message.size() - 1 - g - 6));
        // A dash in the note means no value, so it must become empty or it would be taken for a
        // call or locator.
        if (d.sender == "-") d.sender.clear();
        if (d.grid == "-") d.grid.clear();
    }
    const auto r = digital_reception(d, dial, start, mode);
    // No reception and a reception without a sender count as the same answer, "none".
    if (!r || r->sender.empty()) return "none";
    return r->sender + " " + r->locator;
}

// Spells its answer exactly as engine_answer does, so the two can be compared as strings. Without
// a locator both keep the space, as in "K1ABC ". The kind is looked at before the call and
// locator, and a new LogSender for each line keeps anything from carrying over.
std::string read_answer(DigitalMode mode, std::string_view message, double dial, double start) {
    stats::LogSender s;
    stats::read_sender(mode, message, dial, start, s);
    if (s.kind == stats::LogSender::Kind::no_frame) return "no frame";
    if (s.kind == stats::LogSender::Kind::none) return "none";
    return std::string(s.call_view()) + " " + std::string(s.locator_view());
}

}  // namespace

TEST(LogSender, AgreesWithTheEngineOnOddMessages) {
    struct Case {
        DigitalMode mode;
        const char* message;
    };
    // Rows name no expected sender, since the engine's answer is the reference; a new odd message
    // needs only its mode and text. Near pairs such as "R-12" and "R -12", or FN42 with 37 and
    // with 61, probe where the two readings could part.
    const Case cases[] = {
        {DigitalMode::FT8, "CQ K1ABC FN42"},
        {DigitalMode::FT8, "cq k1abc fn42"},
        {DigitalMode::FT8, "CQ DX K1ABC FN42"},
        {DigitalMode::FT8, "CQ 123 K1ABC"},
        {DigitalMode::FT8, "CQ POTA K1ABC FN42 X"},
        {DigitalMode::FT8, "W1AW K1ABC R-12"},
        {DigitalMode::FT8, "W1AW K1ABC R -12"},
        {DigitalMode::FT8, "W1AW K1ABC RR73"},
        {DigitalMode::FT8, "W1AW <K1ABC> 73"},
        {DigitalMode::FT8, "<...> K1ABC -05"},
        {DigitalMode::FT8, "... K1ABC -05"},
        {DigitalMode::FT8, "W1AW K1ABC R 579 0012"},
        {DigitalMode::FT8, "TU; W1AW K1ABC R 579 NJ"},
        {DigitalMode::FT8, "W9XYZ RR73; W1AW <K1ABC> -08"},
        {DigitalMode::FT8, "HELLO; W1AW K1ABC -08"},
        {DigitalMode::FT8, "W1AW K1ABC/P JO62"},
        {DigitalMode::FT8, "W1AW K1ABC JO62AB"},
        {DigitalMode::FT8, "W1AW K1ABC 123456"},
        {DigitalMode::FT8, "TNX 73 GL"},
        {DigitalMode::FT8, "W1AW\tK1ABC\t+03"},
        {DigitalMode::FT4, "QRZ K1ABC"},
        {DigitalMode::FT4, "DE K1ABC FN42"},
        {DigitalMode::FT8, ""},
        {DigitalMode::WSPR, "K1ABC FN42 37 [drift=-1]"},
        {DigitalMode::WSPR, "K1ABC FN42 37"},
        {DigitalMode::WSPR, "K1ABC 37"},
        {DigitalMode::WSPR, "<K1ABC> FN42AB 37"},
        {DigitalMode::WSPR, "<...> FN42AB 37"},
        {DigitalMode::WSPR, "K1ABC FN42 61"},
        {DigitalMode::WSPR, "K1ABC FN42 37 extra"},
        {DigitalMode::WSPR, "K1ABC/7 23 [drift=0] [drift=1]"},
        {DigitalMode::WSPR, "k1abc FN42 37"},
        {DigitalMode::JS8, "K1ABC: @HB HEARTBEAT FN42 [frame=ABCDEFGHIJKL flags=1 sender=K1ABC grid=FN42]"},
        {DigitalMode::JS8_SLOW, "HI [frame=ABCDEFGHIJKL flags=1 sender=k1abc grid=fn42ab]"},
        {DigitalMode::JS8_FAST, "HI [frame=ABCDEFGHIJKL flags=1 sender=- grid=-]"},
        {DigitalMode::JS8_TURBO, "HI [frame=ABCDEFGHIJKL flags=1 sender=K1ABC grid=-]"},
        {DigitalMode::JS8, "HI [frame=ABCDEFGHIJKL flags=1 sender=K1ABC grid=ZZ99]"},
        {DigitalMode::JS8, "HI there"},
        {DigitalMode::JS8, "HI grid=FN42 sender=K1ABC]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(engine_answer(c.mode, c.message, 14074000, 1773160200),
                  read_answer(c.mode, c.message, 14074000, 1773160200))
            << c.message;
    // A long message goes the engine's own way; a dial no reception can carry names no one.
    const std::string long_text = "W1AW" + std::string(300, ' ') + "K1ABC -05";
    // These two are checked against fixed text, not the engine. The message is 313 characters
    // long, and -05 is a report, so the locator after the space is empty.
    EXPECT_EQ("K1ABC ", read_answer(DigitalMode::FT8, long_text, 14074000, 1773160200));
    // The same message as the first row above, so only the dial of 0.5 Hz can turn the answer into
    // "none".
    EXPECT_EQ("none", read_answer(DigitalMode::FT8, "CQ K1ABC FN42", 0.5, 1773160200));
}

// Every line of a busy station's generated log.
TEST(LogSender, AgreesWithTheEngineOnABusyStationsLog) {
    testing_support::TempDir dir;
    const std::string log = (dir / "ALL.TXT").string();
    // The line count asked for here must match the 50000 checked at the end.
    auto made = platform::run_captured({"/usr/bin/python3", std::string(MORLITH_SOURCE_DIR) + "/tools/busy_station_log.py",
                                        "--lines", "50000", "--days", "1", "--seed", "9", "--calls", "2000",
                                        "--end", "1773160200", "--out", log},
                                       {}, 120, nullptr, 1 << 20);
    ASSERT_EQ(0, made.exit_code) << made.output;
    std::istringstream in(testing_support::read_file(log));
    std::string line;
    std::size_t lines = 0, senders = 0, differ = 0;
    while (std::getline(in, line)) {
        decode_log::Fields f;
        // A line that does not split, or whose mode or dial is unknown, stops the test instead of
        // being passed over, so none escapes the comparison.
        ASSERT_TRUE(decode_log::split(line, f)) << line;
        const auto mode = digital_mode_named(f.mode);
        ASSERT_TRUE(mode) << line;
        double mhz = 0;
        ASSERT_TRUE(decode_log::to_double(f.dial, mhz));
        const double start = double(*decode_log::stamp_seconds(f.stamp));
        // The log gives the dial in MHz and both readers take Hz: 14.074 becomes 14074000. Both
        // get the same mode, message, dial and start, so a difference can only come from the
        // reading.
        const std::string mine = read_answer(*mode, f.message, mhz * 1e6, start);
        const std::string engine = engine_answer(*mode, f.message, mhz * 1e6, start);
        ++lines;
        if (mine != "none") ++senders;
        // The counter rises only on a mismatch, and only the first nine are printed; from the
        // tenth on they are just counted, so a broad break does not flood the output.
        if (mine != engine && ++differ < 10) ADD_FAILURE() << line << ": read " << mine << ", engine " << engine;
    }
    // Zero differences would mean little if the log were short or both sides answered "none"
    // throughout, so the line count and a floor on the senders are checked too.
    EXPECT_EQ(50000u, lines);
    EXPECT_GT(senders, 40000u);
    EXPECT_EQ(0u, differ);
}
