// One refresh of the receiver pages (App::update): four SDRplay receivers and ten ticked
// bands, the planner's memo warm. Run under Xvfb: xvfb-run -a page_refresh_bench [--smoke]
// Target: at most 16 ms a refresh.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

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
        std::vector<double> times;
        int runs = smoke ? 3 : 60;
        for (int i = 0; i < runs; ++i) {
            auto t = std::chrono::steady_clock::now();
            app.pages().changed();
            times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
        }
        std::sort(times.begin(), times.end());
        // The plan must hold: a failing plan is cheaper and would flatter the figure.
        harness::require(app.pages().planned().size() == 4, "the bench's session does not plan four receivers");
        std::printf("page refresh (4 receivers x 10 bands, memo warm): median %.2f ms, worst %.2f ms (target 16 ms)\n",
                    times[times.size() / 2], times.back());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "page_refresh_bench: %s\n", e.what());
        return 1;
    }
}
