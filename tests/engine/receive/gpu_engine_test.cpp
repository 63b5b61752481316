// The engine's GPU side against the CPU stand-in library (and, where built, the real
// libmorlith-gpu.so): the choice and its reasons, the receiver's results one frame
// late, and the fail-over to the CPU engine. The library is loaded once per process,
// so every case sets MORLITH_GPU_LIBRARY before its first engine (CTest runs each
// case in a process of its own).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/version.hpp"
#include "engine/receive/channelizer.hpp"
#include "engine/receive/engine_choice.hpp"
#include "engine/receive/gpu_binding.hpp"
#include "engine/receive/gpu_receiver.hpp"
#include "engine/receive/receive_engine.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

using cf = std::complex<float>;

// One delivered frame: every row and view by registration order, and the peak.
struct Delivered {
    // Deep copies, so frames can be compared after the engine that delivered them has moved on or
    // failed over.
    std::vector<std::vector<cf>> rows;
    std::vector<std::vector<float>> views;
    // Empty when the engine reported no peak for the frame.
    std::optional<std::pair<long long, float>> peak;
};

// The ids an engine handed out, with the sizes of what they deliver: SpectrumResults returns bare
// pointers, so copy() has to know how much to read.
struct Registered {
    std::vector<int> rows;
    std::vector<std::size_t> row_lengths;
    std::vector<int> views;
    std::vector<std::size_t> view_pixels;
};

// Lists bins with the centre first, then those above it, then those below. For d = 5 and length 4
// that gives 5, 6, 3, 4.
std::vector<long long> transform_order(long long d, long long length) {
    std::vector<long long> bins(length);
    for (long long i = 0; i < length; ++i) bins[i] = i < length / 2 ? d + i : d + i - length;
    return bins;
}

// Rows of two lengths (registered out of length order), two views with uneven pixels.
Registered register_work(RawSpectrum& e, double bin_hz, bool iq) {
    Registered r;
    // The fixed seed gives every engine the same filter taps, without which results from two
    // engines couldn't be compared.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> tap(-1, 1);
    const std::pair<long long, long long> rows[] = {{120, 64}, {-300, 32}, {411, 64}, {37, 32}, {-3, 64}};
    for (auto [d, length] : rows) {
        // Real input has no negative bins, so the offset is made positive and raised by 40. The
        // lowest case is d = -3: 43 - 32 = 11, so even the lower half of its 64 bins stays above
        // zero.
        const long long offset = iq ? d : std::llabs(d) + 40;
        std::vector<cf> filter(length);
        for (auto& f : filter) f = cf(tap(random), tap(random));
        // Real input: the centre carries the offset so odd centres are exercised.
        const double centre = iq ? 0.0 : static_cast<double>(offset) * bin_hz;
        r.rows.push_back(e.add_row(centre, transform_order(iq ? offset : 0, length), filter));
        // A row delivers half as many values as its transform has bins: 32 for a length of 64.
        r.row_lengths.push_back(length / 2);
    }
    for (int v = 0; v < 2; ++v) {
        std::vector<long long> bins;
        std::vector<unsigned long long> starts{0};
        // Pixel p owns the bins from starts[p] up to starts[p + 1], so starts has one entry more
        // than there are pixels. Pixels take 1, 2, 3, 1, ... bins, which makes it begin 0, 1, 3,
        // 6, 7.
        for (long long p = 0; p < 40; ++p) {
            for (long long j = 0; j < 1 + (p % 3); ++j) bins.push_back(v * 200 + (iq ? -60 : 5) + 3 * p + j);
            starts.push_back(bins.size());
        }
        r.views.push_back(e.add_view(0.0, bins, starts));
        r.view_pixels.push_back(40);
    }
    return r;
}

// Expects every id in r to be registered still: row() returns null for a removed id, and this
// would read from it.
Delivered copy(const SpectrumResults& results, const Registered& r) {
    Delivered d;
    for (std::size_t i = 0; i < r.rows.size(); ++i) {
        const cf* row = results.row(r.rows[i]);
        d.rows.emplace_back(row, row + r.row_lengths[i]);
    }
    for (std::size_t i = 0; i < r.views.size(); ++i) {
        const float* view = results.view(r.views[i]);
        d.views.emplace_back(view, view + r.view_pixels[i]);
    }
    long long bin;
    float power;
    // bin and power hold nothing usable unless peak() returns true.
    if (results.peak(bin, power)) d.peak = std::make_pair(bin, power);
    return d;
}

