// Picture captions from the engine's file names and the weather-fax schedule.
#include <gtest/gtest.h>

#include "gui/listening/model/listening_model.hpp"

using namespace listening_model;

// Checks the listening model's text functions with fixed input and no window. Captions are built
// from the fields of a file name: kind, date, time, frequency and an optional suffix, with the
// seconds dropped. A fax frequency found in the schedule adds the station, so 8503 finds the entry
// 8503.9, while 7000 gives only the number. Names that do not fit the pattern come back unchanged.
// The schedule tests then print the same station data for a given minute of the day.
TEST(PictureCaptions, FromFileNames) {
    struct Case {
        const char* name;
        const char* caption;
    } cases[] = {
        {"wefax-20261018-070203-7880.png", "DWD Pinneberg 7880 kHz · 2026-10-18 07:02 UTC"},
        {"wefax-20261018-100203-9110.png", "NMF Boston 9110 kHz · 2026-10-18 10:02 UTC"},
        {"wefax-20261014-024301-6341.png", "NMF Boston 6341 kHz · 2026-10-14 02:43 UTC"},
        {"wefax-20261014-024301-8682.png", "NMC Pt. Reyes 8682 kHz · 2026-10-14 02:43 UTC"},
        {"wefax-20261014-024301-7000.png", "7000 kHz · 2026-10-14 02:43 UTC"},
        {"sstv-20261014-174001-14230-S1.png", "14230 kHz · S1 · 2026-10-14 17:40 UTC"},
        {"wefax-20261013-182530-8503-2.png", "NMG New Orleans 8503 kHz · 2 · 2026-10-13 18:25 UTC"},
        {"wefax-20261013_182530-8503.png", "wefax-20261013_182530-8503.png"},
        {"wefax-20261013-182530-8503.jpg", "wefax-20261013-182530-8503.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(caption_from_name(c.name), c.caption) << c.name;
    EXPECT_EQ(caption_from_name("wefax-20261018-110003-2054.png").rfind("NOJ Kodiak 2054", 0), 0u);
    // Both kinds of slash separate folders, and a path ending in one has an empty file name.
    EXPECT_EQ(file_name("/a/b\\c.png"), "c.png");
    EXPECT_EQ(file_name("/a/b/"), "");
}

TEST(FaxSchedule, BlocksOnTheAirThenNext) {
    // The first argument counts minutes from midnight and the second limits the blocks listed: 750
    // is 12:30, so the block ending at 12:38 comes first.
    EXPECT_EQ(fax_schedule(750, 2),
              "On now until 12:38\n    NMC Pt. Reyes  4346 8682 12786 17151.2\n"
              "On now until 14:55\n    NMG New Orleans  4317.9 8503.9 12789.9 17146.4\n");
    // 1430 is 23:50. Blocks that run past midnight must sort by the time left, with 00:06 after
    // 00:00.
    EXPECT_EQ(fax_schedule(1430, 3),
              "On now until 00:00\n    HLL2 Seoul  3585 5857.5 7433.5 9165\n"
              "On now until 00:06\n    NMC Pt. Reyes  8682 12786 17151.2 22527\n"
              "On now until 00:28\n    NOJ Kodiak  2054 4298 8459 12412.5\n");
    // The station that sends around the clock has no end to sort by and is not among the first
    // six.
    std::string ten = fax_schedule(600, 6);
    EXPECT_EQ(ten.rfind("On now until 10:19\n    NMC Pt. Reyes", 0), 0u);
    EXPECT_NE(ten.find("On now until 11:45\n    DWD Pinneberg"), std::string::npos);
    EXPECT_EQ(ten.find("JMH Tokyo"), std::string::npos);
    EXPECT_EQ(fax_schedule(600, 0), "");
    std::string all = fax_schedule(600, 100);
    // Each block takes two lines, so 90 line ends mean 45 blocks in the whole schedule.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 90);
    EXPECT_NE(all.find("Around the clock\n    JMH Tokyo"), std::string::npos);
    // A block whose end is now has ended: NMC's 10:19 block starts again in 1440 - 204 minutes.
    EXPECT_NE(fax_schedule(619, 100).find("06:55 to 10:19 (in 20 h 36 min)"), std::string::npos);
}
