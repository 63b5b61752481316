#include "gui/selftest/switches.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "gtk_shared/ui_scale.hpp"
#include "gui/planner/plan.hpp"
#include "gui/selftest/activity_tests.hpp"
#include "gui/selftest/frequency_tests.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/selftest/live_audio_tests.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/selftest/self_tests.hpp"
#include "gui/selftest/window_validation.hpp"
#include "gui/shell/app.hpp"

namespace selftest {

namespace {

// The toolkit alone, for the scenarios that build no main window.
void toolkit() {
    if (!gtk_init_check(nullptr, nullptr))
        throw std::runtime_error("No graphical display is available.");
    std::setlocale(LC_NUMERIC, "C");
}

// The window of a self-test: started sealed with the given session.
void open(App& app, const StartOptions& options) {
    selftest::seal(app);
    start_window(app, {options.config});
}

// The window goes, then the pass line.
int passed(App& app, const char* line) {
    gtk_widget_destroy(app.window());
    std::puts(line);
    return 0;
}

int waterfall(App&, const StartOptions&) {
    toolkit();
    ui_scale::set_factor(ui_scale::resolve(SealedDesktop().interface_size(), nullptr));
    listening_gui::audio_waterfall_self_test();
    std::puts("Waterfall gestures and bounded history passed");
    return 0;
}

int sharing(App&, const StartOptions&) {
    toolkit();
    return sharing_self_test() ? 0 : 1;
}

int display(App& app, const StartOptions& options) {
    // The one self-test that keeps its choices in activity.ini for the next run.
    selftest::seal(app).choices = true;
    open(app, options);
    display_self_test(app);
    std::puts("Activity display startup, tabs, profiles and saved edits passed");
    return 0;
}

int meters(App& app, const StartOptions& options) {
    harness::TemporaryHome home("morlith-self-test");
    open(app, options);
    meters_self_test(app);
    return 0;
}

// The scenario on a fresh configuration and state folder and on a copy of the given
// session: what it saves never reaches the user's own files.
StartOptions on_copy(const harness::TemporaryHome& home, const StartOptions& options) {
    StartOptions copy = options;
    copy.config = home.copy(options.config);
    return copy;
}

int live_audio(App& app, const StartOptions& options) {
    // It saves the test receiver's session and writes an observation into the history.
    harness::TemporaryHome home("morlith-self-test");
    open(app, options);
    live_audio_self_test(app);
    return passed(app, "GUI live add/remove, counters and background historical restore passed");
}

int activity(App& app, const StartOptions& options) {
    harness::TemporaryHome home("morlith-self-test");
    open(app, options);
    activity_self_test(app);
    return passed(
        app,
        "Receiver cards, wide/narrow layouts, Logs tab, graph controls and refresh cadence passed");
}

int discovery(App& app, const StartOptions& options) {
    harness::TemporaryHome home("morlith-self-test");
    open(app, options);
    discovery_self_test(app);
    return passed(app, "Discovery error, timeout, profile preservation and recovery passed");
}

// Both frequency scenarios: a fresh configuration and state folder, since they count log
// entries; a failure says what the check showed last.
int frequency(App& app, const StartOptions& options, bool live) {
    harness::TemporaryHome home("morlith-self-test");
    app.sessions().set_profile_path(launcher::config_path("session.conf"));
    open(app, options);
    try {
        if (live)
            frequency_live_self_test(app);
        else
            frequency_self_test(app);
    } catch (const std::exception& e) {
        std::string failure = e.what();
        if (auto c = app.frequency().current(); c && c->message)
            std::cerr << "The check showed: " << gtk_label_get_text(GTK_LABEL(c->message)) << "\n";
        if (app.supervisor().receiving()) app.supervisor().stop();
        throw std::runtime_error(failure);
    }
    return passed(app, live ? "Frequency calibration through a running receiver passed"
                            : "Frequency check measurement, correction, reversed receiver, "
                              "silence, failure and cancel "
                              "passed");
}

int retune(App& app, const StartOptions& options) {
    // Start and Apply and Save write the session: never the user's own, nor the given file.
    harness::TemporaryHome home("morlith-self-test");
    open(app, on_copy(home, options));
    retune_self_test(app);
    return 0;
}

int configuration(App& app, const StartOptions& options, const std::string& name) {
    harness::TemporaryHome home("morlith-self-test");
    open(app, on_copy(home, options));
    run_self_test(app, name);
    return 0;
}

int process(App& app, const StartOptions& options) {
    harness::TemporaryHome home("morlith-self-test");
    open(app, on_copy(home, options));
    harness::process_self_test(app, !options.config.empty());
    return 0;
}

int window_validation(App& app, const StartOptions& options) {
    // The assistant and the session stages write configuration: never the user's own.
    harness::TemporaryHome home("morlith-self-test");
    open(app, options);
    ValidationOutput out;
    if (run_window_validation(app, out) != 0) throw std::runtime_error(out.failure());
    return 0;
}

}  // namespace

const std::vector<SelfTest>& switches() {
    static const std::vector<SelfTest> table{
        {"--self-test-waterfall", waterfall},
        {"--self-test-sharing", sharing},
        {"--self-test-display", display},
        {"--self-test-meters", meters},
        {"--self-test-live-audio", live_audio},
        {"--self-test-activity", activity},
        {"--self-test-discovery", discovery},
        {"--self-test-frequency-live",
         [](App& app, const StartOptions& o) { return frequency(app, o, true); }},
        {"--self-test-frequency",
         [](App& app, const StartOptions& o) { return frequency(app, o, false); }},
        {"--self-test-retune", retune},
        {"--self-test-apply",
         [](App& app, const StartOptions& o) {
             return configuration(app, o, "--self-test-apply");
         }},
        {"--self-test-process", process},
        {"--self-test-startup",
         [](App& app, const StartOptions& o) {
             return configuration(app, o, "--self-test-startup");
         }},
        {"--self-test", window_validation},
    };
    return table;
}

}  // namespace selftest