// Feeds `frames` frames of a fixed test signal (two tones in noise); a peak is asked
// for before every frame.
std::vector<Delivered> run_frames(RawSpectrum& e, const Registered& r, int frames, bool iq, double bin_hz,
                                  std::vector<bool>* results = nullptr) {
    std::vector<Delivered> out;
    // Seeded anew on every call, so two engines fed by separate calls see the same samples as long
    // as their hops are equal.
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 0.01f);
    const unsigned long long hop = e.hop();
    // Runs on across frames, so the tones have no phase jump at a frame border.
    unsigned long long t = 0;
    for (int k = 0; k < frames; ++k) {
        e.want_peak(iq ? 0.0 : 300 * bin_hz, 200 * bin_hz, 3 * bin_hz);
        if (iq) {
            // Asked for again on every frame and not kept, because a fail-over can change the
            // engine behind the buffer.
            cf* in = e.input_iq();
            for (unsigned long long i = 0; i < hop; ++i, ++t)
                in[i] = cf(noise(random), noise(random)) + 0.3f * std::polar(1.0f, 0.05f * t) +
                        0.1f * std::polar(1.0f, -0.11f * t);
        } else {
            short* in = e.input();
            // The tones reach at most 3900 and the noise has a deviation of 30, so the sum stays
            // well inside a short.
            for (unsigned long long i = 0; i < hop; ++i, ++t)
                in[i] = static_cast<short>(std::lround(3000 * std::sin(0.9 * t) + 900 * std::sin(0.23 * t) +
                                                       3000 * noise(random)));
        }
        // The callback may not run during a call, as on the first frame of an engine that delivers
        // late, so the returned list can be shorter than the number of frames.
        bool ok = e.frame(k, [&](const SpectrumResults& s) { out.push_back(copy(s, r)); });
        if (results) results->push_back(ok);
    }
    return out;
}

// The largest deviation as a share of the row's largest value, so that samples near zero don't
// inflate the error. With a largest value of 2, being off by 0.0001 gives 5e-5. An all-zero
// reference row falls back to the absolute error.
double row_error(const std::vector<cf>& got, const std::vector<cf>& want) {
    double worst = 0, size = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        worst = std::max<double>(worst, std::abs(got[i] - want[i]));
        size = std::max<double>(size, std::abs(want[i]));
    }
    return size > 0 ? worst / size : worst;
}

void expect_same(const Delivered& gpu, const Delivered& cpu, const std::string& where) {
    // A failed ASSERT leaves only this helper; the calling test goes on with its next frame.
    ASSERT_EQ(gpu.rows.size(), cpu.rows.size());
    for (std::size_t i = 0; i < cpu.rows.size(); ++i)
        EXPECT_LE(row_error(gpu.rows[i], cpu.rows[i]), 1e-4) << where << " row " << i;
    for (std::size_t v = 0; v < cpu.views.size(); ++v) {
        // Pixels are compared against the view's brightest one, since a fixed tolerance would be
        // too strict or too loose as the signal level changes.
        float top = 0;
        for (float p : cpu.views[v]) top = std::max(top, p);
        for (std::size_t p = 0; p < cpu.views[v].size(); ++p)
            EXPECT_NEAR(gpu.views[v][p], cpu.views[v][p], 1e-4 * top) << where << " view " << v << " pixel " << p;
    }
    // Must stay an ASSERT: the lines below read gpu.peak on the strength of cpu.peak being set.
    ASSERT_EQ(gpu.peak.has_value(), cpu.peak.has_value()) << where;
    if (cpu.peak) {
        EXPECT_EQ(gpu.peak->first, cpu.peak->first) << where;
        EXPECT_NEAR(gpu.peak->second, cpu.peak->second, 1e-4 * cpu.peak->second) << where;
    }
}

// Builds a CPU engine just for the text it writes and drops it again, so the expected messages
// follow the CPU engine's own wording on whatever machine the tests run.
std::string cpu_description(bool iq, double rate, unsigned long long n, unsigned decimation = 1) {
    std::string text;
    if (iq) cpu_receive_engine_iq(rate, n, 0, text);
    else cpu_receive_engine(rate, n, decimation, 0, text);
    return text;
}

