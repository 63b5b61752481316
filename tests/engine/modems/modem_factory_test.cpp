/*
 * Checks how a signal mode, a detected track and the user's mode selection turn into a
 * demodulator. make_modem returns null for a mode it has no demodulator for, but throws when the
 * mode is known and its variant is not. modem_variant decides which variant text applies. The last
 * test pins two small record rules that other code builds on: the level fallback and continuity
 * breaks.
 */
#include <gtest/gtest.h>

#include "engine/analysis/modem_factory.hpp"
#include "engine/imaging/sstv.hpp"
#include "engine/imaging/wefax.hpp"
#include "support/test_support.hpp"

using sig::SignalMode;
using testing_support::error_of;

TEST(ModemFactory, ModesWithoutADemodulatorGiveNothing) {
    sig::SignalTrack track;
    // The casts push bare integers into the enum, so the factory has to answer null for them
    // instead of assuming a named mode.
    for (auto mode : {SignalMode::QPSK31, SignalMode::UNKNOWN, static_cast<SignalMode>(11), static_cast<SignalMode>(-1)})
        EXPECT_EQ(sig::make_modem(mode, track, {}, {}), nullptr);
}

TEST(ModemFactory, TextModesGetTheirDemodulator) {
    sig::SignalTrack track;
    // One track serves all the modes in the loop, so this must be a valid Olivia variant or the
    // OLIVIA pass would throw.
    track.variant = "8/250";
    track.audio_hz = 1500;
    for (auto mode : {SignalMode::PSK31, SignalMode::PSK63, SignalMode::RTTY, SignalMode::OLIVIA, SignalMode::CW,
                      SignalMode::VORQ, SignalMode::MSK144}) {
        auto modem = sig::make_modem(mode, track, {}, {});
        ASSERT_NE(modem, nullptr) << sig::mode_name(mode);
        EXPECT_EQ(modem->mode(), mode);
    }
    track.variant = "32/500";
    EXPECT_EQ(error_of([&] { sig::make_modem(SignalMode::OLIVIA, track, {}, {}); }),
              "Unsupported Olivia variant '32/500' (want tones/bandwidth such as 32/1000)");
}

TEST(ModemFactory, PictureModesGetTheirReceivers) {
    sig::SignalTrack track;
    track.variant = "60/288";
    sig::ModeSelection selection;
    selection.wefax = "90/576";
    auto fax = sig::make_modem(SignalMode::WEFAX, track, selection, {});
    // The pointer cast gives null for a missing modem and for a wrong type alike. It must come
    // before the reference cast below, which would throw on a mismatch.
    ASSERT_NE(dynamic_cast<sig::WefaxModem*>(fax.get()), nullptr);
    EXPECT_EQ(fax->mode(), SignalMode::WEFAX);
    EXPECT_EQ(dynamic_cast<sig::WefaxModem&>(*fax).status().lpm, 90);   // the selection's variant wins
    auto sstv = sig::make_modem(SignalMode::SSTV, track, selection, {});
    ASSERT_NE(dynamic_cast<sig::SstvModem*>(sstv.get()), nullptr);
    EXPECT_EQ(sstv->mode(), SignalMode::SSTV);
}

// RTTY ignores the track and turns empty text into "auto"; WEFAX falls back to the track, then to
// "auto"; other modes take the track's text even when empty.
TEST(ModemFactory, VariantText) {
    struct Case {
        SignalMode mode;
        const char* rtty;
        const char* wefax;
        const char* track;
        const char* want;
    };
    const Case cases[] = {
        {SignalMode::RTTY, "auto", "auto", "45.45/170", "auto"},
        {SignalMode::RTTY, "", "auto", "45.45/170", "auto"},
        {SignalMode::RTTY, "75/850", "auto", "45.45/170", "75/850"},
        {SignalMode::RTTY, "AUTO", "auto", "", "AUTO"},
        {SignalMode::WEFAX, "auto", "auto", "60/288", "60/288"},
        {SignalMode::WEFAX, "auto", "", "", "auto"},
        {SignalMode::WEFAX, "auto", "240/576", "60/288", "240/576"},
        {SignalMode::OLIVIA, "75/850", "240/576", "16/500", "16/500"},
        {SignalMode::CW, "75/850", "240/576", "", ""},
    };
    for (const auto& c : cases) {
        sig::ModeSelection selection;
        selection.rtty = c.rtty;
        selection.wefax = c.wefax;
        sig::SignalTrack track;
        track.variant = c.track;
        EXPECT_EQ(sig::modem_variant(c.mode, track, selection), c.want) << sig::mode_name(c.mode) << " " << c.rtty;
    }
}

TEST(ModemRecords, TrackLevelAndBlockBreaks) {
    sig::SignalTrack track;
    track.snr_db = 12;
    // A snr2_db of -900 or less counts as unset and yields snr_db, here 12.
    for (auto [snr2, want] : {std::pair{-999.0, 12.0}, {-900.5, 12.0}, {-900.0, 12.0}, {-899.0, -899.0}, {3.5, 3.5}}) {
        track.snr2_db = snr2;
        EXPECT_EQ(track.level(), want) << snr2;
    }
    EXPECT_EQ(sig::SignalTrack{}.snr2_db, -999);
    sig::AudioBlock block;
    EXPECT_FALSE(block.breaks_continuity());
    block.gap = true;
    EXPECT_TRUE(block.breaks_continuity());
    // Gap is cleared first so that reset is proved to break continuity alone.
    block.gap = false;
    block.reset = true;
    EXPECT_TRUE(block.breaks_continuity());
}
