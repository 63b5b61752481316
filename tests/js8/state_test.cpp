// Decoder state: tunables, the precomputed tables, the search band, the window starts,
// soft combining and soft metrics.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>
#include <optional>

#include "js8/decoder.hpp"
#include "js8/pipeline.hpp"
#include "js8/soft_metrics.hpp"

using namespace GFSK8;

namespace {

// Sets (or with nullopt unsets) environment variables for one scope.
class Env {
public:
    // A value of nullopt removes the variable, while an empty string still sets it. The switches
    // that go by presence need that difference.
    Env(std::initializer_list<std::pair<const char*, std::optional<const char*>>> vars) {
        for (const auto& [name, value] : vars) {
            names_.push_back(name);
            if (value)
                setenv(name, *value, 1);
            else
                unsetenv(name);
        }
    }
    // Each listed name ends up unset, whatever it held before the scope; the earlier value is not
    // put back.
    ~Env() {
        for (const char* n : names_) unsetenv(n);
    }

private:
    // Holds bare pointers, so the names passed in must outlive the object; string literals do.
    std::vector<const char*> names_;
};

}  // namespace

TEST(Js8Tunables, Defaults) {
    // Clears each variable first, so settings inherited from the shell can't change the defaults
    // being checked.
    Env env{{"GFSK8_SOFT_COMBINING", std::nullopt}, {"GFSK8_LLR_ERASURE_THRESH", std::nullopt},
            {"GFSK8_DISABLE_ERASURE_THRESHOLDING", std::nullopt}, {"GFSK8_LDPC_FEEDBACK", std::nullopt},
            {"GFSK8_LDPC_MAX_PASSES", std::nullopt}, {"GFSK8_DISABLE_FREQ_TRACKING", std::nullopt},
            {"GFSK8_DISABLE_TIMING_TRACKING", std::nullopt}};
    const Tunables t = read_tunables();
    EXPECT_TRUE(t.soft_combining);
    EXPECT_TRUE(t.frequency_tracking);
    EXPECT_TRUE(t.timing_tracking);
    EXPECT_FLOAT_EQ(t.erasure_threshold, 0.25f);
    EXPECT_TRUE(t.ldpc_feedback);
    EXPECT_EQ(t.ldpc_max_passes, 8);
}