// A CPU engine whose frames fail: the engine after a fail-over failing in turn.
class FailingEngine final : public RawSpectrum {
public:
    // The wrapped engine supplies real ids, buffers and sizes, so a caller can register work and
    // write input as usual; only frame() fails, without ever running the callback.
    explicit FailingEngine(std::shared_ptr<RawSpectrum> inner) : inner_(std::move(inner)) {}
    int add_row(double c, std::vector<long long> b, std::vector<cf> f) override {
        return inner_->add_row(c, std::move(b), std::move(f));
    }
    int add_view(double c, std::vector<long long> b, std::vector<unsigned long long> s) override {
        return inner_->add_view(c, std::move(b), std::move(s));
    }
    void remove(int id) override { inner_->remove(id); }
    void want_peak(double c, double w, double g) override { inner_->want_peak(c, w, g); }
    unsigned long long hop() const override { return inner_->hop(); }
    unsigned decimation() const override { return inner_->decimation(); }
    void reset() override {}
    short* input() override { return inner_->input(); }
    cf* input_iq() override { return inner_->input_iq(); }
    bool frame(unsigned long long, const std::function<void(const SpectrumResults&)>&) override { return false; }
    int in_flight() const override { return 0; }

private:
    std::shared_ptr<RawSpectrum> inner_;
};

// The USB log, where the GPU choice is noted, goes into a folder of the test's own.
class OwnStateFolder : public ::testing::Environment {
public:
    void SetUp() override {
        // The folder has to exist before the variable can name a path in it; TearDown() goes the
        // other way and restores the variable before the folder is removed.
        dir_ = std::make_unique<TempDir>();
        local_ = std::make_unique<ScopedEnv>("LOCALAPPDATA", (*dir_ / "local").string());
    }
    void TearDown() override {
        local_.reset();
        dir_.reset();
    }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<ScopedEnv> local_;
};
// Registers during static initialisation, before the tests start. GoogleTest owns the environment
// and deletes it, so nothing here may do so; the pointer is kept only to have something to
// initialise.
[[maybe_unused]] const auto* const state_folder = ::testing::AddGlobalTestEnvironment(new OwnStateFolder);

constexpr double iq_rate = 192000;
constexpr unsigned long long iq_n = 4096;

}  // namespace

TEST(GpuEngine, StandInGivesTheCpuEnginesResultsOneFrameLater) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    // Clears any value from the surrounding environment, which could otherwise make a frame fail
    // in the middle of the comparison.
    ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", std::nullopt);
    struct Case {
        bool iq;
        double rate;
        unsigned long long n;
        unsigned decimation;
    };
    for (const Case& c : {Case{true, iq_rate, iq_n, 1}, Case{false, 4e6, 2048, 2}, Case{false, 2e6, 4096, 1}}) {
        std::string name, description;
        auto gpu = c.iq ? gpu_receive_engine_iq(c.rate, c.n, name, description)
                        : gpu_receive_engine(c.rate, c.n, c.decimation, name, description);
        ASSERT_TRUE(gpu) << description;
        EXPECT_EQ(name, "CPU stand-in");
        // One frame in flight is what makes results arrive a call late: the call for frame k
        // delivers frame k - 1.
        EXPECT_EQ(gpu->in_flight(), 1);
        std::string text;
        auto cpu = c.iq ? cpu_receive_engine_iq(c.rate, c.n, 1, text)
                        : cpu_receive_engine(c.rate, c.n, c.decimation, 1, text);
        ASSERT_EQ(gpu->hop(), cpu->hop());
        // n counts bins after decimation, so the real case with n = 2048 and decimation 2 has 4e6
        // / 4096 = 976.5625 Hz per bin.
        const double bin_hz = c.rate / static_cast<double>(c.n * (c.iq ? 1 : c.decimation));
        Registered on_gpu = register_work(*gpu, bin_hz, c.iq);
        Registered on_cpu = register_work(*cpu, bin_hz, c.iq);
        const int frames = 7;
        auto got = run_frames(*gpu, on_gpu, frames, c.iq, bin_hz);
        auto want = run_frames(*cpu, on_cpu, frames, c.iq, bin_hz);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(frames - 1));  // the last frame is still in flight
        ASSERT_EQ(want.size(), static_cast<std::size_t>(frames));
        // Two empty peaks would compare as equal in expect_same(), so this makes sure that peaks
        // were really found.
        ASSERT_TRUE(want.back().peak.has_value());
        // The lateness shifts only when a result arrives, not its place in the list: got[k] and
        // want[k] both belong to frame k.
        for (int k = 0; k < frames - 1; ++k)
            expect_same(got[k], want[k], (c.iq ? "iq" : "real") + std::string(" frame ") + std::to_string(k));
    }
}

