// Live Text Modes rows from the engines' SIG lines.
#include <gtest/gtest.h>

#include "gui/listening/model/listening_model.hpp"

using namespace listening_model;

namespace {
// Each line carries the same time, so the order of rows in these tests follows arrival. With the
// defaults, "band20", "1" and "calls=K1ABC" give "SIG RTTY-45 261018_070203 14.083000 MHz: text
// track=1 ch=band20 calls=K1ABC".
std::string text_line(const std::string& ch, const std::string& track, const std::string& rest,
                      const std::string& mhz = "14.083000", const std::string& mode = "RTTY-45") {
    return "SIG " + mode + " 261018_070203 " + mhz + " MHz: text track=" + track + " ch=" + ch + " " + rest;
}
}  // namespace

TEST(TextRows, NewestFirstAndOneRowPerTrack) {
    TextRows rows;
    EXPECT_TRUE(rows.note(text_line("band20", "1", "calls=K1ABC text=\"CQ K1ABC\""), "RX1"));
    EXPECT_TRUE(rows.note(text_line("band20", "2", "calls=DL1XYZ text=\"DE DL1XYZ\"", "14.084000"), "RX1"));
    EXPECT_TRUE(rows.note(text_line("band20", "1", "calls=K1ABC text=\" K\""), "RX1"));
    EXPECT_TRUE(rows.note(text_line("band20", "1", "calls=K1ABC text=\"X\""), "RX2"));
    // Four lines make three rows, since receiver, channel and track form the key. The third line
    // adds its text to the first row and lifts it above track 2; the same track on RX2 is a row of
    // its own.
    ASSERT_EQ(rows.rows().size(), 3u);
    EXPECT_EQ(rows.rows()[0].key, "RX2|band20|1");
    EXPECT_EQ(rows.rows()[1].key, "RX1|band20|1");
    EXPECT_EQ(rows.rows()[1].decoded, "CQ K1ABC K");
    EXPECT_EQ(rows.rows()[1].utc, "07:02:03");
    EXPECT_EQ(rows.rows()[1].channel, "RTTY 20 m");
}

TEST(TextRows, OneStationOnTwoTracksIsOneRow) {
    // A decoder on an RTTY pair and one on one of its tones lie about half the 170 Hz shift
    // apart: one station, listed twice.
    TextRows rows;
    // The two tracks lie 95 Hz apart, close to the 85 Hz of half the shift, and carry the same
    // call.
    rows.note(text_line("a", "1", "calls=HJ3IZ snr=18 text=\"CQ HJ3IZ\"", "14.080571"), "RX1");
    rows.note(text_line("a", "7", "calls=HJ3IZ snr=9 text=\"HJ3IZ K\"", "14.080476"), "RX1");
    rows.note(text_line("a", "1", "text=\" PSE\"", "14.080571"), "RX1");
    ASSERT_EQ(rows.rows().size(), 1u);
    // Texts are joined in order of arrival with nothing put between them. The last line has no
    // call, yet still finds the merged row through its track.
    EXPECT_EQ(rows.rows()[0].decoded, "CQ HJ3IZHJ3IZ K PSE");
    // Stations 300 Hz apart, another receiver, and CW signals 95 Hz apart stay apart.
    rows.note(text_line("a", "2", "calls=VE3KRP", "14.080871"), "RX1");
    rows.note(text_line("a", "1", "calls=HJ3IZ", "14.080571"), "RX2");
    rows.note(text_line("b", "3", "calls=K1ABC", "7.030000", "CW"), "RX1");
    rows.note(text_line("b", "4", "calls=W2XYZ", "7.030095", "CW"), "RX1");
    // The merged row and the four just added.
    EXPECT_EQ(rows.rows().size(), 5u);
}

TEST(TextRows, IgnoredLines) {
    TextRows rows;
    // Refused in turn for: no SIG at the start, a word before the mode and no track, no channel,
    // and a kind other than text.
    for (const char* line : {"FT8 something", "SIG HAM RTTY-45 261018_070203 14.083000 MHz: text ch=band20 id=1",
                             "SIG RTTY-45 261018_070203 14.083000 MHz: text track=1 calls=K1ABC",
                             "SIG RTTY-45 261018_070203 14.083000 MHz: lock track=1 ch=band20"})
        EXPECT_FALSE(rows.note(line, "RX")) << line;
    EXPECT_TRUE(rows.rows().empty());
}

TEST(TextRows, CallsignConfidenceAndLimit) {
    TextRows rows;
    // A confidence of 0.54 is too low and 0.55 is enough. The row exists either way, but text()
    // leaves it out until show_all is set.
    rows.note(text_line("c", "1", "calls=K1ABC:0.54 text=\"noise\""), "R");
    EXPECT_FALSE(rows.rows()[0].has_callsign);
    EXPECT_EQ(rows.text(), "");
    rows.show_all = true;
    EXPECT_NE(rows.text(), "");
    rows.note(text_line("c", "1", "calls=K1ABC:0.55 text=\"\""), "R");
    EXPECT_TRUE(rows.rows()[0].has_callsign);
    for (const char* c : {"K2B", "K3C", "K4D", "K5E"}) rows.note(text_line("c", "1", std::string("calls=") + c), "R");
    // Newest first and four at most: K1ABC, the oldest of five, has dropped out.
    EXPECT_EQ(rows.rows()[0].callsigns, "K5E K4D K3C K2B");
}

TEST(TextRows, TextKeepsWholeCharactersAndMarkupStaysText) {
    TextRows rows;
    // 399 letters and the two bytes of "é" make 401, one over the limit, so the cut has to come
    // off the front.
    std::string long_text(399, 'a');
    rows.note(text_line("c", "1", "calls=K1<B> text=\"" + long_text + "\""), "R");
    rows.note(text_line("c", "1", "text=\"é\""), "R");
    const auto& r = rows.rows()[0];
    EXPECT_LE(r.decoded.size(), 400u);
    EXPECT_EQ(r.decoded.substr(r.decoded.size() - 2), "é");
    EXPECT_EQ(r.callsigns, "K1<B>");
}

TEST(TextRows, SpotsAndTooltip) {
    TextRows rows;
    std::string spot = "SIG CW 261018_070203 7.030000 MHz: spot track=3 ch=cw40 call=DL1XYZ country=Germany check=SCP";
    rows.note(spot, "R");
    // The repeated spot must not list the station twice.
    rows.note(spot, "R");
    const auto& r = rows.rows()[0];
    EXPECT_EQ(r.spotted, "DL1XYZ (Germany), a known contest station (MASTER.SCP)");
    EXPECT_NE(TextRows::tooltip(r).find("Spotted: DL1XYZ (Germany)"), std::string::npos);
    // Steps of 500 Hz keep the 301 tracks from merging. With the spot's row that would be 302, so
    // the limit of 300 applies. The reference r is not used past this point, as adding rows may
    // move them.
    for (int i = 0; i < 301; ++i) {
        char mhz[32];
        std::snprintf(mhz, sizeof mhz, "%.6f", 14.0 + 0.0005 * i);
        rows.note(text_line("c", std::to_string(100 + i), "calls=K1ABC", mhz), "R");
    }
    EXPECT_EQ(rows.rows().size(), 300u);
}
