/*
 * Prepares what a submode's receive chain reuses for each decode: the search window, the Costas
 * and tone references, the edge taper, the subtraction filter, and the work buffers with their FFT
 * plans. The constructor computes the tables first, then sizes the buffers, and only then builds
 * plans on their addresses. The submodes are instantiated at the end.
 */
#include "js8/pipeline.hpp"

#include <cmath>
#include <mutex>

namespace GFSK8 {

namespace {

// Shared by the pipelines of all submodes, so the self test runs at most once per process.
std::once_flag self_test_once;

}  // namespace

std::vector<float> search_window(int n) {
    constexpr float a0 = 0.3635819f, a1 = 0.4891775f, a2 = 0.1365995f, a3 = 0.0106411f;
    std::vector<float> w(static_cast<std::size_t>(n));
    // The value of the sum below at i = 0, where each cosine is 1: a0 - a1 + a2 - a3.
    w[0] = 0.0003627967f;
    for (int i = 1; i < n; ++i) {
        const float terms[4] = {a0, -a1 * std::cos(static_cast<float>(i) * 6.2831855f / static_cast<float>(n)),
                                a2 * std::cos(static_cast<float>(i) * 12.566371f / static_cast<float>(n)),
                                -a3 * std::cos(static_cast<float>(i) * 18.849556f / static_cast<float>(n))};
        float sum = 0.0f, c = 0.0f;
        for (float t : terms) {  // Kahan
            const float y = t - c;
            const float s = sum + y;
            // c is the rounding error of this addition, taken off the next term. Compiler options
            // that reorder float arithmetic would cancel it to zero.
            c = (s - sum) - y;
            sum = s;
        }
        w[i] = sum;
    }
    float total = 0.0f;
    for (float v : w) total += v;
    for (float& v : w) v = ((v / total) * static_cast<float>(n)) / 300.0f;
    return w;
}

template <class M>
Pipeline<M>::Pipeline(const DecodeBlock& b, std::int32_t bit)
    : block(b), mask_bit(bit), tunables(read_tunables()), combiner(tunables.soft_combining) {
    std::call_once(self_test_once, [] {
        if (std::getenv("GFSK8_SOFT_COMBINING_TEST")) soft_combining_self_test();
    });
    window = search_window(2 * S);

    const Costas& set = costas_of<M>();
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 7; ++i) {
            // The three arrays lie end to end, seven tones each: k = 1, i = 2 reads entry 9.
            const int c = set[7 * k + i];
            float phase = 0.0f;
            for (int j = 0; j < M::D; ++j) {
                costas_ref[k][i][j] = cf(std::cos(phase), std::sin(phase));
                // Tone c turns c full cycles over the D samples of a symbol. Wrapping at each step
                // keeps the phase small, where floats are finest.
                phase = std::fmod(phase + static_cast<float>(c) * kTwoPi / static_cast<float>(M::D), kTwoPi);
            }
        }
    for (int t = 0; t < 8; ++t)
        for (int n = 0; n < M::D; ++n) {
            const double a = -2.0 * M_PI * t * n / M::D;
            tone_ref[t][n] = cf(static_cast<float>(std::cos(a)), static_cast<float>(std::sin(a)));
        }
    for (int i = 0; i <= Ltaper; ++i) {
        // Half a cosine, falling from 1 at i = 0 through 0.5 midway to 0 at Ltaper.
        const float angle = (3.1415927f * static_cast<float>(i)) / static_cast<float>(Ltaper);
        taper[i] = static_cast<float>(0.5 * (1.0 + std::cos(static_cast<double>(angle))));
    }

    // Smoothing filter of the subtraction: a 1401-point cos^2 taper of unit sum centred
    // on lag 0 (negative lags wrap to the end, so the smoothing has no delay), in the
    // frequency domain.
    filter.assign(M::Np, cf{});
    {
        std::array<float, 1401> t;  // t[j + 700]
        t[0] = 1.9106855e-15f;
        for (int j = -699; j <= 700; ++j) {
            const float c = std::cos(3.1415927f * static_cast<float>(j) / 1400.0f);
            t[j + 700] = c * c;
        }
        float total = 0.0f;
        for (float v : t) total += v;
        for (int j = 0; j <= 700; ++j) filter[j] = cf(t[j + 700] / total, 0.0f);
        // Lag -1 goes to the last element and lag -700 to Np - 700.
        for (int j = -700; j <= -1; ++j) filter[M::Np + j] = cf(t[j + 700] / total, 0.0f);
    }
    {
        FftPlan once(FftPlan::Kind::complex_forward, M::Np, filter.data());
        once.run();
    }
    // Carrying 1/Np here spares the subtraction a separate scaling after its forward and inverse
    // transforms.
    const float scale = 1.0f / static_cast<float>(M::Np);
    for (cf& v : filter) v *= scale;

    samples.assign(M::Np, 0.0f);
    long_buf.assign(M::Nl / 2 + 1, cf{});
    sub_buf.assign(M::Np, cf{});
    spec_buf.assign(S + 1, cf{});
    down.assign(kDownBuffer, cf{});
    spectrogram.assign(static_cast<std::size_t>(S) * Hcols, 0.0f);
    tone_sums.assign(static_cast<std::size_t>(S) * Hcols, 0.0f);
    avg.assign(S, 0.0f);
    reference.assign(static_cast<std::size_t>(M::frame_samples), cf{});
    candidates.reserve(2048);

    // Plans work on the addresses given here, so these buffers must not be reallocated afterwards.
    // `sym` lies inside the object itself, so a copied or moved pipeline would need new plans.
    plan_down = FftPlan(FftPlan::Kind::complex_inverse, M::Nd, down.data());
    plan_long = FftPlan(FftPlan::Kind::real_forward, M::Nl, long_buf.data());
    plan_sub_f = FftPlan(FftPlan::Kind::complex_forward, M::Np, sub_buf.data());
    plan_sub_i = FftPlan(FftPlan::Kind::complex_inverse, M::Np, sub_buf.data());
    plan_spec = FftPlan(FftPlan::Kind::real_forward, 2 * S, spec_buf.data());
    plan_sym = FftPlan(FftPlan::Kind::complex_forward, M::D, sym.data());
}

// The constructor is defined in this source file only, so a new submode needs its own line here to
// link.
template struct Pipeline<Mode0>;
template struct Pipeline<Mode1>;
template struct Pipeline<Mode2>;
template struct Pipeline<Mode4>;
template struct Pipeline<Mode8>;

}  // namespace GFSK8