TEST(GpuEngine, OffChoosesTheCpuAndSaysSo) {
    std::string description;
    auto engine = receive_engine_iq(iq_rate, iq_n, "off", description);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->in_flight(), 0);
    // The reason is added in brackets behind the CPU engine's own text, and the other cases that
    // fall back to the CPU expect the same form.
    EXPECT_EQ(description, cpu_description(true, iq_rate, iq_n) + " (GPU: --gpu off)");
}

TEST(GpuEngine, WithoutTheLibraryTheCpuCarriesTheReason) {
    TempDir dir;
    // The folder "nowhere" is never created, so no library can turn up at this path.
    const std::string missing = (dir / "nowhere" / "libmorlith-gpu.so").string();
    ScopedEnv library("MORLITH_GPU_LIBRARY", missing);
    std::string description;
    auto engine = receive_engine_iq(iq_rate, iq_n, "auto", description);
    ASSERT_TRUE(engine);
    EXPECT_EQ(description,
              cpu_description(true, iq_rate, iq_n) + " (GPU: GPU library not found (" + missing + "))");
    const std::string report = gpu_status_report();
    // The line breaks at both ends of the pattern make it match a whole line of the report, not a
    // part of a longer one.
    EXPECT_NE(report.find("\nGPU library: " + missing + " (missing) (MORLITH_GPU_LIBRARY)\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\nGPU library loaded: no - GPU library not found (" + missing + ")\n"), std::string::npos)
        << report;
    EXPECT_NE(report.find("\nGPU in this program: CPU (GPU library not found (" + missing + "))\n"),
              std::string::npos)
        << report;
}

TEST(GpuEngine, NoDriverIsTheReasonWhenNothingIsOverridden) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", std::nullopt);
    if (!gpu_system::driver().empty()) GTEST_SKIP() << "an NVIDIA driver is installed here";
    std::string description;
    auto engine = receive_engine(4e6, 2048, 2, "auto", description);
    ASSERT_TRUE(engine);
    EXPECT_EQ(description, cpu_description(false, 4e6, 2048, 2) + " (GPU: no NVIDIA driver)");
    const std::string report = gpu_status_report();
    // rfind() with position 0 looks at the start only, so this checks that the report begins with
    // the driver line.
    EXPECT_EQ(report.rfind("NVIDIA driver (libcuda.so.1): not present (no NVIDIA driver)\n", 0), 0u) << report;
    EXPECT_NE(report.find("\nGPU library loaded: no - no NVIDIA driver\n"), std::string::npos) << report;
}

#ifdef MORLITH_GPU_FILE
TEST(GpuEngine, TheRealLibraryLoadsAndFindsNoGpuHere) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_FILE);
    if (!gpu_system::driver().empty()) GTEST_SKIP() << "an NVIDIA driver is installed here";
    std::string description;
    auto engine = receive_engine_iq(iq_rate, iq_n, "auto", description);
    ASSERT_TRUE(engine);
    const std::string cpu = cpu_description(true, iq_rate, iq_n);
    // Only the beginning is compared, as the text after it goes on with more of the driver's
    // message.
    EXPECT_EQ(description.rfind(cpu + " (GPU: no NVIDIA driver (No CUDA GPU", 0), 0u) << description;
    const std::string report = gpu_status_report();
    EXPECT_NE(report.find("\nGPU library loaded: yes (ABI 6)\n"), std::string::npos) << report;
    EXPECT_EQ(report.find("cuFFT (libcufft.so.12): none found"), std::string::npos) << report;
    std::printf("%s", report.c_str());
}
#endif

