// The receiver planner's costs against its targets: a first plan of 4 receivers and 10
// bands, the worst case of 12 groups on 16 receivers, a memo hit, and the band choices of
// every preset band. --smoke runs each once and prints the figures without judging them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "gui/planner/planner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        auto start = Clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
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

void line(const char* what, double value, const char* unit, double target, bool smoke, int& missed) {
    bool ok = value <= target;
    if (!ok && !smoke) ++missed;
    std::printf("%-44s %10.3f %s  (target <= %g %s)%s\n", what, value, unit, target, unit,
                smoke ? "" : (ok ? "" : "  MISSED"));
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::string(argv[1]) == "--smoke";
    // Profile folders of a scratch place, never the user's.
    auto scratch = std::filesystem::temp_directory_path() / "morlith-planner-bench";
    ::setenv("LOCALAPPDATA", (scratch / "local").c_str(), 1);
    ::setenv("APPDATA", (scratch / "roaming").c_str(), 1);
    const int runs = smoke ? 1 : 21;
    int missed = 0;

    auto four = session("160,80,60,40,30,20,17,15,12,10", 4);
    double first = median_ms(runs, [&] { (void)launcher::plan_uncached(four); });
    line("first plan, 4 receivers x 10 bands", first, "ms", 10, smoke, missed);

    auto worst = session("160,80,60,40,30,20,17,15,12,10,6,2", 16);
    double heavy = median_ms(smoke ? 1 : 5, [&] { (void)launcher::plan_uncached(worst); });
    line("worst case, 12 groups x 16 receivers", heavy, "ms", 100, smoke, missed);

    // One RX-888 among them: the search loses its 7.2 MHz window bound.
    auto mixed = worst;
    mixed.receivers.back().values["backend"] = "rx888";
    heavy = median_ms(smoke ? 1 : 5, [&] { (void)launcher::plan_uncached(mixed); });
    line("worst case with one RX-888 among them", heavy, "ms", 100, smoke, missed);

    (void)launcher::plan_receivers(four);
    const int hits = smoke ? 10 : 10000;
    double memo = median_ms(runs, [&] {
                      for (int i = 0; i < hits; ++i) (void)launcher::plan_receivers(four);
                  }) *
                  1000.0 / hits;
    line("memo hit", memo, "us", 50, smoke, missed);

    // One receiver already holding 20 m: most other bands fail and are diagnosed one by one.
    auto picker = session("20", 1);
    double choices = median_ms(smoke ? 1 : 11, [&] { (void)launcher::choices_uncached(picker); });
    line("band choices, all preset bands, 1 receiver", choices, "ms", 200, smoke, missed);
    auto wide = session("160,40,20,10", 3);
    choices = median_ms(smoke ? 1 : 11, [&] { (void)launcher::choices_uncached(wide); });
    line("band choices, all preset bands, 3 receivers", choices, "ms", 200, smoke, missed);

    std::filesystem::remove_all(scratch);
    return missed == 0 ? 0 : 1;
}