TEST(Js8Tunables, ParsingTable) {
    // One variable, its text and a check on the resulting Tunables; the last field only labels a
    // failure.
    struct Case {
        const char* var;
        const char* value;
        std::function<bool(const Tunables&)> expect;
        const char* what;
    };
    // Integers read like atoi: blanks and a sign are accepted, trailing text is ignored and no
    // digits give 0. The pass count is then held to 1..8, so "abc" becomes 0 and then 1. A
    // threshold that is no finite number falls back to 0.25, and a negative one becomes 0. The two
    // DISABLE switches act on mere presence, so even "0" or an empty value turns tracking off.
    const Case cases[] = {
        {"GFSK8_LDPC_MAX_PASSES", "0", [](const Tunables& t) { return t.ldpc_max_passes == 1; }, "0 -> 1"},
        {"GFSK8_LDPC_MAX_PASSES", "99", [](const Tunables& t) { return t.ldpc_max_passes == 8; }, "99 -> 8"},
        {"GFSK8_LDPC_MAX_PASSES", "abc", [](const Tunables& t) { return t.ldpc_max_passes == 1; }, "abc -> 1"},
        {"GFSK8_LDPC_MAX_PASSES", "  +3x", [](const Tunables& t) { return t.ldpc_max_passes == 3; }, "+3x -> 3"},
        {"GFSK8_SOFT_COMBINING", "yes", [](const Tunables& t) { return !t.soft_combining; }, "yes -> off"},
        {"GFSK8_SOFT_COMBINING", "2", [](const Tunables& t) { return t.soft_combining; }, "2 -> on"},
        {"GFSK8_SOFT_COMBINING", "0", [](const Tunables& t) { return !t.soft_combining; }, "0 -> off"},
        {"GFSK8_LDPC_FEEDBACK", "0", [](const Tunables& t) { return !t.ldpc_feedback; }, "feedback 0 -> off"},
        {"GFSK8_LLR_ERASURE_THRESH", "x", [](const Tunables& t) { return t.erasure_threshold == 0.25f; }, "x"},
        {"GFSK8_LLR_ERASURE_THRESH", "-1", [](const Tunables& t) { return t.erasure_threshold == 0.0f; }, "-1"},
        {"GFSK8_LLR_ERASURE_THRESH", "inf", [](const Tunables& t) { return t.erasure_threshold == 0.25f; }, "inf"},
        {"GFSK8_LLR_ERASURE_THRESH", "nan", [](const Tunables& t) { return t.erasure_threshold == 0.25f; }, "nan"},
        {"GFSK8_LLR_ERASURE_THRESH", "0.4", [](const Tunables& t) { return t.erasure_threshold == 0.4f; }, "0.4"},
        {"GFSK8_LLR_ERASURE_THRESH", " 0x1p-1z", [](const Tunables& t) { return t.erasure_threshold == 0.5f; }, "hex"},
        {"GFSK8_DISABLE_FREQ_TRACKING", "0", [](const Tunables& t) { return !t.frequency_tracking; }, "presence"},
        {"GFSK8_DISABLE_TIMING_TRACKING", "", [](const Tunables& t) { return !t.timing_tracking; }, "presence"},
    };
    for (const Case& c : cases) {
        // Built inside the loop so that its destructor removes the variable before the next row
        // sets its own.
        Env env{{c.var, c.value}};
        EXPECT_TRUE(c.expect(read_tunables())) << c.var << ": " << c.what;
    }
    // The disabling switch wins over an explicit threshold: 0.4 is given, yet 0 comes back.
    Env both{{"GFSK8_LLR_ERASURE_THRESH", "0.4"}, {"GFSK8_DISABLE_ERASURE_THRESHOLDING", ""}};
    EXPECT_EQ(read_tunables().erasure_threshold, 0.0f);
}

TEST(Js8State, PrecomputedTables) {
    // The window is scaled to sum to its length over 300, here 768 / 300 = 2.56. The 0.0 start
    // value makes accumulate add in double, which keeps rounding well inside the tolerance.
    const auto w = search_window(768);
    EXPECT_NEAR(std::accumulate(w.begin(), w.end(), 0.0), 768.0 / 300.0, 1e-4);
    const auto w0 = search_window(3840);
    EXPECT_NEAR(std::accumulate(w0.begin(), w0.end(), 0.0), 3840.0 / 300.0, 1e-3);
    EXPECT_GT(w0[1920], w0[100]);  // peaked in the middle

    DecodeBlock block;
    auto p0 = std::make_unique<Pipeline<Mode0>>(block, 1);
    // Code 0, array 1, position 0 (tone 4), sample 1: 4 * 2pi / 32.
    EXPECT_NEAR(std::arg(p0->costas_ref[0][0][1]), 0.7853982f, 1e-6);
    // The last sample of the last symbol in the last block: reference samples have unit magnitude,
    // so correlating with them changes phase but not level.
    EXPECT_NEAR(std::abs(p0->costas_ref[2][6][31]), 1.0f, 1e-6);
    // The smoothing filter has unit gain at 0 Hz, after its 1/N scale.
    EXPECT_NEAR(p0->filter[0].real() * Mode0::Np, 1.0, 1e-4);
    EXPECT_NEAR(p0->filter[0].imag(), 0.0, 1e-9);
    // The taper runs from 1 at index 0 down to practically 0 at index Ltaper itself, so the table
    // needs Ltaper + 1 entries.
    EXPECT_EQ(p0->taper[0], 1.0f);
    EXPECT_LT(p0->taper[Pipeline<Mode0>::Ltaper], 1e-12f);
    EXPECT_EQ(Pipeline<Mode0>::Ltaper, 100);
    EXPECT_EQ(Pipeline<Mode4>::Ltaper, 94);
    EXPECT_EQ(Pipeline<Mode2>::Ltaper, 120);
    EXPECT_EQ(Pipeline<Mode8>::Ltaper, 125);
}