TEST(GpuEngine, AnAbiFourLibraryIsFromAnotherVersion) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN_ABI4);
    std::string description;
    auto engine = receive_engine(4e6, 2048, 2, "auto", description);
    ASSERT_TRUE(engine);
    EXPECT_EQ(description, cpu_description(false, 4e6, 2048, 2) + " (GPU: GPU library is from another version)");
    // The refused library can still be asked for its ABI number, so a refusal doesn't mean that
    // get() has nothing to return.
    EXPECT_EQ(GpuLibrary::get()->abi, 4);
    EXPECT_NE(gpu_status_report().find("\nGPU library loaded: no - GPU library is from another version\n"),
              std::string::npos);
}

TEST(GpuEngine, AnAbiFiveLibraryServesRealInputOnly) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN_ABI5);
    std::string description;
    auto real = receive_engine(4e6, 2048, 2, "auto", description);
    ASSERT_TRUE(real);
    EXPECT_EQ(description, "GPU (CPU stand-in)");
    // Read before the second engine is chosen, while the real-input engine is the latest result.
    EXPECT_EQ(gpu_last_result(), "GPU (CPU stand-in)");
    auto iq = receive_engine_iq(iq_rate, iq_n, "auto", description);
    ASSERT_TRUE(iq);
    EXPECT_EQ(description, cpu_description(true, iq_rate, iq_n) + " (GPU: GPU library ABI 5 has no complex-input "
                                                                  "engine (" + std::string(morlith_version) +
                               " needs ABI 6: reinstall the GPU library))");
}

TEST(GpuEngine, AnInjectedFailureAtFrameZeroFailsTheFirstFrame) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    TempDir dir;
    // "0" names the first frame, while an empty value means no injection. Reading the empty value
    // as the number 0 would break the second round.
    for (const char* value : {"0", ""}) {
        ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", std::string(value));
        std::string name, description;
        auto gpu = gpu_receive_engine_iq(iq_rate, iq_n, name, description);
        ASSERT_TRUE(gpu);
        StderrCapture err(dir / "stderr");
        const bool ok = gpu->frame(0, [](const SpectrumResults&) {});
        // Ends the capture before the checks, which read what was collected up to here.
        err.restore();
        if (*value) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.text(), "GPU receive engine: failure injected at frame 0 (MORLITH_GPU_FAIL_FRAME)\n");
            EXPECT_FALSE(gpu->frame(1, [](const SpectrumResults&) {}));  // dead for good
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(err.text(), "");
        }
    }
}

TEST(GpuEngine, FailOverMovesEveryRowAndViewToTheCpuUnderTheSameIds) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", "5");
    TempDir dir;
    std::string description;
    auto engine = receive_engine_iq(iq_rate, iq_n, "auto", description);
    ASSERT_TRUE(engine);
    EXPECT_EQ(description, "GPU (CPU stand-in)");
    // Set while the GPU is still in charge; the check on threads() below shows that the setting
    // reaches the CPU engine that is created later.
    engine->share(3);
    const double bin_hz = iq_rate / iq_n;
    Registered r = register_work(*engine, bin_hz, true);
    // Rows and views draw from one series of ids starting at 1: five rows take 1 to 5 and the two
    // views 6 and 7.
    EXPECT_EQ(r.rows.front(), 1);
    EXPECT_EQ(r.views.back(), 7);
    std::string text;
    auto reference = cpu_receive_engine_iq(iq_rate, iq_n, 1, text);
    Registered on_reference = register_work(*reference, bin_hz, true);

    std::vector<bool> oks;
    StderrCapture err(dir / "stderr");
    auto got = run_frames(*engine, r, 12, true, bin_hz, &oks);
    err.restore();
    auto want = run_frames(*reference, on_reference, 12, true, bin_hz);
    // The call for frame 5 reports success too, because the switch to the CPU happens inside it; a
    // caller learns of the loss only from the missing results.
    EXPECT_EQ(oks, std::vector<bool>(12, true));
    EXPECT_EQ(err.text(), "GPU receive engine: failure injected at frame 5 (MORLITH_GPU_FAIL_FRAME)\n"
                          "Receive engine: the GPU (CPU stand-in) failed; the capture continues on the " +
                              cpu_description(true, iq_rate, iq_n) +
                              " from the next frame (the frame in flight is lost)\n");
    EXPECT_EQ(gpu_last_result(), "CPU (the GPU (CPU stand-in) failed)");  // what reports name from now on
    EXPECT_EQ(engine->in_flight(), 0);
    EXPECT_EQ(engine->threads(), 3u);  // the share setting went over with the rows
    // Frames 0-3 from the GPU, 4 and 5 lost, then 6-11 from the CPU under the same ids;
    // from frame 7 the CPU engine's overlap holds signal again.
    ASSERT_EQ(got.size(), 4u + 6u);
    for (int k = 0; k < 4; ++k) expect_same(got[k], want[k], "gpu frame " + std::to_string(k));
    // Two lost frames shift the list by two, so frame 7 is got[5]. Frame 6 is got[4] and is left
    // out, since the CPU engine had no earlier signal to overlap with.
    for (int k = 7; k < 12; ++k) expect_same(got[k - 2], want[k], "cpu frame " + std::to_string(k));
    // The next id is 8, so numbering carries on across the fail-over and can't collide with ids
    // handed out before it.
    EXPECT_EQ(engine->add_row(0.0, transform_order(5, 32), std::vector<cf>(32, cf(1, 0))), 8);
    engine->remove(1);
    // Removing an id a second time has to be harmless and must leave the other rows in place.
    engine->remove(1);
    EXPECT_TRUE(engine->frame(12, [&](const SpectrumResults& s) {
        EXPECT_EQ(s.row(1), nullptr);
        EXPECT_NE(s.row(2), nullptr);
        EXPECT_NE(s.row(8), nullptr);
    }));
}

