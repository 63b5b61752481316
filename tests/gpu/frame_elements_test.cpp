// The element work of a GPU frame, compiled for the host from the same headers nvcc uses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "gpu/frame_elements.hpp"
#include "gpu/frame_tables.hpp"

using namespace rx888_gpu;

namespace {

// A block of the peak search as the kernel runs it: 256 threads, then the halving.
Best peak_block(const std::vector<Complex>& x, unsigned block, const PeakRange& r, std::int64_t skip_low,
                std::int64_t skip_high) {
    // Thread i starts at its own bin of this block and then jumps over all the blocks at once.
    // Taken over all blocks and threads, each bin from r.first to r.last is visited exactly once.
    std::vector<Best> t(block_threads);
    const std::int64_t step = std::int64_t{peak_blocks} * block_threads;
    for (unsigned i = 0; i < block_threads; ++i)
        t[i] = peak_thread(x.data(), x.size(), r.first + std::int64_t{block} * block_threads + i, step, r.last,
                           skip_low, skip_high, r.wrap, 1.0f);
    // Each round folds the upper half of the live entries into the lower half: with 256 threads,
    // 128 to 255 go into 0 to 127, then 64 to 127 into 0 to 63, until t[0] holds the winner. The
    // entries do not meet in bin order, so a tie has to be settled by peak_replaces and not by who
    // comes first.
    for (unsigned stride = block_threads / 2; stride > 0; stride /= 2)
        for (unsigned i = 0; i < stride; ++i)
            if (peak_replaces(t[i + stride], t[i])) t[i] = t[i + stride];
    return t[0];
}

}  // namespace

// The divisor is 32768, the size of the negative range, so -32768 becomes exactly -1 while the
// largest positive sample stays just below one.
TEST(FrameElements, WidenMapsFullScaleBelowOne) {
    EXPECT_FLOAT_EQ(widen(32767), 32767.0f / 32768.0f);
    EXPECT_FLOAT_EQ(widen(-32768), -1.0f);
    EXPECT_FLOAT_EQ(widen(16384), 0.5f);
}

TEST(FrameElements, GatherWeighsScalesAndNegatesOddRowsOnOddFrames) {
    // Four bins and four rows. Row 0 reads x[1] and row 3 reads x[3]; row 1 asks for bin -1 and
    // row 2 for bin 4, one past the end, so both ends of the range check are covered.
    std::vector<Complex> x{{1, 2}, {3, -1}, {0.5f, 0.5f}, {-2, 1}};
    std::vector<std::int64_t> row_bins{1, -1, 4, 3};  // -1 and bins read as 0
    std::vector<Complex> w{{0, 1}, {5, 5}, {7, 7}, {2, 0}};
    std::vector<int> flags{1, 1, 0, 0};
    for (std::uint64_t frame : {0ull, 1ull}) {
        Complex g = gather_row(x.data(), x.size(), row_bins.data(), w.data(), flags.data(), 2.0f, frame, 0);
        // Row 0 has its flag set, so its sign turns on frame 1: 1 + 3i times the scale 2 gives 2 +
        // 6i on frame 0 and -2 - 6i on frame 1.
        const float s = frame == 1 ? -2.0f : 2.0f;  // (3 - i)(i) = 1 + 3i
        EXPECT_FLOAT_EQ(g.re, s * 1);
        EXPECT_FLOAT_EQ(g.im, s * 3);
        for (std::uint64_t i : {1ull, 2ull}) {
            Complex z = gather_row(x.data(), x.size(), row_bins.data(), w.data(), flags.data(), 2.0f, frame, i);
            // Rows without a valid bin must give zero although their weights are not zero.
            // EXPECT_EQ takes 0 and -0 as equal, so the negation for the flag of row 1 cannot
            // upset this.
            EXPECT_EQ(z.re, 0.0f);
            EXPECT_EQ(z.im, 0.0f);
        }
        // x[3] times the weight 2 and the scale 2 is -8 + 4i, the same on both frames because
        // flags[3] is 0.
        Complex even = gather_row(x.data(), x.size(), row_bins.data(), w.data(), flags.data(), 2.0f, frame, 3);
        EXPECT_FLOAT_EQ(even.re, -8.0f);  // even flag: never negated
        EXPECT_FLOAT_EQ(even.im, 4.0f);
    }
}

