// Throughput of the per-block work every complex-sample radio does: the IQ level
// meter over each block, and the hand-over through the sample queue.
#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "engine/radio/iq_levels.hpp"
#include "engine/radio/sample_queue.hpp"

namespace {

// One rtl_tcp read: 32768 pairs.
void BM_IQLevelRecord(benchmark::State& state) {
    std::vector<std::complex<float>> block(32768, {0.25f, -0.125f});
    IQLevelMonitor meter;
    double t = 1.7e9;
    for (auto _ : state) {
        meter.record(block, t);
        t += 0.01;
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(block.size()));
}
BENCHMARK(BM_IQLevelRecord);

// Push and pop of 32768-sample blocks; the pop merges to the 20 ms wake size.
void BM_SampleQueueHandOver(benchmark::State& state) {
    SampleQueue queue(1 << 24, 48000);
    for (auto _ : state) {
        for (int i = 0; i < 4; ++i) {
            IQBlock b;
            b.samples.assign(32768, {0.1f, 0.1f});
            queue.push(std::move(b));
        }
        IQBlock out;
        queue.pop(out);  // two blocks merged
        queue.pop(out);
        benchmark::DoNotOptimize(out.samples.data());
    }
    state.SetItemsProcessed(state.iterations() * 4 * 32768);
}
BENCHMARK(BM_SampleQueueHandOver);

}  // namespace

BENCHMARK_MAIN();