TEST(GpuEngine, ASecondFailureEndsTheFrame) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", "2");
    TempDir dir;
    for (bool cpu_starts : {true, false}) {
        std::string description;
        // Takes one function for each kind of engine. The second stands for a CPU engine that
        // either starts and then fails on its first frame, or can't start at all and returns null.
        // Its return type is spelled out because the two return statements have different types.
        auto engine = choose_receive_engine(
            "auto", description,
            [](std::string& name, std::string& text) { return gpu_receive_engine_iq(iq_rate, iq_n, name, text); },
            [cpu_starts](std::string& text) -> std::shared_ptr<RawSpectrum> {
                if (!cpu_starts) return nullptr;
                return std::make_shared<FailingEngine>(cpu_receive_engine_iq(iq_rate, iq_n, 1, text));
            });
        ASSERT_TRUE(engine);
        StderrCapture err(dir / "stderr");
        auto none = [](const SpectrumResults&) {};
        EXPECT_TRUE(engine->frame(0, none));
        EXPECT_TRUE(engine->frame(1, none));
        // With a CPU engine the switch itself counts as success and the failure shows at frame 3;
        // without one, frame 2 already fails. From then on both cases stay failed.
        EXPECT_EQ(engine->frame(2, none), cpu_starts);  // the fail-over, when a CPU engine starts
        EXPECT_FALSE(engine->frame(3, none));
        EXPECT_FALSE(engine->frame(4, none));
    }
}

TEST(GpuEngine, TheFramesAFailOverLosesBecomeSilenceInTheChannels) {
    ScopedEnv library("MORLITH_GPU_LIBRARY", MORLITH_GPU_STAND_IN);
    ScopedEnv fail("MORLITH_GPU_FAIL_FRAME", "5");
    const double rate = 64000, centre = 14076000;
    std::vector<std::complex<float>> input(64000);
    for (std::size_t t = 0; t < input.size(); ++t) input[t] = 0.2f * std::polar(1.0f, 0.3f * static_cast<float>(t));
    std::vector<std::size_t> lengths;
    // "off" runs first and gives the reference length in lengths[0]; "auto" loses frames on the
    // way and has to match it.
    for (const char* choice : {"off", "auto"}) {
        Channelizer channels(rate, centre, {14074000.0}, 3000, 1.0);
        std::string description;
        // The channelizer comes first because its frame geometry sets the size of the engine it is
        // then given.
        channels.receive_from(receive_engine_iq(rate, channels.frame_geometry().first, choice, description), true);
        TempDir dir;
        StderrCapture err(dir / "stderr");
        const auto audio = channels.process(input);
        err.restore();
        ASSERT_EQ(audio.size(), 1u);
        lengths.push_back(audio[0].size());
    }
    // Frames 4 and 5 are lost to the fail-over; without their silence the channel
    // would be 2 x 384 samples short.
    EXPECT_EQ(lengths[1], lengths[0]);
}
