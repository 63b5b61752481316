// One refresh of the receiver pages (App::update): four SDRplay receivers and ten ticked
// bands, the planner's memo warm. Run under Xvfb: xvfb-run -a page_refresh_bench [--smoke]
// Five runs of 60 refreshes: the median and the worst refresh of each run, as least, median
// and greatest over the runs. Target: at most 16 ms a refresh (met when the median is).
// --smoke: one short run that sets no figure against its target (bench_figures.hpp).
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "bench/bench_figures.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/sealed_desktop.hpp"

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    try {
        harness::TemporaryHome home("morlith-page-bench");
        std::filesystem::path dir = home.path();
        launcher::SessionProfile s;
        s.values = {{"mode", "decoder"},   {"bands", "160,80,60,40,30,20,17,15,12,10"},
                    {"modes", "FT8,FT4"},  {"all-txt", (dir / "ALL.TXT").string()},
                    {"workers", "1"},      {"pskreporter", "false"},
                    {"wsprnet", "false"}};
        for (int i = 0; i < 4; ++i) {
            launcher::ReceiverProfile r;
            r.serial = "DX" + std::to_string(i + 1);
            r.model = "RSPdx";
            r.enabled = true;
            r.values = {{"backend", "sdrplay"}};
            s.receivers.push_back(r);
        }
        std::string session = (dir / "bench.conf").string();
        launcher::save_session(session, s);
        App app;
        selftest::seal(app);
        start_window(app, {session});
        harness::pump(200);
        app.pages().changed();  // the memo warms
        std::printf("machine: load average %s at the start\n", bench::load_average().c_str());
        std::vector<double> medians, worst;
        const int runs = smoke ? 1 : 5, refreshes = smoke ? 3 : 60;
        for (int r = 0; r < runs; ++r) {
            std::vector<double> times;
            for (int i = 0; i < refreshes; ++i) {
                auto t = std::chrono::steady_clock::now();
                app.pages().changed();
                times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
            }
            const auto one = bench::spread(times);
            medians.push_back(one.median);
            worst.push_back(one.max);
            harness::pump(100);
        }
        // The plan must hold: a failing plan is cheaper and would flatter the figure.
        harness::require(app.pages().planned().size() == 4, "the bench's session does not plan four receivers");
        bench::Report report;
        report.smoke = smoke;
        report.line("page refresh (4 receivers x 10 bands, memo warm), median of a run", medians, "ms", 16, "%.2f");
        report.line("page refresh, worst of a run", worst, "ms", 0, "%.2f");
        std::printf("load average at the end: %s\n", bench::load_average().c_str());
        return report.finish();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_refresh_bench: %s\n", e.what());
        return 1;
    }
}
