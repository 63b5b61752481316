// The hidden missile game: the typed word, target parsing, great-circle tracks, impact,
// expiry and the message line.
#include <cmath>

#include <gtest/gtest.h>

#include "gui/map/model/missiles.hpp"

using namespace live_map;

namespace {

const std::pair<double, double> home{35.5, -79.0};
constexpr double t0 = 1773144000;

// Hands the letters over one at a time and returns the answer to the last one alone, so a caller
// sees what the completing letter did. An empty string gives Key::ignored.
Key type(Missiles& m, const char* letters) {
    Key last = Key::ignored;
    for (const char* c = letters; *c; ++c) last = m.typed(static_cast<std::uint32_t>(*c));
    return last;
}

}  // namespace

TEST(Missiles, OnlyTheLetterCompletingTheWordIsUsed) {
    Missiles m;
    // The leading x must not spoil the word: the letters after it still count as its beginning.
    for (char c : std::string("xnuk")) EXPECT_EQ(m.typed(std::uint32_t(c)), Key::ignored) << c;
    EXPECT_EQ(m.typed('e'), Key::ask_targets);
    EXPECT_EQ(m.typed('e'), Key::ignored);  // the word has to be typed again
    EXPECT_EQ(type(m, "NUKE"), Key::ask_targets);
    EXPECT_EQ(m.typed(0xff0d), Key::ignored);  // Return is no letter
    EXPECT_EQ(m.typed('c'), Key::ignored);      // nothing on the map to clear
    EXPECT_EQ(type(m, "nuke"), Key::ask_targets);
}

TEST(Missiles, TwoTargetsFlyGreatCirclesAcrossTheDateLine) {
    Missiles m;
    // Names may be typed in lower case and come back in capitals. JO62 ends at its square's
    // centre: longitude 12 to 14 gives 13, latitude 52 to 53 gives 52.5.
    m.launch(home, "jo62, pm95", t0);
    ASSERT_EQ(m.nukes.size(), 2u);
    EXPECT_EQ(m.message, "2 nukes away.");
    const auto& jo = m.nukes[0];
    EXPECT_EQ(jo.name, "JO62");
    EXPECT_NEAR(jo.track.front().first, 35.5, 1e-9);
    EXPECT_NEAR(jo.track.front().second, -79, 1e-9);
    EXPECT_NEAR(jo.track.back().first, 52.5, 1e-6);
    EXPECT_NEAR(jo.track.back().second, 13, 1e-6);
    EXPECT_GT(jo.distance_km, 6500);
    EXPECT_LT(jo.distance_km, 7500);
    EXPECT_GT(jo.track.size(), 100u);
    // Halfway between the two latitudes would be 44. A great circle bulges towards the pole, so
    // its middle lies north of 50.
    EXPECT_GT(jo.track[jo.track.size() / 2].first, 50);
    // Flight time is in seconds, at 1200 km a second plus two: 7000 km would take about 7.83.
    EXPECT_DOUBLE_EQ(jo.flight, jo.distance_km / 1200 + 2);
    const auto& pm = m.nukes[1];
    EXPECT_EQ(pm.name, "PM95");
    // PM95 is centred on longitude 139, reached westwards as 139 - 360 = -221. The track runs on
    // past -180 instead of jumping to +180, which the step limit below checks.
    EXPECT_NEAR(pm.track.back().second, -221, 0.5);
    for (std::size_t i = 1; i < pm.track.size(); ++i)
        EXPECT_LT(std::fabs(pm.track[i].second - pm.track[i - 1].second), 10) << i;
}

TEST(Missiles, MessagesForOneTargetBadSquaresAndNoHome) {
    struct Case {
        std::optional<std::pair<double, double>> from;
        const char* targets;
        std::size_t launched;
        std::string message;
    };
    // One bad name stops the whole list, so FN42 is not launched beside XX. A list of nothing but
    // separators launches nothing, and a space inside a name is dropped.
    const Case cases[] = {
        {home, "FN42, XX", 0, "XX is not a grid square."},
        {home, " , \t", 0, ""},
        {std::nullopt, "JO62", 0, "Enter your grid square on the Settings tab first."},
        {home, "fn 42,", 1, "Nuke away: FN42, "},
    };
    for (const auto& c : cases) {
        Missiles m;
        m.launch(c.from, c.targets, t0);
        EXPECT_EQ(m.nukes.size(), c.launched) << c.targets;
        // Only the beginning is compared, since the distance follows the name.
        EXPECT_EQ(m.message.substr(0, c.message.size()), c.message) << c.targets;
    }
    Missiles one;
    one.launch(home, "JO62", t0);
    const auto km = std::llround(one.nukes[0].distance_km);
    // The thousands comma is placed by cutting off the last three digits, which needs at least
    // four of them: 7000 becomes 7,000.
    ASSERT_GT(km, 1000);
    std::string digits = std::to_string(km);
    EXPECT_EQ(one.message, "Nuke away: JO62, " + digits.substr(0, digits.size() - 3) + "," + digits.substr(digits.size() - 3) + " km.");
    // A target on the home square: nine copies of one point, two seconds' flight.
    Missiles same;
    same.launch(std::pair{52.5, 13.0}, "JO62", t0);
    ASSERT_EQ(same.nukes.size(), 1u);
    EXPECT_EQ(same.nukes[0].track.size(), 9u);
    EXPECT_DOUBLE_EQ(same.nukes[0].flight, 2);
}

TEST(Missiles, ImpactMessageExpiryAndClearing) {
    Missiles m;
    m.launch(home, "JO62", t0);
    const double arrival = t0 + m.nukes[0].flight;
    m.animate(arrival - 0.1);
    // Zero stands for a missile still in flight; on arrival the field takes the time given to
    // animate.
    EXPECT_EQ(m.nukes[0].impact, 0);
    m.animate(arrival);
    EXPECT_EQ(m.nukes[0].impact, arrival);
    EXPECT_EQ(m.message, "JO62 has been nuked!");
    EXPECT_EQ(m.message_until, arrival + 5);
    m.animate(arrival + 5.1);
    EXPECT_EQ(m.message, "");
    EXPECT_TRUE(m.running(arrival + 5.1));  // the mark stays
    // The mark is kept up to and including 600 seconds after impact, and the first animate call
    // beyond that removes it.
    m.animate(arrival + 600);
    EXPECT_EQ(m.nukes.size(), 1u);
    m.animate(arrival + 600.1);
    EXPECT_TRUE(m.nukes.empty());
    EXPECT_FALSE(m.running(arrival + 600.1));

    Missiles c;
    c.launch(home, "JO62", t0);
    // With a missile on the map the same letter is taken, and it wipes the message and its end
    // time too.
    EXPECT_EQ(c.typed('c'), Key::used);
    EXPECT_TRUE(c.nukes.empty());
    EXPECT_EQ(c.message, "");
    EXPECT_EQ(c.message_until, 0);
}
