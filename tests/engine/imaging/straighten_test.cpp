/*
 * Shifts part of a generated chart sideways and checks that sig::wefax_straighten moves it back
 * and returns one entry per repaired step. Pictures are one byte per pixel in row order, so
 * inserting or erasing bytes at a line start displaces everything after it. The function edits its
 * argument in place, so the repair tests compare the result with the undisturbed chart, while the
 * tests for pictures to be left alone demand both an empty result and unchanged pixels.
 */
#include <gtest/gtest.h>

#include "engine/imaging/imaging_test_util.hpp"
#include "engine/imaging/wefax_straighten.hpp"

namespace {

constexpr int W = 1810;

std::vector<unsigned char> chart(int lines) { return to_bytes(dsp_kit::fax_test_picture(lines, W, 3)); }

// The scan from `line` on displaced by `shift` pixels (> 0 to the right), as a timing jump does.
std::vector<unsigned char> displaced(std::vector<unsigned char> image, int line, int shift, int lines) {
    const auto at = image.begin() + std::ptrdiff_t(line) * W;
    if (shift > 0)
        image.insert(at, std::size_t(shift), 255);
    else
        image.erase(at, at - shift);
    // Inserting leaves the buffer `shift` bytes too long and erasing leaves it too short; this
    // cuts the overflow or pads with white, so the size stays W * lines.
    image.resize(std::size_t(W) * lines, 255);
    return image;
}

}  // namespace

TEST(WefaxStraighten, StepToTheRightIsRemovedAtItsLine) {
    const int lines = 600;
    const auto original = chart(lines);
    auto image = displaced(original, 400, 100, lines);
    const auto steps = sig::wefax_straighten(image, W, lines);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].line, 400);
    EXPECT_EQ(steps[0].shift, 100);
    EXPECT_GT(steps[0].gain, 0.2);
    ASSERT_EQ(image.size(), original.size());
    // displaced() pushed the last 100 pixels past the end and cut them off, so the repair has only
    // white to put there.
    const std::size_t tail = image.size() - 100;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + std::ptrdiff_t(tail), original.begin()));
    EXPECT_TRUE(std::all_of(image.begin() + std::ptrdiff_t(tail), image.end(), [](unsigned char v) { return v == 255; }));
}

TEST(WefaxStraighten, StepToTheLeftGetsWhiteInserted) {
    const int lines = 600;
    const auto original = chart(lines);
    auto image = displaced(original, 300, -30, lines);
    const auto steps = sig::wefax_straighten(image, W, lines);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].line, 300);
    EXPECT_EQ(steps[0].shift, -30);
    // above the step untouched, 30 white pixels at it, then the original scan again
    const std::size_t at = std::size_t(300) * W;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + std::ptrdiff_t(at), original.begin()));
    EXPECT_TRUE(std::all_of(image.begin() + std::ptrdiff_t(at), image.begin() + std::ptrdiff_t(at + 30),
                            [](unsigned char v) { return v == 255; }));
    EXPECT_TRUE(std::equal(image.begin() + std::ptrdiff_t(at + 30), image.end(),
                           original.begin() + std::ptrdiff_t(at + 30)));
}

TEST(WefaxStraighten, UnconfirmedOrSmallShiftsAreLeftAlone) {
    const int lines = 600;
    const auto original = chart(lines);
    struct Case {
        const char* what;
        std::vector<unsigned char> image;
    };
    std::vector<Case> cases;
    cases.push_back({"14 px", displaced(original, 400, 14, lines)});
    // displaced from line 400, but the chart ends (white) at line 424: the boundary three
    // blocks on does not confirm it
    {
        auto image = displaced(original, 400, 60, lines);
        std::fill(image.begin() + 424 * W, image.end(), 255);
        cases.push_back({"not confirmed", image});
    }
    cases.push_back({"near the end", displaced(original, 570, 80, lines)});
    for (auto& c : cases) {
        // Straighten a copy, so that c.image remains the reference for the comparison below.
        auto image = c.image;
        EXPECT_TRUE(sig::wefax_straighten(image, W, lines).empty()) << c.what;
        EXPECT_EQ(image, c.image) << c.what;
    }
}

TEST(WefaxStraighten, RegularGridWhoseSpacingIsTheShiftIsNotRepaired) {
    const int lines = 400;
    std::vector<unsigned char> grid(std::size_t(W) * lines);
    // Vertical bars every 50 pixels: after a shift of 50, the pixel at x comes from x - 50, so
    // from column 50 on the bars fall on the same columns as before and give no evidence of a
    // step.
    for (int y = 0; y < lines; ++y)
        for (int x = 0; x < W; ++x) grid[std::size_t(y) * W + x] = (x % 50 < 4 || y % 40 == 0) ? 0 : 255;
    auto image = displaced(grid, 200, 50, lines);
    const auto copy = image;
    EXPECT_TRUE(sig::wefax_straighten(image, W, lines).empty());
    EXPECT_EQ(image, copy);
}

TEST(WefaxStraighten, TooSmallPicturesAreNotExamined) {
    // Each picture is too small in one direction only, 55 lines or 63 pixels, so each limit is
    // tested by itself.
    for (auto [w, h] : {std::pair{W, 55}, std::pair{63, 400}}) {
        std::vector<unsigned char> image(std::size_t(w) * h, 0);
        // Every seventh pixel is white, so the empty result cannot come from a uniform picture.
        for (std::size_t i = 0; i < image.size(); i += 7) image[i] = 255;
        const auto copy = image;
        EXPECT_TRUE(sig::wefax_straighten(image, w, h).empty());
        EXPECT_EQ(image, copy);
    }
}

TEST(WefaxStraighten, MedianIsTheUpperMiddle) {
    EXPECT_EQ(sig::median_of({}), 0);
    EXPECT_EQ(sig::median_of({3, 1, 2}), 2);
    // Sorted this is 1, 2, 3, 4; with an even count the upper of the two middle values is taken,
    // not their mean of 2.5.
    EXPECT_EQ(sig::median_of({4, 1, 3, 2}), 3);
}
