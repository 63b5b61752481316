// The channel cards' model: which channels a Live page shows and on which receiver's card,
// the counters of a channel with their row texts, and the column layout.
#include <gtest/gtest.h>

#include "gui/telemetry/model/cards.hpp"

using namespace telemetry;

namespace {

// Tests the channel cards from the plan to the text on screen. The first test filters channels
// into families, groups them onto receiver cards and derives the signature that tells when cards
// changed; the second feeds counted lines through add, expire and row_texts in that order; the
// third checks the column arithmetic. This helper builds one planned receiver, and with settings
// false it leaves the values empty, as for a receiver whose settings are not known.
launcher::ReceiverLaunch launch(const std::string& serial, std::vector<DecoderChannel> channels, bool settings = true) {
    launcher::ReceiverLaunch l;
    l.serial = serial;
    l.model = "RSPdx";
    if (settings) l.values = {{"backend", "sdrplay"}};
    l.options.decoder_channels = std::move(channels);
    return l;
}

const ChannelKey ft8{"FT8", "14.074000"}, ft4{"FT4", "14.080000"}, js8{"JS8", "14.078000"},
    wspr{"WSPR", "14.095600"};

}  // namespace

TEST(ChannelCards, PagesShowTheirFamilyOnTheirReceiversCards) {
    const std::vector<launcher::ReceiverLaunch> plan = {
        launch("A", {{14074000, DigitalMode::FT8}, {14080000, DigitalMode::FT4}}),
        launch("B", {{14078000, DigitalMode::JS8}, {14074000, DigitalMode::FT8}}),
        launch("C", {{14078000, DigitalMode::JS8}})};
    // FT8 is listed twice on purpose: the family list must keep the first and drop the repeat.
    const std::vector<ChannelKey> all = {ft8, ft4, js8, wspr, ft8, {"Q65", "50.275000"}};
    EXPECT_EQ(family_channels(all, 0), (std::vector<ChannelKey>{ft8, ft4, {"Q65", "50.275000"}}));
    EXPECT_EQ(family_channels(all, 1), std::vector<ChannelKey>{js8});
    EXPECT_EQ(family_channels(all, 2), std::vector<ChannelKey>{wspr});

    std::map<ChannelKey, std::string> sources;
    auto ft8_page = card_groups(family_channels(all, 0), plan, 0, sources);
    // FT8 on two receivers shows on both; the JS8-only receiver has an empty card; the
    // channel nobody plans lands on the unattributed card.
    EXPECT_EQ(ft8_page["RSPdx · A"], (std::vector<ChannelKey>{ft8, ft4}));
    EXPECT_EQ(ft8_page["RSPdx · B"], std::vector<ChannelKey>{ft8});
    EXPECT_TRUE(ft8_page["RSPdx · C"].empty());
    EXPECT_EQ(ft8_page[""], (std::vector<ChannelKey>{{"Q65", "50.275000"}}));
    EXPECT_EQ(ft8_page.size(), 4u);
    auto js8_page = card_groups(family_channels(all, 1), plan, 1, sources);
    // The size is read before the lookup below, because operator[] on a map adds a missing card.
    EXPECT_EQ(js8_page.size(), 2u);  // A has no JS8 channel
    EXPECT_EQ(js8_page["RSPdx · C"], std::vector<ChannelKey>{js8});

    // An unplanned channel that a service receiver brought goes to that receiver's card.
    const std::vector<launcher::ReceiverLaunch> service = {launch("S", {}, false)};
    // True for a listed receiver without settings, or for no name at all while such a receiver
    // exists. A receiver not in the list, or one with settings, gives false.
    EXPECT_TRUE(unknown_activity_source(service, "RSPdx · S"));
    EXPECT_TRUE(unknown_activity_source(service, ""));
    EXPECT_FALSE(unknown_activity_source(service, "RSPdx · A"));
    EXPECT_FALSE(unknown_activity_source(plan, "RSPdx · A"));
    std::map<ChannelKey, std::string> seen{{wspr, "RSPdx · S"}};
    EXPECT_EQ(card_groups({wspr}, service, 2, seen)["RSPdx · S"], std::vector<ChannelKey>{wspr});

    // The signature follows what the cards show and each launch's capture.
    auto before = card_signature(ft8_page, plan);
    EXPECT_EQ(before["RSPdx · A"], "FT8:14.074000|FT4:14.080000|");
    auto moved = plan;
    // The channels stay the same and only the capture frequency moves, yet the signature must
    // change.
    moved[0].options.frequency = 14100000;
    EXPECT_NE(card_signature(ft8_page, moved), before);
}

TEST(ChannelCards, RowTextsFromTheCountedLines) {
    const double now = 1773144000;
    // The lines below hold pointers to these strings, so they must outlive the table. K1ABC counts
    // once and the text that is no callsign is skipped, which leaves 2 unique.
    const std::string two = "K1ABC,w9xyz", again = "K1ABC,not a call";
    struct Line {
        std::uint64_t spots;
        double start;
        const std::string* calls;
    };
    // The average is spots per line within five minutes: 2 and 1 over two lines give 1.50. A line
    // exactly 300 seconds old, one in the future and one stamped -1 count in the totals but not in
    // the average. One line without a list turns the unique count into a lower bound.
    struct Case {
        const char* what;
        std::vector<Line> lines;
        RowTexts texts;
    } cases[] = {
        {"nothing counted", {}, {"0", "0", "\u2014", "\u2014"}},
        {"lists only, a callsign twice", {{2, now - 30, &two}, {1, now - 15, &again}}, {"3", "2", "2", "1.50"}},
        {"lists and a line without", {{2, now - 30, &two}, {4, now - 15, nullptr}}, {"6", "2", "\u22652", "3.00"}},
        {"decodes without spots", {{0, now - 30, nullptr}}, {"0", "1", "\u2014", "0.00"}},
        {"only older than five minutes", {{5, now - 300, nullptr}}, {"5", "1", "\u2014", "\u2014"}},
        {"a period not yet begun", {{5, now + 15, nullptr}}, {"5", "1", "\u2014", "\u2014"}},
        {"a stamp that did not decode", {{7, -1, nullptr}}, {"7", "1", "\u2014", "\u2014"}},
    };
    for (const auto& c : cases) {
        Counts counts;
        for (const auto& l : c.lines) counts.add(l.spots, l.start, l.calls);
        counts.expire(now);
        const auto t = row_texts(counts, now);
        EXPECT_EQ(t.spots, c.texts.spots) << c.what;
        EXPECT_EQ(t.decodes, c.texts.decodes) << c.what;
        EXPECT_EQ(t.unique, c.texts.unique) << c.what;
        EXPECT_EQ(t.average, c.texts.average) << c.what;
    }
    EXPECT_EQ(card_summary(12, 3), "12 spots · 3 decodes");
}

TEST(ChannelCards, ColumnsShareTheWidth) {
    struct Case {
        int width, card, columns, card_width;
    } cases[] = {{1000, 364, 2, 494}, {200, 364, 1, 364}, {3000, 364, 4, 741}, {1500, 500, 2, 744}};
    // The widths fit a gap of 12 between columns: (1000 - 12) / 2 = 494 and (3000 - 36) / 4 = 741.
    // Three cards of 500 would need 1524, so 1500 gets two. At 3000 more than four would fit, but
    // four is the result, and a page narrower than a card still gets one at full width.
    for (const auto& c : cases) {
        const auto l = card_layout(c.width, c.card);
        EXPECT_EQ(l.columns, c.columns) << c.width;
        EXPECT_EQ(l.width, c.card_width) << c.width;
    }
}