TEST(Js8State, SearchBandTable) {
    struct Case {
        int low, high;
        float df;
        int ia, ib;
    };
    // Limits are held to 100..4910 Hz and divided by df, rounding to the nearest bin: 4910 / 3.125
    // = 1571.2 gives 1571. A narrow band is shifted with its width kept, so 4880..4950 becomes
    // 4840..4910, and 4840 / 3.125 = 1548.8 gives 1549.
    const Case cases[] = {
        {0, 4000, 3.125f, 32, 1280},   // 100 .. 4000 Hz
        {0, 50, 3.125f, 32, 48},       // narrow: moved to 100 .. 150 Hz
        {4850, 5000, 3.125f, 1552, 1571},
        {4880, 4950, 3.125f, 1549, 1571},  // narrow: moved down to end at 4910 Hz
        {0, 100, 3.125f, 32, 32},
        {105, 1000, 10.0f, 11, 100},   // 10.5 rounds away from zero
    };
    for (const Case& c : cases) {
        const auto [ia, ib] = search_band(c.low, c.high, c.df);
        EXPECT_EQ(ia, c.ia) << c.low << ".." << c.high;
        EXPECT_EQ(ib, c.ib) << c.low << ".." << c.high;
    }
    // Reversed limits are not swapped: the last bin lands below the first, so a loop from ia to ib
    // does nothing.
    const auto [ia, ib] = search_band(3000, 2000, 3.125f);
    EXPECT_LT(ib, ia);
}

TEST(Js8State, WindowStartTable) {
    struct Case {
        int utc;
        int starts[5];  // codes 0, 1, 2, 4, 8
    };
    // Starts are sample offsets in a 60 s buffer that ends at utc, at 12000 samples a second, and
    // point at the last whole period: 60 - period - utc % period seconds. For code 1 at 45 that is
    // 60 - 10 - 5 = 45 s, or 540000; for code 4 at 86399 it is 60 - 30 - 29 = 1 s, or 12000.
    const Case cases[] = {
        {0, {540000, 600000, 648000, 360000, 672000}},
        {3600, {540000, 600000, 648000, 360000, 672000}},
        {45, {540000, 540000, 612000, 180000, 660000}},
        {86399, {372000, 492000, 588000, 12000, 636000}},
    };
    const int codes[5] = {0, 1, 2, 4, 8};
    for (const Case& c : cases)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(gfsk8::window_start(codes[i], c.utc), c.starts[i]) << c.utc << " " << codes[i];
}

