/*
 * Checks the built-in table of signal windows and the options that choose among them. The texts of
 * --known-modes, --known-band-modes and --fax-channels are parsed into lists of modes to switch
 * off and into a KnownSelection. known_channels_in then takes a capture's centre and rate with one
 * of these and returns the windows to run, each with the modes it must skip. The lists hold what
 * is off, not what is on, so an empty list means that everything runs.
 */
#include "engine/core/known_channels.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.hpp"

using sig::SignalMode;

using testing_support::error_of;

namespace {

// Reduces channels to their names in the order returned, so one comparison checks both the choice
// and the order, and a failure prints readable names.
std::vector<std::string> ids(const std::vector<AnalysisChannel>& channels) {
    std::vector<std::string> out;
    for (const auto& c : channels) out.push_back(c.id);
    return out;
}

}  // namespace

TEST(KnownWindows, TablesAndLookups) {
    const auto& rows = sig::known_channels();
    ASSERT_EQ(92u, rows.size());
    EXPECT_STREQ("psk20", rows.front().id);
    EXPECT_STREQ("dwd30", rows.back().id);
    // Collects the names to prove them distinct: a repeated one would leave the set smaller than
    // the 92 rows. The loop also builds a channel from each row, so a bad entry in the table fails
    // here rather than at run time.
    std::set<std::string> unique;
    for (const auto& row : rows) {
        unique.insert(row.id);
        EXPECT_NO_THROW(sig::analysis_channel(row)) << row.id;
    }
    EXPECT_EQ(92u, unique.size());
    ASSERT_EQ(10u, sig::amateur_bands().size());
    EXPECT_STREQ("band160", sig::amateur_bands().front().id);
    EXPECT_STREQ("band6", sig::amateur_bands().back().id);
    // Lookup is case-sensitive and gives a null pointer for an unknown name, so callers must test
    // the result before using it.
    EXPECT_EQ(nullptr, sig::known_channel("PSK20"));
    EXPECT_TRUE(sig::builtin_window("band20"));
    EXPECT_TRUE(sig::builtin_window("psk20"));
    EXPECT_FALSE(sig::builtin_window("sig20m"));
    EXPECT_FALSE(sig::builtin_window(""));
    ASSERT_NE(nullptr, sig::amateur_band("band10"));
    // The scan stops well inside the band: 29700000 still belongs to band 10 in the frequency test
    // below.
    EXPECT_EQ(28300000, sig::amateur_band("band10")->scan_hi);
}

TEST(KnownWindows, ChannelsOfRows) {
    auto sstv40 = sig::analysis_channel(*sig::known_channel("sstv40"));
    // This window uses the lower sideband, and its passband is 3000 Hz wide, from 7168000 to
    // 7171000.
    EXPECT_FALSE(sstv40.usb);
    EXPECT_EQ(std::make_pair(7168000.0, 7171000.0), analysis_passband(sstv40));
    EXPECT_EQ(std::vector<SignalMode>{SignalMode::SSTV}, sstv40.selection.modes);
    EXPECT_FALSE(sstv40.selection.report);
    auto psk20 = sig::analysis_channel(*sig::known_channel("psk20"));
    EXPECT_TRUE(psk20.selection.auto_modes);
    EXPECT_EQ(4200, psk20.bandwidth);
    ASSERT_EQ(2u, psk20.selection.olivia.size());
    EXPECT_EQ(std::make_pair(std::string("8/250"), 3000.0), psk20.selection.olivia[0]);
    EXPECT_EQ(3500.0, psk20.selection.olivia[1].second);

    EXPECT_TRUE(sig::known_fax_window(sig::analysis_channel(*sig::known_channel("faxnmf4"))));
    EXPECT_FALSE(sig::known_fax_window(psk20));
    auto vorq = sig::analysis_channel(*sig::known_channel("vorq20"));
    // vorq20 reports even when the flag is false, while psk20 reports only when it is true.
    EXPECT_TRUE(sig::known_window_reports(vorq, false));
    EXPECT_FALSE(sig::known_window_reports(psk20, false));
    EXPECT_TRUE(sig::known_window_reports(psk20, true));
}

TEST(KnownWindows, BandOfFrequency) {
    // Band edges belong to the band: 1800000, 7300000 and 29700000 are all inside, and 54000001,
    // one hertz past the edge, is not. A frequency outside every band gives an empty string, not
    // an error.
    struct Case {
        double hz;
        const char* band;
    } cases[] = {{1800000, "160"}, {7300000, "40"}, {5300000, "60"}, {5450000, "60"}, {10099300, ""},
                 {144000000, "2"}, {435000000, "70cm"}, {29700000, "10"}, {54000001, ""}};
    for (const auto& c : cases) EXPECT_EQ(c.band, sig::known_band_of(c.hz)) << c.hz;
}

