/*
 * Compares the CPU receive engine, in its generic and AVX2 builds and for raw ADC and IQ input,
 * with spectra computed in double precision. Most tests follow one cycle: register rows, views or
 * a peak request, fill the engine's input with one hop of half a frame, then call frame, whose
 * callback reads the results by id. A frame joins the previous hop to the new one, so the first is
 * half silence and a sample takes part in two frames. The frame number matters as well, since raw
 * rows take a sign from it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/receive/engine_team.hpp"
#include "engine/receive/receive_engine.hpp"
#include "engine/receive/receive_engine_cpu.hpp"
#include "engine/receive/registration.hpp"
#include "support/dsp_test_kit.hpp"
#include "support/reference_dft.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;
using testing_support::inverse_at;
using testing_support::ReferenceDft;
using testing_support::ScopedEnv;

namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;
using u64 = std::uint64_t;

// The environment picks the build while the engine is made, so it is set for this call only. avx2
// = true merely lifts the override: without support in the processor the generic build comes out,
// which is why callers ask cpu_engine_avx2_available first. IQ engines take no decimation, and the
// argument is dropped for them.
std::shared_ptr<RawSpectrum> make_engine(bool avx2, bool iq, double rate, u64 fft, unsigned decimation,
                                         unsigned threads, std::string* description = nullptr) {
    ScopedEnv isa("MORLITH_ENGINE_ISA", avx2 ? std::nullopt : std::optional<std::string>("generic"));
    // This variable can force the generic build as well, so it is cleared in both cases.
    ScopedEnv other("MORLITH_RX888_ISA", std::nullopt);
    std::string text;
    auto engine = iq ? cpu_receive_engine_iq(rate, fft, threads, text)
                     : cpu_receive_engine(rate, fft, decimation, threads, text);
    if (description) *description = text;
    return engine;
}

// Bins in the order of a row's inverse transform around offset d.
std::vector<long long> transform_order(long long d, long long length) {
    // The upper half comes first, starting at d itself, then the bins below d: d = 9 and length 16
    // give 9 to 16, then 1 to 8.
    std::vector<long long> bins(length);
    for (long long i = 0; i < length; ++i) bins[i] = i < length / 2 ? d + i : d + i - length;
    return bins;
}

// The worst single error over the largest wanted value, so small values are judged by the level of
// the whole row and not by their own. When all wanted values are 0 the absolute error is returned.
// `got` must hold at least want.size() values.
double relative_error(const cf* got, const std::vector<cd>& want) {
    double worst = 0, size = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max(worst, std::abs(cd(got[i]) - want[i]));
        size = std::max(size, std::abs(want[i]));
    }
    return size > 0 ? worst / size : worst;
}

// Feeds an engine hop by hop and keeps its input, to rebuild any frame in double precision.
class Feeder {
public:
    // Holds a reference, so the engine must outlive the feeder. n is the whole frame in input
    // samples, decimation included.
    Feeder(RawSpectrum& engine, bool iq, u64 n) : engine_(engine), iq_(iq), n_(n), dft_(n) {}

    void random_hop(std::mt19937& rng) {
        std::uniform_real_distribution<double> unit(-1, 1);
        std::uniform_int_distribution<int> adc(-32768, 32767);
        hop([&](u64) { return iq_ ? cd(unit(rng), unit(rng)) : cd(adc(rng), 0); });
    }

    // `sample(t)` gives the input at absolute sample t (raw input: the ADC value as its real part).
    void hop(const std::function<cd(u64)>& sample) {
        // Must run before the matching frame call, and an engine's hops must all go through here,
        // or history_ no longer tells what the engine holds.
        u64 hop = engine_.hop();
        if (iq_) {
            cf* in = engine_.input_iq();
            for (u64 i = 0; i < hop; ++i) {
                cd v = sample(history_.size());
                in[i] = cf(v);
                // Rounded to float first, as the engine gets it; keeping the double would add an
                // error that is not the engine's.
                history_.push_back(cd(cf(v)));
            }
        } else {
            short* in = engine_.input();
            for (u64 i = 0; i < hop; ++i) {
                auto v = static_cast<short>(sample(history_.size()).real());
                in[i] = v;
                // Kept on the engine's scale, where 32768 counts as 1.
                history_.push_back(cd(v / 32768.0, 0));
            }
        }
        // The cached bins belong to the previous frame. An empty cache is also the sign for bin to
        // rebuild frame_.
        spectrum_.clear();
    }

    // Bin o of the newest frame (previous hop and the one just fed, zeros before the start).
    cd bin(long long o) {
        // A raw spectrum has bins 0 to N / 2 only, and whatever a row or view reads outside them
        // is nothing. IQ bins have no such ends: they wrap round.
        if (!iq_ && (o < 0 || o > static_cast<long long>(n_ / 2))) return 0;
        auto found = spectrum_.find(o);
        if (found != spectrum_.end()) return found->second;
        // The frame is put together at the first bin asked for after a hop and used again for the
        // later ones. Bins are computed one at a time, so the map saves work when rows, views and
        // searches overlap.
        if (frame_.size() != n_ || spectrum_.empty()) {
            frame_.assign(n_, 0);
            u64 end = history_.size();
            // Adding t before comparing with n avoids a negative difference in unsigned numbers.
            // After the first hop of a 4096-sample frame `end` is 2048, so entries 0 to 2047 stay
            // zero and the rest take samples 0 to 2047.
            for (u64 t = 0; t < n_; ++t)
                if (end + t >= n_) frame_[t] = history_[end + t - n_];
        }
        cd x = dft_.bin(frame_, o);
        spectrum_.emplace(o, x);
        return x;
    }

private:
    RawSpectrum& engine_;
    bool iq_;
    u64 n_;
    ReferenceDft dft_;
    // All input since the start; its length is also the absolute number of the next sample.
    std::vector<cd> history_;
    std::vector<cd> frame_;
    std::map<long long, cd> spectrum_;
};

// For IQ, fft is the whole frame. A raw frame is fft x decimation samples, so raw_65536 has 8192 x
// 8.
struct Geometry {
    const char* name;
    bool iq;
    double rate;
    u64 fft;
    unsigned decimation;
};

// The row reads `length` bins round centre + offset. The two are kept apart although they add up
// to one bin, because only an odd centre brings in the sign that changes with each frame.
struct RowSpec {
    long long centre;  // bin; an IQ engine always uses bin 0
    long long offset;
    long long length;
    std::vector<cf> filter;
    // 0 until the row is registered; the engine's ids begin at 1.
    int id = 0;
};

// The bins are relative to the centre. Pixel p shows the strongest of bins[starts[p]] up to
// bins[starts[p + 1] - 1], so starts has one entry more than there are pixels, and two equal
// neighbours make an empty pixel.
struct ViewSpec {
    long long centre;
    std::vector<long long> bins;
    std::vector<unsigned long long> starts;
    int id = 0;
};

class EngineMatchesReference : public ::testing::TestWithParam<std::tuple<bool, Geometry>> {};

// Runs four frames of noise through one build and geometry. Rows are rebuilt from the reference
// bins as filter times bin, inverse transform and second half; views as the largest power in each
// pixel; peaks by a plain search. Noise gives each bin a value of its own, so reading a wrong bin
// shows up.
TEST_P(EngineMatchesReference, RowsViewsAndPeaks) {
    auto [avx2, g] = GetParam();
    if (avx2 && !cpu_engine_avx2_available()) GTEST_SKIP() << "no AVX2 build for this processor";
    std::string description;
    auto engine = make_engine(avx2, g.iq, g.rate, g.fft, g.decimation, 2, &description);
    // Makes sure that the build asked for is the one under test.
    EXPECT_EQ(avx2, description.find("(AVX2)") != std::string::npos) << description;
    const u64 n = g.iq ? g.fft : g.fft * g.decimation;
    const long long bins = static_cast<long long>(g.iq ? n : n / 2);
    const double spacing = g.rate / static_cast<double>(n);
    // Raw results carry the factor 2 / decimation in amplitude, so powers in views and peaks carry
    // its square: with a decimation of 4 that is 0.5 and 0.25.
    const double scale = g.iq ? 1.0 : 2.0 / g.decimation;
    ASSERT_EQ(n / 2, engine->hop());

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(-1, 1);
    auto random_filter = [&](long long length) {
        std::vector<cf> f(length);
        for (auto& v : f) v = cf(unit(rng), unit(rng));
        return f;
    };
    // Small frames limit the row length: the 32-sample IQ frame has 32 bins and gives 16, the raw
    // one has 16 bins and gives 8.
    long long l = std::min<long long>(64, bins / 2);
    // Odd and even centres, an edge of the spectrum and mixed lengths registered out of order.
    std::vector<RowSpec> rows;
    if (g.iq) {
        // The second row starts below bin 0, and the third crosses the middle of the transform,
        // where positive frequencies pass into negative ones.
        rows = {{0, 7, l, {}}, {0, -12, l / 2, {}}, {0, bins / 2 - 3, l, {}}, {0, 0, l / 4, {}}};
    } else {
        // `| 1` and `& ~1LL` fix the parity of the first two centres in each geometry. The row at
        // bin 2 reaches below 0, and with the longer rows the one at bins - 3 reaches above N / 2;
        // both must take zeros there.
        rows = {{(bins / 3) | 1, 0, l, {}}, {(bins / 2) & ~1LL, 5, l / 2, {}}, {2, 0, l, {}}, {bins - 3, 1, l / 4, {}}};
    }
    for (auto& r : rows) {
        r.filter = random_filter(r.length);
        // An IQ engine works round its capture's centre whatever frequency it is given, so an
        // arbitrary 1 MHz is passed.
        double centre_hz = g.iq ? 1.0e6 : static_cast<double>(r.centre) * spacing;
        r.id = engine->add_row(centre_hz, transform_order(r.offset, r.length), r.filter);
        if (g.iq) r.centre = 0;
    }
    std::vector<ViewSpec> views;
    {
        long long c = g.iq ? 0 : bins / 4;
        ViewSpec v{c, {}, {0}};
        for (long long b = -20; b < 20; ++b) v.bins.push_back(b);
        // Pixels of 3, 0, 7, 1 and 29 bins, 40 in all.
        v.starts = {0, 3, 3, 10, 11, 40};  // pixel 1 is empty
        views.push_back(v);
        // A pixel beyond the spectrum's ends (raw input: nothing there), one wrapping for IQ.
        ViewSpec edges{g.iq ? 0 : 1, {-4, -3, -2, bins + 2, bins + 9, 0, 1}, {0, 2, 5, 7}};
        // For raw input, with centre 1, pixel 0 covers bins -3 and -2, pixel 1 covers -1, N / 2 +
        // 3 and N / 2 + 10, and only pixel 2 has real bins, 1 and 2. The check for exact zeros
        // further down counts on this view being views[1].
        views.push_back(edges);
        // The top edge (raw input: bin N / 2) and the bottom one, each with a neighbour.
        views.push_back(ViewSpec{g.iq ? 0 : 1, {bins - 2, bins - 1, -1, 0}, {0, 2, 4}});
        // Raw input: one only in the upper half, its pixels across spectrum rows and columns.
        if (!g.iq) {
            ViewSpec upper{7 * bins / 8, {}, {0, 7, 20, 33, 41}};
            for (long long b = -20; b <= 20; ++b) upper.bins.push_back(b);
            views.push_back(upper);
        }
    }
    for (auto& v : views) v.id = engine->add_view(static_cast<double>(v.centre) * spacing, v.bins, v.starts);

    Feeder feeder(*engine, g.iq, n);
    long long peak_centre = g.iq ? 0 : bins / 2;
    std::optional<std::pair<long long, double>> served;  // (bin from centre, power) of the last request
    for (u64 k = 0; k < 4; ++k) {
        feeder.random_hop(rng);
        long long half = 0, guard = 0;
        // Frames 1 and 2 ask for a peak. Frame 0 has no answer yet, and frame 3 must repeat that
        // of frame 2, so `served` is not cleared between frames.
        bool requested = k == 1 || k == 2;
        if (k == 1) {
            half = std::min<long long>(100, bins / 4);
            guard = 3;
        }
        if (k == 2) {
            engine->want_peak(0, 10 * spacing, 0);  // replaced by the next request
            half = bins <= 4096 ? bins : 200;  // reaching past both ends (small frames)
            guard = 1;
        }
        if (requested) {
            // The width is the whole range in hertz, while the guard counts to each side of the
            // centre.
            engine->want_peak(static_cast<double>(peak_centre) * spacing, 2.0 * half * spacing, guard * spacing);
            long long lo = peak_centre - half, hi = peak_centre + half;
            if (g.iq) {
                // At most one turn of the spectrum, so a bin is searched once and stands for the
                // lowest place in the range that it can have.
                hi = std::min(hi, lo + bins - 1);
            } else {
                lo = std::max(lo, 0LL);
                hi = std::min(hi, bins);
            }
            double best = -1;
            long long best_bin = 0;
            for (long long b = lo; b <= hi; ++b) {
                // Even with a guard of 0 the centre bin itself is left out.
                if (b >= peak_centre - guard && b <= peak_centre + guard) continue;
                double p = scale * scale * std::norm(feeder.bin(b));
                // Strictly greater, so of equal powers the lowest bin wins, as in the engine.
                if (p > best) best = p, best_bin = b;
            }
            served = std::make_pair(best_bin - peak_centre, best);
        }
        bool called = false;
        // The results are checked inside the callback. An ASSERT there leaves only the lambda, and
        // `called` shows that it ran at all.
        bool ok = engine->frame(k, [&](const SpectrumResults& r) {
            called = true;
            for (const auto& row : rows) {
                std::vector<cd> v(row.length);
                for (long long i = 0; i < row.length; ++i)
                    v[i] = scale * cd(row.filter[i]) * feeder.bin(row.centre + transform_order(row.offset, row.length)[i]);
                // Frames move on by N / 2 samples, which turns bin c by c half turns, so an odd
                // centre changes sign from frame to frame. The raw engine takes this out by
                // turning its rows in odd frames, and the reference has to do the same. IQ rows
                // have centre 0 and get no sign.
                double sign = (row.centre & 1) && (k & 1) ? -1 : 1;
                std::vector<cd> want;
                // Only the second half of the inverse transform is delivered. In overlap-save
                // filtering the first half is spoiled by the wrap-round and is dropped.
                for (long long m = row.length / 2; m < row.length; ++m) want.push_back(sign * inverse_at(v, m));
                const cf* got = r.row(row.id);
                ASSERT_NE(nullptr, got);
                EXPECT_LE(relative_error(got, want), 1e-4)
                    << g.name << " frame " << k << " row " << row.id << " centre " << row.centre;
            }
            for (const auto& view : views) {
                const float* got = r.view(view.id);
                ASSERT_NE(nullptr, got);
                double top = 0;
                std::vector<double> want;
                for (std::size_t p = 0; p + 1 < view.starts.size(); ++p) {
                    double best = 0;
                    for (auto e = view.starts[p]; e < view.starts[p + 1]; ++e)
                        best = std::max(best, scale * scale * std::norm(feeder.bin(view.centre + view.bins[e])));
                    want.push_back(best);
                    top = std::max(top, best);
                }
                // The tolerance follows the view's brightest pixel, so an empty or very weak one
                // can be compared too.
                for (std::size_t p = 0; p < want.size(); ++p)
                    EXPECT_NEAR(want[p], got[p], 1e-4 * top) << g.name << " frame " << k << " pixel " << p;
                if (!g.iq && &view == &views[1]) {
                    EXPECT_EQ(0.0f, got[0]) << "bins below 0";
                    EXPECT_EQ(0.0f, got[1]) << "bins above N / 2";
                }
            }
            // Marks to tell whether peak leaves its arguments alone when it has no answer; the bin
            // must still be 12345 then.
            long long bin = 12345;
            float power = -1;
            if (served) {
                ASSERT_TRUE(r.peak(bin, power));
                EXPECT_EQ(served->first, bin) << g.name << " frame " << k;
                EXPECT_NEAR(served->second, power, 1e-4 * served->second);
            } else {
                EXPECT_FALSE(r.peak(bin, power));
                EXPECT_EQ(12345, bin);
            }
            // Rows and views share one run of ids, and each lookup must answer for its own kind
            // only.
            EXPECT_EQ(nullptr, r.row(views[0].id));
            EXPECT_EQ(nullptr, r.view(rows[0].id));
        });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(called);
    }
}

// Two builds times six geometries make twelve runs, with frames from 32 to 65536 samples.
INSTANTIATE_TEST_SUITE_P(
    Builds, EngineMatchesReference,
    ::testing::Combine(::testing::Bool(),
                       ::testing::Values(Geometry{"iq_4096", true, 1.024e6, 4096, 1},
                                         Geometry{"iq_32", true, 48000, 32, 1},
                                         Geometry{"iq_16384", true, 1.6384e6, 16384, 1},
                                         Geometry{"raw_4096", false, 4.096e6, 1024, 4},
                                         Geometry{"raw_32", false, 64000, 16, 2},
                                         Geometry{"raw_65536", false, 64.8e6, 8192, 8})),
    [](const auto& info) {
        // Gives names such as avx2_raw_32, so that a single combination can be run by filter.
        return std::string(std::get<0>(info.param) ? "avx2_" : "generic_") + std::get<1>(info.param).name;
    });

// A tone exactly on a row's centre bin gives one steady value, frame after frame.
TEST(CpuEngine, RowPhaseContinuesAcrossFrames) {
    for (bool avx2 : {false, true}) {
        if (avx2 && !cpu_engine_avx2_available()) continue;
        // One odd and one even centre: without the engine's correction the odd one would change
        // sign in each frame.
        for (long long c : {301LL, 300LL}) {
            const u64 fft = 1024, decimation = 2, n = fft * decimation;
            const double rate = 2.048e6, spacing = rate / n;
            auto engine = make_engine(avx2, false, rate, fft, decimation, 1);
            // The filter of ones lets all 32 bins through. As the tone fills the centre bin alone,
            // each output value is simply that bin's value, not divided by the row length.
            int id = engine->add_row(c * spacing, transform_order(0, 32), std::vector<cf>(32, cf(1, 0)));
            Feeder feeder(*engine, false, n);
            std::vector<cf> outputs;
            for (u64 k = 0; k < 6; ++k) {
                // The tone makes c whole periods in 2048 samples, so nothing leaks into other
                // bins. The bin's value, checked at the end, is 12000 / 32768 x 1024 x 2 / 2 =
                // 375.
                feeder.hop([&](u64 t) { return cd(std::lround(12000 * std::cos(2 * M_PI * c * double(t) / n)), 0); });
                engine->frame(k, [&](const SpectrumResults& r) {
                    // Frame 0 is half silence and has another level, so it is left out. A 32-bin
                    // row gives 16 values.
                    if (k > 0) outputs.insert(outputs.end(), r.row(id), r.row(id) + 16);
                });
            }
            for (const cf& v : outputs)
                EXPECT_LT(std::abs(v - outputs[0]), 1e-4 * std::abs(outputs[0])) << "centre " << c << " " << v;
            // 12000 / 32768 full scale, times K = 2 / D and N / 2 for one side of the cosine.
            EXPECT_NEAR(12000.0 / 32768 * n / 2 * 2.0 / decimation, std::abs(outputs[0]), 1e-2 * std::abs(outputs[0]));
        }
    }
}

// IQ rows get no correction: a tone on an odd bin flips sign each hop and the consumer
// (the channelizer) undoes it.
TEST(CpuEngine, IqRowsLeaveTheOddBinFlipToTheConsumer) {
    // Frames of 256 samples move on by 128. Bin 9 turns 4.5 times in that span, which flips its
    // sign, and bin 10 turns 5 times and stays as it is.
    for (long long d : {9LL, 10LL}) {
        auto engine = make_engine(false, true, 1e6, 256, 1, 1);
        int id = engine->add_row(0, transform_order(d, 16), std::vector<cf>(16, cf(1, 0)));
        Feeder feeder(*engine, true, 256);
        std::vector<cf> firsts;
        for (u64 k = 0; k < 5; ++k) {
            feeder.hop([&](u64 t) { return std::polar(0.5, 2 * M_PI * d * double(t) / 256); });
            engine->frame(k, [&](const SpectrumResults& r) { firsts.push_back(r.row(id)[0]); });
        }
        // The first pair compared is frames 1 and 2, since frame 0 still has zeros in its first
        // half.
        for (u64 k = 2; k < firsts.size(); ++k) {
            cf expected = (d & 1) ? -firsts[k - 1] : firsts[k - 1];
            EXPECT_LT(std::abs(firsts[k] - expected), 1e-4 * std::abs(expected)) << "bin " << d << " frame " << k;
        }
    }
}

// A sample that is not finite spoils every bin of the two frames holding it: those
// view pixels read 0, never NaN or infinity, and the views recover once it has gone.
TEST(CpuEngine, ViewsCountBinsThatAreNotFiniteAsNothing) {
    for (bool avx2 : {false, true}) {
        if (avx2 && !cpu_engine_avx2_available()) continue;
        for (u64 fft : {u64{4096}, u64{16384}}) {
            auto engine = make_engine(avx2, true, 1e6, fft, 1, 2);
            std::vector<long long> bins;
            for (long long b = -300; b < 300; ++b) bins.push_back(b);
            std::vector<unsigned long long> starts;
            // 61 starts for 60 pixels of 10 bins; the last start, 600, closes the last pixel.
            for (unsigned long long p = 0; p <= 60; ++p) starts.push_back(p * 10);
            int id = engine->add_view(0, bins, starts);
            std::mt19937 rng(3);
            std::normal_distribution<float> noise(0, 1);
            for (u64 k = 0; k < 5; ++k) {
                cf* in = engine->input_iq();
                for (u64 i = 0; i < engine->hop(); ++i) in[i] = cf(noise(rng), noise(rng));
                // Hop 1 is the new half of frame 1 and the old half of frame 2; frame 3 no longer
                // holds it.
                if (k == 1) in[7] = cf(std::numeric_limits<float>::infinity(), 0);
                engine->frame(k, [&](const SpectrumResults& r) {
                    const float* got = r.view(id);
                    for (int p = 0; p < 60; ++p) {
                        // A transform adds each input sample into every bin, so a single infinity
                        // leaves no bin finite. With all ten bins of a pixel counted as nothing,
                        // exactly 0 remains.
                        if (k == 1 || k == 2) EXPECT_EQ(0.0f, got[p]) << avx2 << " " << fft << " frame " << k;
                        else EXPECT_TRUE(std::isfinite(got[p]) && got[p] > 0) << avx2 << " " << fft << " frame " << k;
                    }
                });
            }
        }
    }
}

// How a value that is not finite came out: which part is NaN or an infinity of which sign.
int kind_of(float v) { return std::isnan(v) ? 3 : std::isinf(v) ? (v > 0 ? 1 : 2) : 0; }

// A complex sample that is not finite spoils the rows of the two frames holding it, alike
// in both builds, and every row is finite again once the sample has left the frame.
TEST(CpuEngine, SamplesThatAreNotFiniteSpoilOnlyTheFramesHoldingThem) {
    if (!cpu_engine_avx2_available()) GTEST_SKIP() << "no AVX2 build for this processor";
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        cf bad;
        // The place within the hop; it must stay below 8192, half of the smaller frame.
        u64 at;
    } cases[] = {{"+inf real", cf(inf, 0), 7}, {"-inf imaginary", cf(0.5f, -inf), 1030}, {"NaN", cf(nan, 1), 4095},
                 {"both infinite", cf(-inf, inf), 2}};
    for (const auto& c : cases) {
        for (u64 fft : {u64{16384}, u64{65536}}) {
            // Indexed by the avx2 flag: 0 holds the generic build's rows, 1 those of AVX2.
            std::vector<std::vector<cf>> got[2];
            for (bool avx2 : {false, true}) {
                auto engine = make_engine(avx2, true, 1e6, fft, 1, 2);
                // Seeded anew for each build, like the noise further down, so both get the same
                // filters and samples.
                std::mt19937 taps(5);
                std::uniform_real_distribution<float> unit(-1, 1);
                std::vector<int> ids;
                for (long long offset : {5LL, -300LL, 2000LL}) {
                    std::vector<cf> filter(64);
                    for (auto& f : filter) f = cf(unit(taps), unit(taps));
                    ids.push_back(engine->add_row(0, transform_order(offset, 64), filter));
                }
                std::mt19937 rng(3);
                std::normal_distribution<float> noise(0, 1);
                for (u64 k = 0; k < 4; ++k) {
                    cf* in = engine->input_iq();
                    for (u64 i = 0; i < engine->hop(); ++i) in[i] = cf(noise(rng), noise(rng));
                    if (k == 1) in[c.at] = c.bad;
                    engine->frame(k, [&](const SpectrumResults& r) {
                        // Stored frame by frame, three rows in each; a 64-bin row gives 32 values.
                        for (int id : ids) got[avx2].emplace_back(r.row(id), r.row(id) + 32);
                    });
                }
            }
            for (std::size_t row = 0; row < got[0].size(); ++row) {
                // Entries 0 to 2 belong to frame 0, 3 to 5 to frame 1, and so on.
                const u64 frame = row / 3;
                int spoiled = 0;
                for (std::size_t i = 0; i < 32; ++i) {
                    const cf a = got[0][row][i], b = got[1][row][i];
                    // The kinds are compared first, because the difference of two infinities or
                    // NaNs is NaN and says nothing. Numbers follow only where both parts are
                    // finite.
                    ASSERT_EQ(kind_of(a.real()), kind_of(b.real())) << c.name << " fft " << fft << " row " << row << " value " << i;
                    ASSERT_EQ(kind_of(a.imag()), kind_of(b.imag())) << c.name << " fft " << fft << " row " << row << " value " << i;
                    spoiled += kind_of(a.real()) != 0 || kind_of(a.imag()) != 0;
                    if (kind_of(a.real()) == 0 && kind_of(a.imag()) == 0) {
                        // Relative for values above 1 and absolute below, so a value close to 0 is
                        // not held to a bound finer than the noise of the whole row.
                        ASSERT_LE(std::abs(a - b), 1e-4f * std::max(1.0f, std::abs(a))) << c.name << " row " << row;
                    }
                }
                if (frame == 1 || frame == 2) {
                    // One spoiled value is enough here; that both builds spoil the same ones was
                    // settled in the loop above.
                    EXPECT_GT(spoiled, 0) << c.name << " fft " << fft << " row " << row;
                } else {
                    EXPECT_EQ(0, spoiled) << c.name << " fft " << fft << " row " << row;
                }
            }
        }
    }
}

TEST(CpuEngine, BuildsAgreeAndTeamSizeDoesNotChangeResults) {
    if (!cpu_engine_avx2_available()) GTEST_SKIP() << "no AVX2 build for this processor";
    const double rate = 64.8e6;
    const u64 fft = 4096, decimation = 8;
    // The comparisons at the end go by these places: 0 and 1 are the generic build with teams of 1
    // and 4, 2 and 3 the AVX2 build with teams of 1 and 3.
    std::vector<std::shared_ptr<RawSpectrum>> engines = {make_engine(false, false, rate, fft, decimation, 1),
                                                         make_engine(false, false, rate, fft, decimation, 4),
                                                         make_engine(true, false, rate, fft, decimation, 1),
                                                         make_engine(true, false, rate, fft, decimation, 3)};
    std::mt19937 rng(3);
    std::vector<std::vector<std::vector<cf>>> rows(engines.size());
    std::vector<std::vector<std::vector<float>>> views(engines.size());
    std::vector<std::vector<long long>> peaks(engines.size());
    for (std::size_t e = 0; e < engines.size(); ++e) {
        // Filters and input are seeded inside the loop, so the four engines get identical data.
        std::mt19937 taps(11);
        std::uniform_real_distribution<float> unit(-1, 1);
        std::vector<int> ids;
        for (int r = 0; r < 40; ++r) {
            std::vector<cf> filter(128);
            for (auto& f : filter) f = cf(unit(taps), unit(taps));
            // The centres step by 97 bins and so alternate between even and odd, which brings in
            // rows with and without the changing sign. The offset r moves each row off its centre
            // by a different amount.
            ids.push_back(engines[e]->add_row((1000 + 97 * r) * rate / (fft * decimation), transform_order(r, 128), filter));
        }
        std::vector<long long> bins;
        std::vector<unsigned long long> starts;
        for (int p = 0; p < 600; ++p) {
            // Noted before the pixel's bins go in; the extra start after the loop closes the last
            // pixel at 600 x 7 = 4200.
            starts.push_back(bins.size());
            for (int b = 0; b < 7; ++b) bins.push_back(p * 7 + b);
        }
        starts.push_back(bins.size());
        // rate / 4 is bin 8192 of 16384, so the view runs from 8192 to 12391 and stays inside the
        // spectrum.
        int view = engines[e]->add_view(rate / 4, bins, starts);
        std::mt19937 input(5);
        std::uniform_int_distribution<int> adc(-32768, 32767);
        for (u64 k = 0; k < 3; ++k) {
            short* in = engines[e]->input();
            for (u64 i = 0; i < engines[e]->hop(); ++i) in[i] = static_cast<short>(adc(input));
            // Asked again for each frame: without a request the frame would make no new search and
            // show the former answer.
            engines[e]->want_peak(rate / 8, rate / 10, 1000);
            engines[e]->frame(k, [&](const SpectrumResults& r) {
                // A 128-bin row gives 64 values, the second half of its inverse transform.
                for (int id : ids) rows[e].emplace_back(r.row(id), r.row(id) + 64);
                views[e].emplace_back(r.view(view), r.view(view) + 600);
                long long bin = 0;
                float power = 0;
                ASSERT_TRUE(r.peak(bin, power));
                peaks[e].push_back(bin);
            });
        }
    }
    // Worker count changes nothing at all; the builds differ by rounding only.
    EXPECT_EQ(rows[0], rows[1]);
    EXPECT_EQ(views[0], views[1]);
    EXPECT_EQ(rows[2], rows[3]);
    EXPECT_EQ(views[2], views[3]);
    EXPECT_EQ(peaks[0], peaks[2]);
    // Entry i is the same frame and row in both builds, since all engines store theirs in the same
    // order. The generic build serves as the wanted value.
    for (std::size_t i = 0; i < rows[0].size(); ++i) {
        std::vector<cd> want(rows[0][i].begin(), rows[0][i].end());
        ASSERT_LE(relative_error(rows[2][i].data(), want), 1e-5) << "row " << i;
    }
    for (std::size_t i = 0; i < views[0].size(); ++i)
        for (std::size_t p = 0; p < 600; ++p) ASSERT_NEAR(views[0][i][p], views[2][i][p], 1e-5 * views[0][i][p]);
}

// With views over every bin of the rows, the AVX2 build makes the rows' values in the
// views' pass; they must come out as the rows' own gather makes them.
TEST(CpuEngine, RowsMadeWithTheViewsMatchTheirOwnGather) {
    if (!cpu_engine_avx2_available()) GTEST_SKIP() << "no AVX2 build for this processor";
    const double rate = 64.8e6;
    const u64 fft = 4096, decimation = 8, bins = fft * decimation / 2;
    struct Case {
        bool avx2;
        unsigned team;
        bool views;
    };
    // Case 0, rows without views, is the yardstick. Cases 1 and 2 add views with teams of 1 and 3,
    // and case 3 is the generic build with views.
    const std::vector<Case> cases = {{true, 1, false}, {true, 1, true}, {true, 3, true}, {false, 1, true}};
    std::vector<std::vector<std::vector<cf>>> rows(cases.size());
    for (std::size_t e = 0; e < cases.size(); ++e) {
        auto engine = make_engine(cases[e].avx2, false, rate, fft, decimation, cases[e].team);
        std::mt19937 taps(11);
        std::uniform_real_distribution<float> unit(-1, 1);
        std::vector<int> ids;
        for (int r = 0; r < 30; ++r) {  // odd and even centres, two lengths, some overlapping
            const long long length = r % 3 ? 128 : 64;
            std::vector<cf> filter(static_cast<std::size_t>(length));
            for (auto& f : filter) f = cf(unit(taps), unit(taps));
            // 517 is odd, so the centres alternate in parity, from bin 200 up to 15193. Offsets of
            // 0 to 2 shift the rows against them.
            ids.push_back(engine->add_row((200 + 517 * r) * rate / double(fft * decimation), transform_order(r % 3, length), filter));
        }
        if (cases[e].views) {
            std::vector<long long> view_bins;
            std::vector<unsigned long long> starts;
            // Covers bins 1 to 16383, so each row lies wholly within the view, which is the
            // situation this test is about. A pixel takes 16 bins and starts at 1, 17, 33 and so
            // on; the last has 15.
            for (u64 b = 1; b < bins; ++b) {
                if (b % 16 == 1) starts.push_back(view_bins.size());
                view_bins.push_back(static_cast<long long>(b));
            }
            starts.push_back(view_bins.size());
            engine->add_view(0, view_bins, starts);
        }
        std::mt19937 input(5);
        std::uniform_int_distribution<int> adc(-32768, 32767);
        for (u64 k = 0; k < 3; ++k) {
            short* in = engine->input();
            for (u64 i = 0; i < engine->hop(); ++i) in[i] = static_cast<short>(adc(input));
            engine->frame(k, [&](const SpectrumResults& r) {
                for (int id : ids) {
                    const cf* row = r.row(id);
                    // The rows are registered before the view, so row r has id r + 1. An id with
                    // remainder 1 is thus a 64-bin row with 32 values, the others have 128 bins
                    // and 64 values.
                    const std::size_t half = id % 3 == 1 ? 32 : 64;  // ids start at 1
                    rows[e].emplace_back(row, row + half);
                }
            });
        }
    }
    EXPECT_EQ(rows[1], rows[2]) << "the team's size changes nothing";
    // Case 2 is left out because it equals case 1 exactly.
    for (std::size_t e : {1, 3})
        for (std::size_t i = 0; i < rows[0].size(); ++i) {
            std::vector<cd> want(rows[0][i].begin(), rows[0][i].end());
            ASSERT_LE(relative_error(rows[e][i].data(), want), 1e-5) << "case " << e << " row " << i;
        }
}

// Frames large enough that the views' bins and the rows filled with them come from
// several work items: pixels across their borders, across the middle of a raw spectrum,
// scattered over the whole frame or only at its top edge, all as the full transform has them.
TEST(CpuEngine, PixelsAndRowsAcrossWorkItemsMatchTheFullTransform) {
    struct Case {
        bool avx2, iq;
        unsigned team;
    };
    std::vector<Case> cases = {{false, false, 1}, {false, false, 4}, {false, true, 4}};
    // The generic cases run on any processor; the AVX2 ones join only where they can.
    if (cpu_engine_avx2_available()) cases.insert(cases.end(), {{true, false, 1}, {true, false, 4}, {true, true, 3}});
    for (const Case& c : cases) {
        const double rate = c.iq ? 8.192e6 : 64.8e6;
        // Raw frames are 32768 x 8 = 262144 samples long, so `bins` is 131072, the number of bin N
        // / 2, which is itself a valid bin. IQ frames have 131072 bins, the last being 131071.
        const u64 fft = c.iq ? 131072 : 32768, decimation = c.iq ? 1 : 8;
        const u64 n = fft * decimation;
        const long long bins = static_cast<long long>(c.iq ? n : n / 2);
        const double spacing = rate / static_cast<double>(n), scale = c.iq ? 1.0 : 2.0 / decimation;
        auto engine = make_engine(c.avx2, c.iq, rate, fft, static_cast<unsigned>(decimation), c.team);
        const std::string label = std::string(c.avx2 ? "avx2" : "generic") + (c.iq ? " iq" : " raw") + " team " +
                                  std::to_string(c.team);

        std::vector<ViewSpec> views;
        ViewSpec whole{0, {}, {}};  // every bin, 997 to a pixel
        // Hence the different ends of this loop. 997 is prime, so the pixel borders drift against
        // any power-of-two division of the frame.
        for (long long b = 0; b <= (c.iq ? bins - 1 : bins); ++b) {
            if (b % 997 == 0) whole.starts.push_back(whole.bins.size());
            whole.bins.push_back(b);
        }
        whole.starts.push_back(whole.bins.size());
        views.push_back(whole);
        // Pixel 0 gathers bins from all over the frame, pixel 1 is the top edge alone, and pixel 2
        // lies below 0 and reads nothing in a raw spectrum. For IQ the same numbers wrap: `bins`
        // is bin 0 and -3 is bin 131069.
        views.push_back(ViewSpec{0, {5, 40000, 70000, 120000, bins, bins, -3}, {0, 5, 6, 7}});
        for (auto& v : views) v.id = engine->add_view(0, v.bins, v.starts);
        std::mt19937 taps(2);
        std::uniform_real_distribution<float> unit(-1, 1);
        std::vector<RowSpec> rows;
        // 65535 and 65536 lie on either side of the raw spectrum's middle and differ in parity.
        // bins - 16384 - 1 is 114687, one below the mirror image of 16384 about that middle.
        for (long long centre : {16384LL, 65535LL, 65536LL, bins - 16384 - 1, 1000LL}) {
            // For IQ the place goes into the offset, as the centre is bin 0 there. This also keeps
            // the changing sign to the raw rows.
            RowSpec row{c.iq ? 0 : centre, c.iq ? centre : 0, 256, std::vector<cf>(256)};
            for (auto& f : row.filter) f = cf(unit(taps), unit(taps));
            const double centre_hz = c.iq ? 1.0e6 : static_cast<double>(centre) * spacing;
            row.id = engine->add_row(centre_hz, transform_order(row.offset, row.length), row.filter);
            rows.push_back(row);
        }

        std::mt19937 input(9);
        std::uniform_int_distribution<int> adc(-32768, 32767);
        std::uniform_real_distribution<float> level(-1, 1);
        std::vector<cd> history(n / 2, 0.0);  // the frame before the first hop is silence
        // A peak asked for in the second frame only, the first with rows made with the views:
        // it searches the finished spectrum like every other consumer.
        const long long peak_centre = c.iq ? 0 : bins / 2, peak_half = c.iq ? bins / 2 - 1 : bins / 2;
        for (u64 k = 0; k < 3; ++k) {
            // The raw search runs over bins 0 to 131072 and the IQ one from -65535 to 65535, so
            // nearly the whole spectrum is walked. For IQ the 1 MHz is again arbitrary.
            if (k == 1) engine->want_peak(c.iq ? 1.0e6 : static_cast<double>(peak_centre) * spacing,
                                          2.0 * static_cast<double>(peak_half) * spacing, 0);
            std::vector<cd> fresh(n / 2);
            if (c.iq) {
                cf* in = engine->input_iq();
                // The inner assignment rounds to float for the engine, and the outer one keeps
                // that same rounded value in double.
                for (u64 i = 0; i < n / 2; ++i) fresh[i] = cd(in[i] = cf(level(input), level(input)));
            } else {
                short* in = engine->input();
                for (u64 i = 0; i < n / 2; ++i) fresh[i] = (in[i] = static_cast<short>(adc(input))) / 32768.0;
            }
            // The old hop first, then the new one, which afterwards becomes the old hop of the
            // next frame.
            std::vector<cd> frame(history);
            frame.insert(frame.end(), fresh.begin(), fresh.end());
            history = fresh;
            // A full transform of the frame, as this test looks at each bin and computing them one
            // by one would take too long.
            const std::vector<cd> spectrum = dsp_kit::transform(frame);
            auto bin = [&](long long o) -> cd {
                // The second remainder brings negative bins into range: -3 % 131072 is -3, and
                // adding 131072 gives 131069.
                if (c.iq) return spectrum[static_cast<u64>(((o % bins) + bins) % bins)];
                return o < 0 || o > bins ? cd(0) : spectrum[static_cast<u64>(o)];
            };
            engine->frame(k, [&](const SpectrumResults& r) {
                for (const auto& view : views) {
                    const float* got = r.view(view.id);
                    ASSERT_NE(nullptr, got);
                    for (std::size_t p = 0; p + 1 < view.starts.size(); ++p) {
                        double want = 0;
                        for (auto e = view.starts[p]; e < view.starts[p + 1]; ++e)
                            want = std::max(want, scale * scale * std::norm(bin(view.centre + view.bins[e])));
                        // The added 1e-6 leaves some room where the wanted power is 0, as for the
                        // raw pixel below bin 0.
                        ASSERT_NEAR(want, got[p], 1e-4 * want + 1e-6) << label << " frame " << k << " view " << view.id
                                                                      << " pixel " << p;
                    }
                }
                long long peak_bin = 0;
                float peak_power = 0;
                ASSERT_EQ(k >= 1, r.peak(peak_bin, peak_power)) << label << " frame " << k;  // the last answer stays
                if (k == 1) {
                    double best = -1;
                    long long best_bin = 0;
                    for (long long b = peak_centre - peak_half; b <= peak_centre + peak_half; ++b) {
                        if (b == peak_centre) continue;  // the centre is always guarded
                        const double p = scale * scale * std::norm(bin(b));
                        if (p > best) best = p, best_bin = b;
                    }
                    EXPECT_EQ(best_bin - peak_centre, peak_bin) << label;
                    EXPECT_NEAR(best, peak_power, 1e-4 * best) << label;
                }
                for (const auto& row : rows) {
                    std::vector<cd> v(256);
                    const auto order = transform_order(row.offset, row.length);
                    for (long long i = 0; i < row.length; ++i)
                        v[i] = scale * cd(row.filter[i]) * bin(row.centre + order[i]);
                    // Among the raw centres 65535 and 114687 are odd, so their rows are turned in
                    // frame 1.
                    const double sign = (row.centre & 1) && (k & 1) ? -1 : 1;
                    std::vector<cd> want;
                    for (long long m = row.length / 2; m < row.length; ++m) want.push_back(sign * inverse_at(v, m));
                    ASSERT_LE(relative_error(r.row(row.id), want), 1e-4) << label << " frame " << k << " row at bin "
                                                                         << row.centre + row.offset;
                }
            });
        }
    }
}

// Complex rows without views are taken from the rows the row pass transforms; a frame that
// searches for its peak gathers them from the spectrum instead. Both must give the same
// values to the bit (a decoder's audio must not depend on a waterfall's question), for
// 16-bit pairs and floats, rows of every length including those shorter than four.
TEST(CpuEngine, ComplexRowsFromTheRowPassAreTheGathersToTheBit) {
    struct Case {
        bool avx2, pcm16;
        unsigned team;
    };
    std::vector<Case> cases = {{false, false, 1}, {false, true, 3}};
    if (cpu_engine_avx2_available()) cases.insert(cases.end(), {{true, false, 1}, {true, true, 1}, {true, true, 3}});
    const double rate = 8.192e6;
    const u64 n = 65536;
    for (const Case& c : cases) {
        const std::string label = std::string(c.avx2 ? "avx2" : "generic") + (c.pcm16 ? " pairs" : " floats") +
                                  " team " + std::to_string(c.team);
        std::vector<std::shared_ptr<RawSpectrum>> engines;  // rows only; rows and a peak in every frame
        for (int e = 0; e < 2; ++e) {
            ScopedEnv isa("MORLITH_ENGINE_ISA", c.avx2 ? std::nullopt : std::optional<std::string>("generic"));
            std::string text;
            engines.push_back(cpu_receive_engine_iq(rate, n, c.team, text, c.pcm16));
        }
        std::mt19937 taps(3);
        std::uniform_real_distribution<float> unit(-1, 1);
        std::vector<std::pair<int, u64>> ids;
        // The offsets lie on both sides of bin 0 and come close to the end of the positive half,
        // 31000 of 32768.
        for (auto [offset, length] : std::vector<std::pair<long long, long long>>{
                 {-20000, 256}, {17, 64}, {-1, 2}, {31000, 1}, {5, 4}, {9000, 128}}) {
            std::vector<cf> filter(static_cast<u64>(length));
            for (auto& f : filter) f = cf(unit(taps), unit(taps));
            int id = 0;
            // Both engines register in the same order and give out the same id, so the last one
            // serves for both.
            for (auto& engine : engines) id = engine->add_row(1.0e6, transform_order(offset, length), filter);
            ids.emplace_back(id, static_cast<u64>(length));
        }
        std::mt19937 input(8);
        std::uniform_int_distribution<int> adc(-32768, 32767);
        for (u64 k = 0; k < 4; ++k) {
            // Drawn once for each hop, so the two engines are fed the same samples.
            std::vector<std::pair<short, short>> pairs(n / 2);
            for (auto& p : pairs) p = {static_cast<short>(adc(input)), static_cast<short>(adc(input))};
            std::vector<std::vector<cf>> got(2);
            for (int e = 0; e < 2; ++e) {
                RawSpectrum& engine = *engines[static_cast<u64>(e)];
                if (c.pcm16) {
                    short* in = engine.input_pcm16();
                    // Interleaved, with the real part at 2i and the imaginary part at 2i + 1.
                    for (u64 i = 0; i < n / 2; ++i) in[2 * i] = pairs[i].first, in[2 * i + 1] = pairs[i].second;
                } else {
                    cf* in = engine.input_iq();
                    // Dividing a 16-bit integer by 32768 is exact in float, so no rounding comes
                    // in here.
                    for (u64 i = 0; i < n / 2; ++i) in[i] = cf(pairs[i].first / 32768.0f, pairs[i].second / 32768.0f);
                }
                // The request is what makes engine 1 gather its rows from the spectrum; the answer
                // itself is not looked at. It is made anew for each frame, as one request serves
                // one frame.
                if (e == 1) engine.want_peak(1.0e6, rate / 2, 0);
                std::vector<cf>& values = got[static_cast<u64>(e)];
                engine.frame(k, [&](const SpectrumResults& r) {
                    for (auto [id, length] : ids) values.insert(values.end(), r.row(id), r.row(id) + length / 2);
                });
            }
            ASSERT_EQ(got[1].size(), got[0].size());
            // Comparing bytes is stricter than ==, since it also tells 0 from -0.
            for (u64 i = 0; i < got[0].size(); ++i)
                ASSERT_TRUE(std::memcmp(&got[0][i], &got[1][i], sizeof(cf)) == 0)
                    << label << " frame " << k << " value " << i << ": " << got[0][i] << " against " << got[1][i];
        }
    }
}

TEST(CpuEngine, GeometryAndRegistrationErrors) {
    const std::string frames = "The receive engine needs power-of-two frames";
    // 8 is a power of two but too short, while 32 is accepted further down; 1000 is long enough
    // but no power of two.
    EXPECT_EQ(frames, error_of([] { make_engine(false, true, 1e6, 8, 1, 1); }));
    EXPECT_EQ(frames, error_of([] { make_engine(false, true, 1e6, 1000, 1, 1); }));
    // The decimation takes part in the frame length, so 3 is refused, and so is 0.
    EXPECT_EQ(frames, error_of([] { make_engine(false, false, 1e6, 1024, 3, 1); }));
    EXPECT_EQ(frames, error_of([] { make_engine(false, false, 1e6, 1024, 0, 1); }));
    EXPECT_EQ(16u, make_engine(false, true, 1e6, 32, 1, 1)->hop());
    // A raw hop is counted in ADC samples: 1024 x 8 / 2 = 4096.
    EXPECT_EQ(4096u, make_engine(false, false, 1e6, 1024, 8, 1)->hop());
    EXPECT_EQ(8u, make_engine(false, false, 1e6, 1024, 8, 1)->decimation());

    auto engine = make_engine(false, false, 1e6, 1024, 2, 1);
    const std::string row = "Receive engine row needs a power-of-two length and a filter to match";
    // Three bins are no power of two, four bins with two filter values do not match, and an empty
    // row is refused even though both lists agree.
    EXPECT_EQ(row, error_of([&] { engine->add_row(0, {1, 2, 3}, std::vector<cf>(3)); }));
    EXPECT_EQ(row, error_of([&] { engine->add_row(0, {1, 2, 3, 4}, std::vector<cf>(2)); }));
    EXPECT_EQ(row, error_of([&] { engine->add_row(0, {}, {}); }));
    const std::string view = "Receive engine view needs pixel starts ending at its bin count";
    // The starts lack an end, then stop at 4 of 5 bins, then run up to 9 before coming back to 5.
    // The last shows that the order of the starts is checked as well as the final one.
    EXPECT_EQ(view, error_of([&] { engine->add_view(0, {1, 2, 3, 4, 5}, {0}); }));
    EXPECT_EQ(view, error_of([&] { engine->add_view(0, {1, 2, 3, 4, 5}, {0, 4}); }));
    EXPECT_EQ(view, error_of([&] { engine->add_view(0, {1, 2, 3, 4, 5}, {0, 9, 5}); }));
    // Failed registrations take no id.
    EXPECT_EQ(1, engine->add_view(0, {1, 2, 3, 4, 5}, {0, 2, 5}));
    // Rows and views count on together, so the row after view 1 gets 2 in spite of the six
    // refusals before them.
    EXPECT_EQ(2, engine->add_row(0, {0, 1, -2, -1}, std::vector<cf>(4)));
}

TEST(CpuEngine, RegistrationsTakeEffectAtTheNextFrame) {
    auto engine = make_engine(false, true, 1e6, 64, 1, 1);
    std::vector<cf> ones(8, cf(1, 0));
    int a = engine->add_row(0, transform_order(0, 8), ones);
    int late = 0;
    int removed = 0;
    std::vector<const cf*> seen;
    for (u64 k = 0; k < 3; ++k) {
        std::fill(engine->input_iq(), engine->input_iq() + engine->hop(), cf(1, 0));
        engine->frame(k, [&](const SpectrumResults& r) {
            if (k == 0) {
                // Registering from inside the callback must not wait for the frame it is called
                // from. The new row has an id at once but no values until frame 1.
                late = engine->add_row(0, transform_order(3, 8), ones);  // from inside the callback
                EXPECT_EQ(nullptr, r.row(late));
                engine->remove(a);
                EXPECT_NE(nullptr, r.row(a)) << "the frame in progress keeps its rows";
                // An id that was not given out is passed over without an error.
                engine->remove(999);
            }
            // Both changes made during frame 0 show together here: the new row is there and the
            // removed one is gone.
            if (k == 1) {
                EXPECT_NE(nullptr, r.row(late));
                EXPECT_EQ(nullptr, r.row(a));
                removed = late;
                engine->remove(late);
            }
            if (k == 2) {
                EXPECT_EQ(nullptr, r.row(removed));
            }
        });
    }
    // Ids are never reused.
    EXPECT_EQ(late + 1, engine->add_row(0, transform_order(0, 8), ones));
}

// A new channel registers while the frame thread lays out the others: it waits for no
// layout and is laid out at the next one.
TEST(RegistrationBook, ALayoutInProgressNeitherHoldsUpNorLosesARegistration) {
    RegistrationBook book(true, 1.0);
    std::optional<RegistrationBook::PeakRequest> peak;
    std::vector<std::size_t> laid_out;
    std::future<int> added;
    auto layout = [&](const std::map<int, RegistrationBook::Entry>& entries) {
        laid_out.push_back(entries.size());
        // Only the first layout starts a registration; another one from the second would make the
        // third take lay out again.
        if (laid_out.size() == 1) {
            // Needs a second thread: if take held the book's lock during the layout, add_row would
            // block, and on this thread the test could only hang. The wait gives up after 10
            // seconds and reports it instead.
            added = std::async(std::launch::async, [&] { return book.add_row(0, {0, 1}, {cf(1, 0), cf(1, 0)}); });
            EXPECT_EQ(added.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        }
        return true;
    };
    // The first take lays out the empty book, the second the row that came in meanwhile, and the
    // third finds nothing changed, so it succeeds without calling layout.
    EXPECT_TRUE(book.take(layout, peak));
    EXPECT_TRUE(book.take(layout, peak));
    EXPECT_TRUE(book.take(layout, peak));
    EXPECT_EQ(laid_out, (std::vector<std::size_t>{0, 1})) << "laid out again once, with the new row";
}

TEST(CpuEngine, FailingCallbackLeavesTheEngineUsable) {
    auto engine = make_engine(false, true, 1e6, 64, 1, 2);
    int id = engine->add_row(0, transform_order(0, 8), std::vector<cf>(8, cf(1, 0)));
    // The consumer's exception passes through frame to the caller with its type kept.
    EXPECT_THROW(engine->frame(0, [](const SpectrumResults&) { throw std::runtime_error("consumer"); }),
                 std::runtime_error);
    // Calling an empty std::function throws std::bad_function_call, which has to come out the same
    // way.
    EXPECT_THROW(engine->frame(0, {}), std::bad_function_call);
    bool seen = false;
    // The same engine and the same frame number again: after two failures the team of 2 must still
    // work and the row still be registered.
    ASSERT_TRUE(engine->frame(0, [&](const SpectrumResults& r) { seen = r.row(id) != nullptr; }));
    EXPECT_TRUE(seen);
    // Jobs that consumers spread over the team report their failure the same way.
    std::atomic<int> ran{0};
    engine->frame(1, [&](const SpectrumResults& r) {
        // Caught inside the callback, so it is run itself that throws on the calling thread. The
        // other jobs are not given up: the counter is raised before job 7 throws, and all 20 are
        // expected.
        EXPECT_THROW(r.run(20,
                           [&](unsigned long long i) {
                               ran.fetch_add(1);
                               if (i == 7) throw std::runtime_error("job");
                           }),
                     std::runtime_error);
    });
    EXPECT_EQ(20, ran.load());
}

TEST(CpuEngine, PeakTiesGuardsAndRanges) {
    // A single impulse gives every bin exactly the same power.
    auto engine = make_engine(false, true, 1024, 64, 1, 1);  // bins 16 Hz apart
    // The reset drops the hop fed by the previous call, so each frame is one impulse after
    // silence. The request has to come before frame, which serves it.
    auto peak = [&](auto request) -> std::optional<long long> {
        engine->reset();
        std::fill(engine->input_iq(), engine->input_iq() + engine->hop(), cf(0, 0));
        engine->input_iq()[0] = cf(1, 0);
        request();
        std::optional<long long> found;
        engine->frame(0, [&](const SpectrumResults& r) {
            long long bin = 0;
            float power = 0;
            if (r.peak(bin, power)) found = bin;
        });
        return found;
    };
    // 320 Hz is 10 bins to each side, so the range is -10 to 10. All powers are equal, and the
    // lowest bin wins.
    EXPECT_EQ(-10, peak([&] { engine->want_peak(0, 20 * 16, 2 * 16); }));
    // The answer also outlives the reset in the helper.
    EXPECT_EQ(-10, peak([] {})) << "a frame without request keeps the last outcome";
    EXPECT_EQ(std::nullopt, peak([&] { engine->want_peak(0, 6 * 16, 10 * 16); })) << "all guarded";
    // The range -3 to 3 with -2 to 2 guarded leaves only -3 and 3. In the line before, a guard of
    // 10 bins covered the whole range, which left no answer and not the former one.
    EXPECT_EQ(-3, peak([&] { engine->want_peak(0, 6 * 16, 2 * 16); }));

    auto raw = make_engine(false, false, 64000, 64, 2, 1);
    std::fill(raw->input(), raw->input() + raw->hop(), short(1000));
    // This raw spectrum ends at 32000 Hz, so a range of 500 Hz round 64000 Hz contains no bin.
    raw->want_peak(64000.0, 1000, 0);  // wholly above N / 2
    // Begins as true, so a callback that did not run could not pass for a search without result.
    bool any = true;
    raw->frame(0, [&](const SpectrumResults& r) {
        long long bin;
        float power;
        any = r.peak(bin, power);
    });
    EXPECT_FALSE(any);
}

// Wide searches of a large raw spectrum walk it by rows, each with its mirror row: the
// peak must be the full transform's wherever it lies (either half, spectrum row 0, the
// ends), with the guard and the range's ends kept, in both builds.
TEST(CpuEngine, WidePeakSearchesOfARawSpectrumFindTheFullTransformsPeak) {
    const double rate = 64.8e6;
    const u64 fft = 4096, decimation = 8, n = fft * decimation;
    const long long bins = static_cast<long long>(n / 2);
    const double spacing = rate / static_cast<double>(n);
    std::vector<bool> builds = {false};
    if (cpu_engine_avx2_available()) builds.push_back(true);
    // Tones whole periods long in the frame, each in one bin: 12345 in the upper half,
    // 1600 in spectrum row 0 (a multiple of the rows), 3003; a DC offset in bin 0.
    const std::vector<std::pair<long long, double>> tones = {{12345, 8000}, {1600, 6000}, {3003, 4000}};
    std::mt19937 noise_rng(21);
    std::uniform_int_distribution<int> noise(-500, 500);
    std::vector<double> input(2 * n);
    for (u64 t = 0; t < input.size(); ++t) {
        // 300 is the DC offset. With noise of up to 500 and tones of 18000 together the sum stays
        // at 18800 or less, within 16 bits.
        double v = 300 + noise(noise_rng);
        // Reducing bin * t by n before the cosine keeps the argument small and makes the tone
        // repeat exactly with the frame.
        for (const auto& [bin, level] : tones) v += level * std::cos(2 * M_PI * static_cast<double>(bin * t % n) / n);
        input[t] = std::round(v);
    }
    // The engine's frame after two hops: samples n / 2 .. 3 n / 2 - 1.
    std::vector<cd> frame(input.begin() + n / 2, input.begin() + 3 * n / 2);
    // Brings the samples to the engine's scale, on which 32768 is 1.
    for (auto& v : frame) v /= 32768.0;
    const std::vector<cd> spectrum = dsp_kit::transform(frame);
    const double scale = 2.0 / decimation;
    struct Case {
        long long centre, half, guard;
    };
    // Centre, half width and guard in bins; a range is cut at 0 and N / 2. The second case thus
    // searches 0 to 16384 without 12343 to 12347 and must settle on 1600.
    const std::vector<Case> cases = {
        {bins / 2, bins / 2, 0},  // everything but the middle: the strongest tone, in the upper half
        {12345, bins, 2},         // that tone guarded: the next, in row 0
        {1600, 1000, 2},          // around a guarded tone: noise only
        {15000, 2000, 0},         // up to the top end
        {50, 60, 0},              // from bin 0 up: the DC offset
        {9000, 600, 8},           // across no tone, rows and mirrors mixed
    };
    std::vector<std::vector<long long>> found(builds.size());
    for (std::size_t e = 0; e < builds.size(); ++e) {
        auto engine = make_engine(builds[e], false, rate, fft, decimation, 3);
        for (const Case& c : cases) {
            // One engine serves all cases; the reset gives it a silent history again, so the frame
            // numbers can begin at 0 each time.
            engine->reset();
            for (u64 h = 0; h < 3; ++h) {
                short* in = engine->input();
                for (u64 i = 0; i < n / 2; ++i) in[i] = static_cast<short>(input[h * n / 2 + i]);
                // Asked for at the third hop only, whose frame joins hops 1 and 2 and so is the
                // one transformed above.
                if (h == 2)
                    engine->want_peak(static_cast<double>(c.centre) * spacing, 2.0 * c.half * spacing,
                                      c.guard * spacing);
                engine->frame(h, [&](const SpectrumResults& r) {
                    if (h < 2) return;
                    const long long lo = std::max(0LL, c.centre - c.half), hi = std::min(bins, c.centre + c.half);
                    double best = -1;
                    long long best_bin = -1;
                    for (long long b = lo; b <= hi; ++b) {
                        if (b >= c.centre - c.guard && b <= c.centre + c.guard) continue;  // the centre at least
                        const double p = scale * scale * std::norm(spectrum[static_cast<u64>(b)]);
                        if (p > best) best = p, best_bin = b;
                    }
                    long long bin = 0;
                    float power = 0;
                    ASSERT_TRUE(r.peak(bin, power)) << "centre " << c.centre;
                    // The engine counts from the centre of the search, the loop above from bin 0,
                    // hence the sum.
                    EXPECT_EQ(best_bin, bin + c.centre) << "centre " << c.centre << (builds[e] ? " avx2" : " generic");
                    EXPECT_NEAR(best, power, 1e-4 * best) << "centre " << c.centre;
                    found[e].push_back(bin);
                });
            }
        }
    }
    // An ASSERT in the callback leaves only the lambda and the loop goes on, so the count shows
    // whether each case came to an answer.
    EXPECT_EQ(cases.size(), found[0].size());
    if (builds.size() == 2) {
        // The builds must agree on the bins; their powers may differ by rounding and were checked
        // against the reference only.
        EXPECT_EQ(found[0], found[1]);
    }
}

// The same for complex input, whose searches lie round the capture's centre and may wrap
// round the spectrum: each bin is found as the searched bin it stands for, however many
// spectra below the centre the range starts.
TEST(CpuEngine, WidePeakSearchesOfAComplexSpectrumFindTheFullTransformsPeak) {
    const double rate = 1.6384e6;
    const u64 n = 16384;
    const long long bins = static_cast<long long>(n);
    // 100 Hz a bin, so the widths below are easy to convert.
    const double spacing = rate / static_cast<double>(n);
    std::vector<bool> builds = {false};
    if (cpu_engine_avx2_available()) builds.push_back(true);
    // Tones whole periods long: bin 5000, bin -3000 (16384 - 3000), bin -1; no DC.
    const std::vector<std::pair<long long, double>> tones = {{5000, 0.9}, {-3000, 0.7}, {-1, 0.5}};
    std::mt19937 noise_rng(4);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    std::vector<cd> input(2 * n);
    for (u64 t = 0; t < input.size(); ++t) {
        cd v(noise(noise_rng), noise(noise_rng));
        // The bin is first made non-negative, -3000 becoming 13384, and the product is then
        // reduced, so the phase repeats exactly after 16384 samples.
        for (const auto& [bin, level] : tones)
            v += std::polar(level, 2 * M_PI * static_cast<double>(((bin % bins + bins) * static_cast<long long>(t)) % bins) / bins);
        // Rounded to float and back, so the reference transform sees the very samples the engine
        // gets.
        input[t] = cd(cf(v));
    }
    std::vector<cd> frame(input.begin() + n / 2, input.begin() + 3 * n / 2);
    const std::vector<cd> spectrum = dsp_kit::transform(frame);
    struct Case {
        long long half, guard;
    };
    // Half width and guard in bins round the capture's centre. With a half width of 49152 the
    // range starts at -49152 and is cut to one turn, ending at -32769; the tone in bin 5000 is
    // then found as 5000 - 49152 = -44152.
    const std::vector<Case> cases = {
        {bins / 2, 0},     // the whole spectrum but its centre: the strongest tone
        {3 * bins, 2},     // three spectra below the centre: that tone as 5000 - 3 bins
        {4000, 3000},      // all three tones guarded: noise on both sides
        {2, 0},            // a few bins, one by one: the tone at -1
        {10000, 5100},     // from -10000 (bin 6384) up to 6383: noise, wrapping
    };
    std::vector<std::vector<long long>> found(builds.size());
    for (std::size_t e = 0; e < builds.size(); ++e) {
        auto engine = make_engine(builds[e], true, rate, n, 1, 3);
        for (const Case& c : cases) {
            engine->reset();
            for (u64 h = 0; h < 3; ++h) {
                cf* in = engine->input_iq();
                for (u64 i = 0; i < n / 2; ++i) in[i] = cf(input[h * n / 2 + i]);
                if (h == 2) engine->want_peak(1.0e6, 2.0 * c.half * spacing, c.guard * spacing);  // any centre: bin 0
                engine->frame(h, [&](const SpectrumResults& r) {
                    if (h < 2) return;
                    // One turn at most: a half width of 8192 gives -8192 to 8191, so the bin at
                    // both ends is not searched twice.
                    const long long lo = -c.half, hi = std::min(c.half, lo + bins - 1);
                    double best = -1;
                    long long best_bin = 0;
                    for (long long b = lo; b <= hi; ++b) {
                        if (b >= -c.guard && b <= c.guard) continue;
                        const double p = std::norm(spectrum[static_cast<u64>(((b % bins) + bins) % bins)]);
                        if (p > best) best = p, best_bin = b;
                    }
                    long long bin = 0;
                    float power = 0;
                    ASSERT_TRUE(r.peak(bin, power)) << "half " << c.half;
                    // Compared without wrapping: the answer is the place in the searched range,
                    // which may lie far below -8192.
                    EXPECT_EQ(best_bin, bin) << "half " << c.half << (builds[e] ? " avx2" : " generic");
                    EXPECT_NEAR(best, power, 1e-4 * best) << "half " << c.half;
                    found[e].push_back(bin);
                });
            }
        }
    }
    EXPECT_EQ(cases.size(), found[0].size());
    if (builds.size() == 2) {
        EXPECT_EQ(found[0], found[1]);
    }
}

TEST(CpuEngine, DescribesItselfAndSizesItsTeam) {
    std::string text;
    {
        ScopedEnv isa("MORLITH_ENGINE_ISA", "generic");
        // With the generic build forced the description names no instruction set, and a team of
        // one is written in the singular.
        auto engine = cpu_receive_engine_iq(64.8e6, 1024, 1, text);
        EXPECT_EQ("CPU, 1 thread", text);
        // share changes the size of a running engine's team; it is not bound to the 1 it was made
        // with.
        engine->share(3);
        EXPECT_EQ(3u, engine->threads());
    }
    {
        ScopedEnv isa("MORLITH_ENGINE_ISA", std::nullopt);
        ScopedEnv rx("MORLITH_RX888_ISA", "generic");
        // The second variable alone is enough for the generic build of a raw engine, and the 40
        // threads asked for are cut to 16.
        cpu_receive_engine(64.8e6, 1024, 2, 40, text);
        EXPECT_EQ("CPU, 16 threads", text);
    }
    {
        ScopedEnv isa("MORLITH_ENGINE_ISA", "AVX2");  // anything but "generic" leaves the choice to the processor
        ScopedEnv rx("MORLITH_RX888_ISA", std::nullopt);
        auto engine = cpu_receive_engine(64.8e6, 1024, 2, 0, text);
        // 0 threads leaves the size to team_limits, which goes by the number of processors and the
        // sample rate; the engine starts with the lower limit.
        TeamLimits limits = team_limits(std::thread::hardware_concurrency(), 64.8e6);
        EXPECT_EQ(limits.min, engine->threads());
        std::string want = std::string(cpu_engine_avx2_available() ? "CPU (AVX2), " : "CPU, ") +
                           std::to_string(limits.min) + (limits.min == 1 ? " thread" : " threads");
        EXPECT_EQ(want, text);
        engine->share(1);
        // A share of 0 withdraws the share of 1 and brings back the size the engine started with.
        engine->share(0);
        EXPECT_EQ(limits.min, engine->threads());
    }
}

TEST(CpuEngine, ProfileLinesEveryTwoSecondsOfSignalAndAtTheEnd) {
    ScopedEnv profile("MORLITH_ENGINE_PROFILE", "1");
    ScopedEnv isa("MORLITH_ENGINE_ISA", "generic");
    // Capturing starts before the engine exists and is read only after the inner block has
    // destroyed it, because the closing line is written when the engine ends.
    testing::internal::CaptureStderr();
    {
        std::string text;
        auto engine = cpu_receive_engine_iq(1000, 64, 1, text);  // 32 ms of signal per frame
        // 70 frames of 32 ms are 2.24 s, so the 2 s mark is passed once and the frames after it
        // are left for the closing line. The input is not filled, as only the timing counts.
        for (u64 k = 0; k < 70; ++k) engine->frame(k, [](const SpectrumResults&) {});
    }
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t end; (end = err.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(err.substr(from, end - from));
    // One line at the mark and one at the end. A line counts only if it was finished with a line
    // break.
    ASSERT_EQ(2u, lines.size()) << err;
    for (const auto& line : lines) {
        EXPECT_EQ(0u, line.find("Receive engine profile (CPU, 1 thread): frame ")) << line;
        EXPECT_NE(std::string::npos, line.find("% of real time: columns+widen ")) << line;
        EXPECT_NE(std::string::npos, line.find("% rows ")) << line;
        EXPECT_NE(std::string::npos, line.find("% channels+views+peak ")) << line;
        EXPECT_NE(std::string::npos, line.find("% consumers ")) << line;
        EXPECT_EQ('%', line.back());
    }
}

TEST(CpuEngine, OtherThreadsRegisterWhileFramesRun) {
    auto engine = make_engine(false, false, 64.8e6, 4096, 2, 3);
    std::atomic<bool> running{true};
    // This map and the list after it belong to the consumer thread until it is joined and are read
    // only afterwards, so they need no lock.
    std::map<int, bool> kept;  // the consumer's registrations still in place: id -> is a view
    std::vector<int> removed;
    std::thread consumer([&] {
        std::vector<int> ids;
        auto added = [&](int id, bool view) {
            ids.push_back(id);
            kept[id] = view;
        };
        // 60 rounds add 20 rows and 12 views and remove the 15 oldest ids, so registrations pile
        // up while frames run. The limit of 2000 rounds keeps that growth bounded if the frames
        // are slow.
        for (int k = 0; running.load() && k < 2000; ++k) {
            if (k % 3 == 0) added(engine->add_row(1e6 + k, transform_order(k % 7, 32), std::vector<cf>(32, cf(1, 0))), false);
            if (k % 5 == 0) added(engine->add_view(2e6, {1, 2, 3, 4}, {0, 2, 4}), true);
            if (k % 4 == 0 && !ids.empty()) {
                engine->remove(ids.front());
                kept.erase(ids.front());
                removed.push_back(ids.front());
                ids.erase(ids.begin());
            }
            engine->want_peak(3e6, 1e5, 1e3);
            // This and the peak request also come from the consumer's thread and meet whatever the
            // frame is doing at that moment.
            engine->falling_behind();
        }
    });
    for (u64 k = 0; k < 200; ++k) {
        std::fill(engine->input(), engine->input() + engine->hop(), short(k));
        EXPECT_TRUE(engine->frame(k, [&](const SpectrumResults& r) {
            // The team's workers look ids up while others are being added and removed. An id from
            // 0 to 7 may be a row, a view, gone or not given out yet, so the answers are not
            // checked; the lookups only have to be possible.
            r.run(8, [&](unsigned long long i) {
                r.row(static_cast<int>(i));
                r.view(static_cast<int>(i));
            });
        }));
    }
    running.store(false);
    // Once the thread has ended no registration is on its way, and kept and removed tell exactly
    // what the next frame should show.
    consumer.join();
    // The next frame shows exactly what the consumer left registered.
    bool called = false;
    EXPECT_TRUE(engine->frame(200, [&](const SpectrumResults& r) {
        called = true;
        for (const auto& [id, view] : kept) {
            // An id in place must be found by one of the two lookups and not by the other.
            EXPECT_EQ(!view, r.row(id) != nullptr) << id;
            EXPECT_EQ(view, r.view(id) != nullptr) << id;
        }
        for (int id : removed) {
            EXPECT_EQ(nullptr, r.row(id)) << id;
            EXPECT_EQ(nullptr, r.view(id)) << id;
        }
    }));
    EXPECT_TRUE(called);
}

}  // namespace
