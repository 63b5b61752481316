// Interface scaling: pixel lengths of style sheets rewritten by the factor, and the
// factor's limits.
#include "gtk_shared/ui_scale.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Padding and margin go to whole pixels, so 4px at 1.5 becomes 6px. A 1px border stays at 1px for
// 1.5 and for 0.5 and reaches 2px at 2.0. Font sizes keep one decimal, which is why 13px comes out
// as 13.0px even at factor 1. Lengths in em and percent are left alone.
TEST(ScaleCss, LengthsFollowTheirPropertyRules) {
    struct Case {
        const char* css;
        double factor;
        const char* scaled;
    } cases[] = {
        {"button { padding: 4px 6px; color: red; }", 1.5, "button { padding: 6px 9px; color: red; }"},
        {"a { border: 1px solid; }", 1.5, "a { border: 1px solid; }"},
        {"a { border: 1px solid; }", 0.5, "a { border: 1px solid; }"},
        {"a { border: 1px solid; }", 2.0, "a { border: 2px solid; }"},
        {"a { margin: 2px; }", 1.5, "a { margin: 3px; }"},
        {"a { margin: 0px; }", 2.5, "a { margin: 0px; }"},
        {"a { font-size: 13px; }", 1.5, "a { font-size: 19.5px; }"},
        {"a { font-size: 13px; }", 1.0, "a { font-size: 13.0px; }"},
        {"a { margin: 1.2em; width: 50%; }", 2.0, "a { margin: 1.2em; width: 50%; }"},
        {"a { padding: 5px; }", 1.1, "a { padding: 6px; }"},  // 5.5 rounds away from zero
    };
    for (auto& c : cases) EXPECT_EQ(ui_scale::scale_css(c.css, c.factor), c.scaled) << c.css << " x" << c.factor;
}

// The factor lives on between calls, so the order counts. Values outside the range are drawn to
// 2.5 or 0.5, and NaN falls back to 1.0. From that 1.0 the step to 1.0005 is too small to count as
// a change, so the call returns false and the factor stays.
TEST(ScaleFactor, IsKeptWithinItsRange) {
    EXPECT_TRUE(ui_scale::set_factor(3.0));
    EXPECT_EQ(ui_scale::factor(), 2.5);
    EXPECT_TRUE(ui_scale::set_factor(0.2));
    EXPECT_EQ(ui_scale::factor(), 0.5);
    EXPECT_TRUE(ui_scale::set_factor(NAN));
    EXPECT_EQ(ui_scale::factor(), 1.0);
    EXPECT_FALSE(ui_scale::set_factor(1.0005));
    EXPECT_EQ(ui_scale::factor(), 1.0);
}

}  // namespace