TEST(KnownWindows, ModesOff) {
    using V = std::vector<SignalMode>;
    // The result lists what to switch off, hence empty for "all" and all ten modes for "none".
    EXPECT_EQ(V{}, sig::known_modes_off("all"));
    EXPECT_EQ(V{}, sig::known_modes_off("ALL"));
    V all = {SignalMode::CW,     SignalMode::PSK31, SignalMode::QPSK31, SignalMode::PSK63, SignalMode::RTTY,
             SignalMode::OLIVIA, SignalMode::VORQ,  SignalMode::SSTV,   SignalMode::WEFAX, SignalMode::MSK144};
    EXPECT_EQ(all, sig::known_modes_off("none"));
    // Eight words cover ten modes, because psk31 stands for PSK31, QPSK31 and PSK63 together.
    // Choosing cw and rtty therefore leaves eight modes off. Blanks and repeated words change
    // nothing.
    V rest = {SignalMode::PSK31, SignalMode::QPSK31, SignalMode::PSK63,  SignalMode::OLIVIA,
              SignalMode::VORQ,  SignalMode::SSTV,   SignalMode::WEFAX, SignalMode::MSK144};
    EXPECT_EQ(rest, sig::known_modes_off("cw,rtty"));
    EXPECT_EQ(rest, sig::known_modes_off("cw, rtty"));
    EXPECT_EQ(rest, sig::known_modes_off("cw,rtty,cw"));
    const std::string message =
        "--known-modes takes all, none or a comma list of cw, psk31, rtty, olivia, vorq, sstv, wefax, msk144";
    // psk63 is refused because it goes with psk31 and has no word of its own. An empty item is an
    // error wherever it stands, and so is empty text; "none" is the way to ask for nothing.
    for (const char* bad : {"psk63", "", "cw,,rtty", "cw,", ",cw"})
        EXPECT_EQ(message, error_of([&] { sig::known_modes_off(bad); })) << bad;
}