TEST(FrameElements, ViewPixelTakesTheLargestFinitePowerOrZero) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<Complex> x{{1, 0}, {0, 3}, {inf, 0}, {std::nanf(""), 0}, {2, 0}};
    // Pixel p covers the entries of bins from starts[p] up to but not including starts[p + 1].
    // Pixel 0 has bins 0, 1 and 2, and pixel 2 runs from 5 to 5 and so is empty.
    std::vector<std::uint32_t> starts{0, 3, 5, 5, 6};
    std::vector<std::int64_t> bins{0, 1, 2, 3, 9, -1};
    // The powers are 1, 9 and infinity; the infinite one is passed over and 9 wins. The scale
    // applies to the amplitude, so the power is multiplied by 0.5 squared, which is 0.25.
    EXPECT_FLOAT_EQ(view_pixel(x.data(), x.size(), starts.data(), bins.data(), 0.5f, 0), 9 * 0.25f);
    EXPECT_EQ(view_pixel(x.data(), x.size(), starts.data(), bins.data(), 0.5f, 1), 0.0f);  // NaN, outside
    EXPECT_EQ(view_pixel(x.data(), x.size(), starts.data(), bins.data(), 0.5f, 2), 0.0f);  // no bins
    EXPECT_EQ(view_pixel(x.data(), x.size(), starts.data(), bins.data(), 0.5f, 3), 0.0f);  // bin -1
}

