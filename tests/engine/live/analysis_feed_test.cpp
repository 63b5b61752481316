// The analysis side of the hub: block times, the track text kept for status replies, and
// the RTTY ranges the band scanners leave to the analysis channels.
#include <gtest/gtest.h>

#include <chrono>

#include "engine/live/analysis_feed.hpp"
#include "engine/receive/receive_engine.hpp"

using live::frame_start_time;
using live::TrackText;

TEST(AnalysisFeed, BlockTimesFollowTheReplayOriginOrTheWallClock) {
    SpectrumFrame frame{4096, 4, 64000 + 1024, 64000, 7.1e6, nullptr, 0};
    double origin = 0;
    EXPECT_DOUBLE_EQ(frame_start_time(frame, 4096, 64000, 1735732800, false, origin), 1735732800 + 1.0);
    EXPECT_EQ(origin, 0) << "a replay keeps no live origin";

    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    double t = frame_start_time(frame, 4096, 64000, 0, false, origin);
    const double hop = 2048.0 / 64000;
    EXPECT_NEAR(t, now - 1.5 * hop, 0.2);
    // A later estimate moves the origin by at most 0.01 % of a hop; an earlier one at once;
    // one more than half a second off, or a reset, jumps.
    const double first = origin;
    origin = first - 0.1;
    frame_start_time(frame, 4096, 64000, 0, false, origin);
    EXPECT_NEAR(origin, first - 0.1 + 1e-4 * hop, 1e-9);
    origin = first + 0.1;
    frame_start_time(frame, 4096, 64000, 0, false, origin);
    EXPECT_NEAR(origin, first, 0.05);
    origin = first - 2;
    frame_start_time(frame, 4096, 64000, 0, false, origin);
    EXPECT_NEAR(origin, first, 0.05);
}

TEST(AnalysisFeed, TrackTextKeepsTheLastEightyBytesOnACharacterBoundary) {
    TrackText text;
    sig::ChannelInfo info;
    info.channel = "c1";
    sig::SignalEvent event;
    event.kind = sig::EventKind::text;
    event.track = 7;
    event.text = std::string(100, 'a');
    text.emit(info, event);
    EXPECT_EQ(text.text("c1", 7), std::string(80, 'a'));
    // "é" is two bytes; a cut inside it drops its second byte too.
    event.text = std::string(78, 'b') + "\xC3\xA9";
    text.emit(info, event);
    EXPECT_EQ(text.text("c1", 7), std::string(78, 'b') + "\xC3\xA9");
    event.text = std::string("x");
    text.emit(info, event);
    EXPECT_EQ(text.text("c1", 7), std::string(77, 'b') + "\xC3\xA9x");
    event.track = 8;
    event.text = "\xC3\xA9" + std::string(79, 'c');
    text.emit(info, event);
    EXPECT_EQ(text.text("c1", 8), std::string(79, 'c'));
    event.track = 7;
    event.kind = sig::EventKind::lost;
    text.emit(info, event);
    EXPECT_EQ(text.text("c1", 7), "");
}
