// Reading a receiver listing: its receiver lines, its notes and the explanations shown.
#include "gui/shell/discovery_notes.hpp"

#include <gtest/gtest.h>

namespace {

// The label runs up to " serial=", so its spaces and brackets survive, while fields after the
// backend and a trailing carriage return are dropped. A line with no backend, like the RSPduo one,
// counts as sdrplay.
TEST(ListingLine, TakesLabelSerialAvailabilityAndBackend) {
    struct Case {
        std::string line;
        bool matches;
        // Left empty in the rows that must not match, where it is never compared.
        Device device;
    } cases[] = {
        {"0: RSPdx serial=DX1 available=1 backend=sdrplay", true, {"DX1", "RSPdx", true, "sdrplay"}},
        {"1: RSPduo serial=DUO available=0", true, {"DUO", "RSPduo", false, "sdrplay"}},
        {"2: RTL-SDR Blog V4 serial=SDR1 available=1 backend=rtl-sdr usb=1-4.2 rtl-index=0\r", true,
         {"SDR1", "RTL-SDR Blog V4", true, "rtl-sdr"}},
        {"0: RX-888 MKII (needs firmware) serial=usb-2-1 available=0 backend=rx888", true,
         {"usb-2-1", "RX-888 MKII (needs firmware)", false, "rx888"}},
        {"note: SDRplay: something", false, {}},
        {"0: RSPdx available=1", false, {}},
        {"No receivers found", false, {}},
    };
    for (auto& c : cases) {
        auto d = listing_line(c.line);
        ASSERT_EQ(d.has_value(), c.matches) << c.line;
        // A refused line gives an empty optional, which must not be dereferenced below.
        if (!d) continue;
        EXPECT_EQ(d->serial, c.device.serial);
        EXPECT_EQ(d->label, c.device.label);
        EXPECT_EQ(d->available, c.device.available);
        EXPECT_EQ(d->backend, c.device.backend);
    }
}

// Ten lines go in and four notes come out. "Note:" is accepted but "NOTE:" is not; a note without
// text, or without a space after the colon, is dropped, and the repeated RX-888 line counts once.
TEST(DiscoveryNotes, KeepsNoteLinesOnceWithTheirDeviceKind) {
    std::string text =
        "note: RX-888: The RX-888 needs its USB driver.\r\n"
        "  note:   Second line.\n"
        "RX-888 note: not one\n"
        "note:    \n"
        "note: RX-888:   \n"
        "note:missing space\n"
        "NOTE: upper case\n"
        "Note: RX-888 two words: kept whole\n"
        "note: SDRplay: SDRplay receivers could not be listed (Service not responding). Restart the PC, then press "
        "Refresh receivers.\n"
        "note: RX-888: The RX-888 needs its USB driver.\n";
    auto notes = discovery_notes(text);
    // Stops the test here on a wrong count, since the indexes below would run past the end.
    ASSERT_EQ(notes.size(), 4u);
    EXPECT_EQ(notes[0].device, "RX-888");
    EXPECT_EQ(notes[0].text, "The RX-888 needs its USB driver.");
    EXPECT_EQ(notes[1].device, "");
    EXPECT_EQ(notes[1].text, "Second line.");
    // "RX-888 two words" has spaces before its colon, so it stays in the text instead of becoming
    // the device.
    EXPECT_EQ(notes[2].device, "");
    EXPECT_EQ(notes[2].text, "RX-888 two words: kept whole");
    EXPECT_EQ(notes[3].device, "SDRplay");
    EXPECT_EQ(notes[3].text.rfind("SDRplay receivers could not be listed", 0), 0u);
}

TEST(DiscoveryNotes, ExplanationsSkipOwnRx888AndRepeats) {
    std::string out = "note: RX-888: The RX-888 is in use by another program. Close it.\nnote: RX-888: Other.\n";
    std::string err = "note: RX-888: Other.\nnote: Third.\n";
    // With true, only the RX-888 note about use by another program goes; "Other." is also an
    // RX-888 note and stays, once, though both texts hold it.
    EXPECT_EQ(explanations({&out, &err}, true), (std::vector<std::string>{"Other.", "Third."}));
    EXPECT_EQ(explanations({&out, &err}, false),
              (std::vector<std::string>{"The RX-888 is in use by another program. Close it.", "Other.", "Third."}));
}

TEST(RestartDelay, GrowsThenStaysAtTwoMinutes) {
    int expected[] = {5, 15, 30, 60, 120, 120, 120};
    // Attempts count from 1: the first waits 5 seconds, the fifth and later ones 120.
    for (int n = 1; n <= 7; ++n) EXPECT_EQ(restart_delay(n), expected[n - 1]) << n;
}

}  // namespace