TEST(KnownWindows, BandModes) {
    sig::KnownSelection s;
    sig::known_band_modes(s, "40:cw+rtty,20:cw+psk31+olivia,80:");
    EXPECT_TRUE(s.band_modes_set);
    ASSERT_EQ(3u, s.band_modes.size());
    // Each band stores the same kind of switched-off list as --known-modes gives for its words.
    EXPECT_EQ(sig::known_modes_off("cw,rtty"), s.band_modes["40"]);
    // cw, psk31 and olivia switch on 1 + 3 + 1 modes, which leaves five of the ten off.
    EXPECT_EQ((std::vector<SignalMode>{SignalMode::RTTY, SignalMode::VORQ, SignalMode::SSTV, SignalMode::WEFAX,
                                       SignalMode::MSK144}),
              s.band_modes["20"]);
    // A band followed by a bare colon is valid and switches off all ten modes there.
    EXPECT_EQ(10u, s.band_modes["80"].size());
    EXPECT_TRUE(sig::known_rtty_on(s, "40"));
    EXPECT_FALSE(sig::known_rtty_on(s, "20"));
    // Band 15 was not listed. Once per-band lists are set, a band without an entry counts as off.
    EXPECT_FALSE(sig::known_rtty_on(s, "15"));

    sig::known_band_modes(s, "40m:cw");
    EXPECT_EQ(1u, s.band_modes.count("40"));
    // Names are stored without the m and in one case, so 40m and 40M both lead to the key "40".
    // 70cm keeps its full name.
    sig::known_band_modes(s, "40M:all");
    EXPECT_TRUE(s.band_modes["40"].empty());
    sig::known_band_modes(s, "2m:cw,70cm:cw");
    EXPECT_EQ(1u, s.band_modes.count("2"));
    EXPECT_EQ(1u, s.band_modes.count("70cm"));

    // The first row shows that duplicates are found after names are normalised, since 40 and 40m
    // are one band. Bands are given by wavelength, so 7 is unknown. A wrong mode word gets the
    // --known-modes message, as both options take the same words.
    struct Case {
        const char* text;
        std::string message;
    } cases[] = {
        {"40:cw,40m:rtty", "--known-band-modes lists a band twice: 40"},
        {"7:cw", "--known-band-modes: unknown band in 7:cw"},
        {":cw", "--known-band-modes: unknown band in :cw"},
        {"40", "--known-band-modes entries are BAND:MODE+MODE (a band with no mode is BAND:): 40"},
        {"40:foo",
         "--known-modes takes all, none or a comma list of cw, psk31, rtty, olivia, vorq, sstv, wefax, msk144"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, error_of([&] { sig::known_band_modes(s, c.text); })) << c.text;

    sig::KnownSelection empty;
    // Blank text still sets band_modes_set. That keeps "no band chosen" apart from "option not
    // given", and with no band listed RTTY is off everywhere.
    sig::known_band_modes(empty, " ");
    EXPECT_TRUE(empty.band_modes_set);
    EXPECT_TRUE(empty.band_modes.empty());
    EXPECT_FALSE(sig::known_rtty_on(empty, "20"));
}

TEST(KnownWindows, FaxChannels) {
    sig::KnownSelection s;
    // The order given is kept, blanks are trimmed and the repeated name is dropped.
    sig::fax_channels(s, "faxnmf4, faxnmg8,faxnmf4");
    EXPECT_TRUE(s.fax_set);
    EXPECT_EQ((std::vector<std::string>{"faxnmf4", "faxnmg8"}), s.fax_windows);
    // A new call replaces the earlier list. fax_set stays true, so an empty list here means that
    // no fax window is wanted, not that the option was absent.
    sig::fax_channels(s, "none");
    EXPECT_TRUE(s.fax_windows.empty());
    EXPECT_TRUE(s.fax_set);
    // psk20 is a real window but not a fax one, so being in the table is not enough.
    EXPECT_EQ("--fax-channels: not a weather fax window: psk20", error_of([&] { sig::fax_channels(s, "psk20"); }));
    EXPECT_EQ("--fax-channels: not a weather fax window: FAXNMF4", error_of([&] { sig::fax_channels(s, "FAXNMF4"); }));
}

TEST(KnownWindows, WindowsOfACapture) {
    // The capture reaches from 13100000 to 15100000, which takes in the 20m windows and fax
    // windows at 13 MHz.
    const double centre = 14100000, rate = 2000000;
    sig::KnownSelection all;
    EXPECT_EQ((std::vector<std::string>{"psk20", "vorq20", "faxdwd13", "faxvmc13", "faxjmh13", "faxhll13", "sstv20",
                                        "cw20", "olw20"}),
              ids(sig::known_channels_in(centre, rate, 128, all)));
    // The third argument limits how many windows are returned, and the first ones of the full
    // result are kept.
    EXPECT_EQ((std::vector<std::string>{"psk20", "vorq20"}), ids(sig::known_channels_in(centre, rate, 2, all)));

    // Windows left with no mode to decode disappear, here the VORQ, fax and SSTV ones. The ASSERT
    // below guards the indexing that follows.
    auto cw_rtty = sig::known_channels_in(centre, rate, 128, sig::known_modes_off("cw,rtty"));
    ASSERT_EQ((std::vector<std::string>{"psk20", "cw20", "olw20"}), ids(cw_rtty));
    std::vector<SignalMode> four = {SignalMode::PSK31, SignalMode::QPSK31, SignalMode::PSK63, SignalMode::OLIVIA};
    // skip names only modes this window would otherwise look for, so SSTV and WEFAX are missing
    // although they are off too. The Olivia entries are cleared along with their mode.
    EXPECT_EQ(four, cw_rtty[0].selection.skip);
    EXPECT_TRUE(cw_rtty[0].selection.olivia.empty());
    EXPECT_EQ(four, cw_rtty[1].selection.skip);
    // RTTY is skipped in this window although the user asked for it. The user's choice adds to a
    // window's skip list and does not shorten it.
    std::vector<SignalMode> olw = {SignalMode::RTTY, SignalMode::PSK31, SignalMode::QPSK31, SignalMode::PSK63,
                                   SignalMode::OLIVIA};
    EXPECT_EQ(olw, cw_rtty[2].selection.skip);

    EXPECT_TRUE(sig::known_channels_in(centre, rate, 128, sig::known_modes_off("none")).empty());

    sig::KnownSelection picked;
    sig::known_band_modes(picked, "20:cw+rtty");
    // The fax list decides on its own: faxjmh13 runs although wefax is not among the modes given
    // for band 20, and the other fax windows are left out.
    sig::fax_channels(picked, "faxjmh13");
    EXPECT_EQ((std::vector<std::string>{"psk20", "faxjmh13", "cw20", "olw20"}),
              ids(sig::known_channels_in(centre, rate, 128, picked)));

    // With per-band lists, windows outside every band (dwd30) never run.
    sig::KnownSelection bands;
    sig::known_band_modes(bands, "30:all");
    auto thirty = ids(sig::known_channels_in(10100000, 2000000, 128, bands));
    // Copies from the place where dwd30 was found to the end. When it is absent, find returns the
    // end and the copy is empty, which is what the test expects.
    EXPECT_EQ(std::vector<std::string>{}, std::vector<std::string>(std::find(thirty.begin(), thirty.end(), "dwd30"),
                                                                    thirty.end()));
    EXPECT_NE(thirty.end(), std::find(thirty.begin(), thirty.end(), "dig30"));
    // The same capture without per-band lists does contain dwd30, so its absence above comes from
    // the selection and not from the frequency range.
    auto plain = ids(sig::known_channels_in(10100000, 2000000, 128, sig::KnownSelection{}));
    EXPECT_NE(plain.end(), std::find(plain.begin(), plain.end(), "dwd30"));
}