TEST(Js8Combiner, MatchesBySignatureAndPlace) {
    // The clock counts nanoseconds and is read through a reference, so the test moves time by
    // assigning to it.
    std::int64_t now = 0;
    SoftCombiner c(true, [&] { return now; });
    SoftBits a{}, b{};
    for (int i = 0; i < 174; ++i) a[i] = b[i] = (i % 3 == 0) ? 1.0f : -1.0f;
    CombineKey k{0, 1500, 10, 0x0000FFFFu};
    auto r1 = c.combine(k, a, b, 30);
    EXPECT_EQ(r1.first, a);
    CombineKey k4 = k;
    k4.signature ^= 0xFu;  // 4 bits differ: combined
    auto r2 = c.combine(k4, a, b, 30);
    EXPECT_FLOAT_EQ(r2.first[0], 2.0f);
    EXPECT_EQ(c.entries(), 1u);
    CombineKey k5 = k;
    // This is only 1 bit away from k4, so a second entry shows that the first still holds the
    // signature it was made with, not the one last combined into it.
    k5.signature ^= 0x1Fu;  // 5 bits differ: a second entry
    c.combine(k5, a, b, 30);
    EXPECT_EQ(c.entries(), 2u);
    // A hertz and a tenth of a second away is still that place (refined frequencies
    // come in half-hertz steps); two away is another.
    CombineKey near = k;
    near.frequency = 1501;
    near.time = 9;
    // The third sum in the first entry: 1 + 1 + 1 at bit 0, with no entry added.
    EXPECT_FLOAT_EQ(c.combine(near, a, b, 30).first[0], 3.0f);
    EXPECT_EQ(c.entries(), 2u);
    CombineKey other = k;
    other.frequency = 1502;
    EXPECT_FLOAT_EQ(c.combine(other, a, b, 30).first[0], 1.0f);
    // Starts again from k so that only the time differs; with the frequency still at 1502 the miss
    // would prove nothing about time.
    other = k;
    other.time = 12;
    EXPECT_FLOAT_EQ(c.combine(other, a, b, 30).first[0], 1.0f);
    EXPECT_EQ(c.entries(), 4u);
    // Forgetting needs the exact signature: the entry matched with 4 bits off stays.
    c.forget(k4);
    EXPECT_EQ(c.entries(), 4u);
    // Two other entries carry this same signature at another frequency or time, so a drop of just
    // one shows that the place must match as well.
    c.forget(k);
    EXPECT_EQ(c.entries(), 3u);
}

TEST(Js8Combiner, ExpiryAndNoCapOfItsOwn) {
    std::int64_t now = 0;
    SoftCombiner c(true, [&] { return now; });
    SoftBits a{};
    c.combine({0, 1000, 0, 1u}, a, a, 30);
    now = 500'000'000;
    // Differs from the first signature in 17 bits, so it can't be merged and gets its own time
    // stamp.
    c.combine({0, 1000, 0, 0xFFFF0000u}, a, a, 30);
    now = 30'500'000'000;  // first entry 30.5 s old, second exactly 30 s
    // An entry goes only when it is older than the limit; one exactly 30 s old stays.
    c.expire(30);
    EXPECT_EQ(c.entries(), 1u);
    // Unmatched frames at one place each keep an entry until they expire: a repeat of
    // the first of them still finds it after a hundred others.
    SoftCombiner many(true, [&] { return now; });
    SoftBits one{};
    one[0] = 1.0f;
    // Spreads the signatures so that they lie more than 4 bits apart; closer ones would merge and
    // the count of 100 below would fail.
    const auto signature = [](std::uint32_t i) { return i == 0 ? 0u : (i * 0x9E3779B9u) ^ (i << 20); };
    for (std::uint32_t i = 0; i < 100; ++i) {
        // A hundred steps of 1000 ns come to 0.1 ms, far too little for an entry to expire.
        now += 1000;
        many.combine({0, 2000, 5, signature(i)}, one, one, 30);
    }
    EXPECT_EQ(many.entries(), 100u);
    EXPECT_FLOAT_EQ(many.combine({0, 2000, 5, 0u}, one, one, 30).first[0], 2.0f);
    now += 31'000'000'000;
    many.expire(30);
    EXPECT_EQ(many.entries(), 0u);

    SoftCombiner off(false);
    SoftBits b{};
    b[3] = 2.0f;
    // Switched off, the combiner hands the input back and stores nothing. A stored first call
    // would make the second return 4 at index 3 instead of 2.
    EXPECT_EQ(off.combine({0, 1, 2, 3u}, b, b, 30).first, b);
    EXPECT_EQ(off.combine({0, 1, 2, 3u}, b, b, 30).first, b);
    EXPECT_EQ(off.entries(), 0u);
}

