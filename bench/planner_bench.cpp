// The receiver planner's costs against its targets: a first plan of 4 receivers and 10
// bands, the worst case of 12 groups on 16 receivers, a memo hit, and the band choices of
// every preset band, each measured several times (at least five) and printed as least,
// median and greatest beside its target (met when the median meets it). --smoke runs each
// once and sets no figure against its target: it checks that each was measured and that the
// judge works (bench_figures.hpp).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_figures.hpp"
#include "gui/planner/planner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<double> samples_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return times;
}

launcher::SessionProfile session(const std::string& bands, int receivers) {
    launcher::SessionProfile s;
    s.values = {{"mode", "decoder"}, {"modes", "FT8,FT4"}, {"bands", bands}};
    for (int i = 0; i < receivers; ++i) {
        launcher::ReceiverProfile r;
        r.serial = "RX" + std::to_string(10 + i);
        r.model = "RSPdx";
        r.enabled = true;
        s.receivers.push_back(r);
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    // Profile folders of a scratch place, never the user's.
    auto scratch = std::filesystem::temp_directory_path() / "morlith-planner-bench";
    ::setenv("LOCALAPPDATA", (scratch / "local").c_str(), 1);
    ::setenv("APPDATA", (scratch / "roaming").c_str(), 1);
    const int runs = smoke ? 1 : 21;
    bench::Report report;
    report.smoke = smoke;
    std::printf("machine: load average %s at the start\n", bench::load_average().c_str());

    auto four = session("160,80,60,40,30,20,17,15,12,10", 4);
    report.line("first plan, 4 receivers x 10 bands", samples_ms(runs, [&] { (void)launcher::plan_uncached(four); }),
                "ms", 10, "%.2f");

    auto worst = session("160,80,60,40,30,20,17,15,12,10,6,2", 16);
    report.line("worst case, 12 groups x 16 receivers",
                samples_ms(smoke ? 1 : 5, [&] { (void)launcher::plan_uncached(worst); }), "ms", 100);

    // One RX-888 among them: the search loses its 7.2 MHz window bound.
    auto mixed = worst;
    mixed.receivers.back().values["backend"] = "rx888";
    report.line("worst case with one RX-888 among them",
                samples_ms(smoke ? 1 : 5, [&] { (void)launcher::plan_uncached(mixed); }), "ms", 100);

    (void)launcher::plan_receivers(four);
    const int hits = smoke ? 10 : 10000;
    auto memo = samples_ms(runs, [&] {
        for (int i = 0; i < hits; ++i) (void)launcher::plan_receivers(four);
    });
    for (double& m : memo) m = m * 1000.0 / hits;
    report.line("memo hit", memo, "us", 50, "%.2f");

    // One receiver already holding 20 m: most other bands fail and are diagnosed one by one.
    auto picker = session("20", 1);
    report.line("band choices, all preset bands, 1 receiver",
                samples_ms(smoke ? 1 : 11, [&] { (void)launcher::choices_uncached(picker); }), "ms", 200, "%.2f");
    auto wide = session("160,40,20,10", 3);
    report.line("band choices, all preset bands, 3 receivers",
                samples_ms(smoke ? 1 : 11, [&] { (void)launcher::choices_uncached(wide); }), "ms", 200, "%.2f");
    // The desktop benchmark's station as its window plans it: the defaults of every setting
    // (known-frequency windows on), four receivers at 2 MS/s, each with a band pinned.
    auto pinned = session("20,40,30,17", 4);
    for (const auto& [key, value] : launcher::defaults()) pinned.values.emplace(key, value);
    pinned.values["modes"] = "FT8";
    const char* bands[] = {"20", "40", "30", "17"};
    for (int i = 0; i < 4; ++i) {
        pinned.receivers[static_cast<std::size_t>(i)].values = {{"backend", "sdrplay"}, {"sample-rate", "2000000"}};
        pinned.assignments[bands[i]] = pinned.receivers[static_cast<std::size_t>(i)].serial;
    }
    report.line("band choices, all preset bands, 4 receivers at 2 MS/s with their bands pinned",
                samples_ms(smoke ? 1 : 11, [&] { (void)launcher::choices_uncached(pinned); }), "ms", 200, "%.2f");
    std::printf("load average at the end: %s\n", bench::load_average().c_str());

    std::filesystem::remove_all(scratch);
    return report.finish() == 0 ? 0 : 1;
}