TEST(FrameElements, PeakBlocksFollowTheSearchRules) {
    const std::uint64_t n = 4096;
    std::vector<Complex> x(n, Complex{0.1f, 0});
    x[700] = x[710] = Complex{0, 4};  // equal strongest powers in one block
    // The strongest bin of all, with power 81. Only the complex case reaches it, as k = -5 wrapped
    // to 4091; the ranges of the real cases end below it.
    x[n - 5] = Complex{9, 0};
    struct Case {
        const char* name;
        bool iq;
        std::int64_t first, last, skip_low, skip_high;
        std::int64_t want;  // the best index over all blocks; -1: none
    };
    // A skip range of 1 to 0 is empty and hides nothing. In the second case 650 to 705 hides bin
    // 700 but leaves its equal at 710. In the last case the range becomes 0 to 3, where the powers
    // are all the same, so the smallest index wins.
    const Case cases[] = {
        {"tie keeps the smaller index", false, 0, 4000, 1, 0, 700},
        {"skip hides the first", false, 600, 1000, 650, 705, 710},
        {"all skipped", false, 10, 20, 0, 100, -1},
        {"complex wrap reports negative k", true, -10, 10, 1, 0, -5},
        {"real clips below zero", false, -50, 3, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const PeakRange r = bound_peak(c.iq, n, c.iq ? n : n / 2 + 1, c.first, c.last);
        // A power of -1 lies below any real power, which is never negative, so the first bin found
        // replaces this start value. If no block finds one, the index stays at -1.
        Best best{-1, -1};
        for (unsigned b = 0; b < peak_blocks; ++b) {
            Best got = peak_block(x, b, r, c.skip_low, c.skip_high);
            // A negative index means "no bin" only for real input. In a complex range it can be a
            // true result, such as -5, so the check is limited to the real cases.
            if (!c.iq && got.index < 0) {
                EXPECT_EQ(got.power, -1.0f) << c.name;  // a block that saw no bin
            }
            if (peak_replaces(got, best)) best = got;
        }
        EXPECT_EQ(best.index, c.want) << c.name;
    }
}

TEST(FrameElements, ComplexRangesAreBoundedToOneTurn) {
    // One turn of 1024 bins starting at -100 ends at -100 + 1023 = 923. A longer range would visit
    // some bins twice under different indices.
    PeakRange r = bound_peak(true, 1024, 1024, -100, 5000);
    EXPECT_EQ(r.first, -100);
    EXPECT_EQ(r.last, 923);
    EXPECT_EQ(r.wrap, 1024);
    // Real input has no negative bins and nothing to wrap: the range is cut to 0 to 512, the last
    // of its 513 bins, and wrap is 0.
    r = bound_peak(false, 1024, 513, -5, 5000);
    EXPECT_EQ(r.first, 0);
    EXPECT_EQ(r.last, 512);
    EXPECT_EQ(r.wrap, 0);
}

TEST(FrameTables, EqualLengthsShareAGroupAndThePackIndexTakesSecondHalves) {
    // The rows lie one after another: row 0 at 0, row 1 at 512 and row 2 at 1024, 2048 values in
    // all. The two rows of 512 form one group, so the second group starts at 1024.
    std::vector<std::uint32_t> lengths{512, 512, 1024}, odd{0, 1, 3};
    std::vector<std::uint32_t> starts{0, 2, 2, 5};
    TableLayout t;
    std::string why;
    ASSERT_TRUE(lay_out_tables(3, lengths.data(), odd.data(), 3, starts.data(), t, why)) << why;
    ASSERT_EQ(t.groups.size(), 2u);
    EXPECT_EQ(t.groups[0].length, 512);
    EXPECT_EQ(t.groups[0].count, 2);
    EXPECT_EQ(t.groups[1].first, 1024);
    EXPECT_EQ(t.groups[1].count, 1);
    EXPECT_EQ(t.row_values, 2048u);
    // Each row gives the upper half of its values: 256 to 511, then 768 to 1023, then 1536 to
    // 2047. That makes 1024 entries, with the rows starting at entries 0, 256 and 512.
    ASSERT_EQ(t.pack_index.size(), 256u + 256u + 512u);
    EXPECT_EQ(t.pack_index[0], 256);
    EXPECT_EQ(t.pack_index[256], 512 + 256);
    EXPECT_EQ(t.pack_index[512], 1024 + 512);
    // The flags are spread over the values of a row. Value 600 belongs to row 1, whose odd entry
    // is 1, and value 2047 is the last of row 2, whose entry is 3.
    EXPECT_EQ(t.flags[0], 0);
    EXPECT_EQ(t.flags[600], 1);
    EXPECT_EQ(t.flags[2047], 1);
    EXPECT_EQ(t.view_values, 5u);
    EXPECT_EQ(t.output_count, 2 * 1024u + 3 + 1024);
}

TEST(FrameTables, RefusesTablesThatWouldReadOutsideTheBuffers) {
    std::vector<std::uint32_t> odd{0, 0};
    std::vector<std::uint32_t> good_starts{0, 4, 8};
    struct Case {
        std::vector<std::uint32_t> lengths;
        std::vector<std::uint32_t> starts;
        const char* want;
    };
    // Each case breaks one rule and leaves the other table valid, so the message can only come
    // from that rule. The message names the first bad place: row 1 for 511, row 0 for 0, and pixel
    // 2 where the starts fall from 9 to 8.
    const Case cases[] = {
        {{512, 511}, good_starts, "GPU row table: row 1 has an odd or zero length (511)"},
        {{0, 2}, good_starts, "GPU row table: row 0 has an odd or zero length (0)"},
        {{4, 4}, {0, 9, 8}, "GPU view table: pixel starts go back at pixel 2"},
    };
    for (const Case& c : cases) {
        TableLayout t;
        std::string why;
        EXPECT_FALSE(lay_out_tables(2, c.lengths.data(), odd.data(), 2, c.starts.data(), t, why));
        EXPECT_EQ(why, c.want);
    }
}