TEST(Js8SoftMetrics, BitOrderWhiteningAndDegenerateInput) {
    // An inherited variable would switch whitening off and make the erased check fail.
    unsetenv("GFSK8_DISABLE_WHITENING");
    DataAmplitudes amp{};
    std::array<int, 58> hard{};
    for (int j = 0; j < 58; ++j) {
        const int tone = j % 8;
        // The sent tone stands at 10 over a floor of 1.00 to 1.04; the small ripple keeps the
        // floor from being constant.
        for (int t = 0; t < 8; ++t) amp[t][j] = t == tone ? 10.0f : 1.0f + 0.01f * ((t + j) % 5);
        hard[j] = tone;
    }
    const auto m = soft_metrics(amp, hard, 0.25f);
    EXPECT_TRUE(m.erased);
    for (int j = 0; j < 58; ++j)
        for (int b = 0; b < 3; ++b) {
            // Three bits per symbol, highest first, positive meaning 1. Symbol 6 carries tone 6,
            // binary 110, so metrics 18 and 19 are positive and 20 is negative.
            const bool one = (j % 8) >> (2 - b) & 1;
            EXPECT_EQ(m.first[3 * j + b] > 0, one) << j << " " << b;
            EXPECT_EQ(m.second[3 * j + b] > 0, one) << j << " " << b;
        }
    // All hard tones equal: no tone medians, so nothing whitened or erased here.
    std::array<int, 58> same{};
    EXPECT_FALSE(soft_metrics(amp, same, 0.25f).erased);
    // Equal amplitudes: zero vectors, left unscaled.
    DataAmplitudes flat;
    for (auto& row : flat) row.fill(1.0f);
    const auto z = soft_metrics(flat, same, 0.25f);
    EXPECT_TRUE(std::all_of(z.first.begin(), z.first.end(), [](float v) { return v == 0.0f; }));
    // Presence alone counts here too, so the value "0" still turns whitening off, and with it the
    // erasures.
    setenv("GFSK8_DISABLE_WHITENING", "0", 1);
    EXPECT_FALSE(soft_metrics(amp, hard, 0.25f).erased);
    // The environment belongs to the whole process, so the variable must go before another test
    // runs.
    unsetenv("GFSK8_DISABLE_WHITENING");
}

TEST(Js8CostasSync, CoherentSumAndEdges) {
    DecodeBlock block;
    auto p = std::make_unique<Pipeline<Mode0>>(block, 1);
    constexpr int n = Mode0::D;
    // A frame whose Costas symbols sit exactly on the reference tones, amplitude 0.5.
    std::fill(p->down.begin(), p->down.end(), cf{});
    // The blocks start at symbols 0, 36 and 72, and the last ends at 72 + 7 = 79, the frame
    // length.
    for (int d = 0; d < 3; ++d)
        for (int s = 0; s < 7; ++s)
            for (int k = 0; k < n; ++k) p->down[36 * n * d + n * s + k] = 0.5f * p->costas_ref[d][s][k];
    // Within a symbol the n matched samples add in phase to 0.5 * n, which is then squared; the 3
    // * 7 = 21 symbol powers are summed.
    const float per_symbol = (0.5f * n) * (0.5f * n);
    EXPECT_NEAR(costas_sync_power(*p, 0, 0.0f), 21 * per_symbol, 1e-2);
    // Starts off the frame are measured on what fits and score lower.
    EXPECT_LT(costas_sync_power(*p, -n, 0.0f), 0.1f * per_symbol);
    // One sample late, each symbol loses a little of its match, so the exact start must score
    // strictly highest.
    EXPECT_LT(costas_sync_power(*p, 1, 0.0f), 21 * per_symbol);
    EXPECT_LT(costas_sync_power(*p, 79 * n, 0.0f), 0.1f * per_symbol);
    // One tone spacing up turns each reference tone into the next one.
    EXPECT_LT(costas_sync_power(*p, 0, 6.25f), 0.2f * 21 * per_symbol);
}
