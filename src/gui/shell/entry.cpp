#include "gui/shell/entry.hpp"
#include "gui/shell/self_tests.hpp"
#include "gui/shell/window_validation.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "gui/listening/waterfall.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/activity_tests.hpp"
#include "gui/shell/live_audio_tests.hpp"
#include "gui/shell/frequency_tests.hpp"
#include "gui/shell/guard.hpp"
#include "gui/shell/harness.hpp"
#include "gui/shell/wheel_guard.hpp"
#include "gui/support/crash_note.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "vellix/settings/ui_scale.hpp"

namespace fs = std::filesystem;

namespace {

const char* const style_sheet = R"(
window, dialog, assistant, messagedialog, tooltip { font-family: Sans; font-size: 13px; }
window, dialog, messagedialog, notebook, notebook header, textview, textview text, list, viewport, .view {
  background-color: #0A1420; color: #E9F1F9; }
notebook header tab:checked { background-color: #101E2C; box-shadow: inset 0 -2px #FF7A47; }
notebook header tab:hover { background-color: #17293B; }
notebook header tab { padding: 4px 6px; min-height: 0; }
notebook header tab label { color: #B0C6DA; font-size: 12px; }
notebook header tab:checked label { color: #E9F1F9; }
textview text { font-family: Monospace; font-size: 12px; color: #B0C6DA; }
.card { background-color: #101E2C; border: 1px solid #22384D; border-radius: 12px; padding: 16px; }
.title { font-size: 20px; font-weight: bold; color: #E9F1F9; }
.section { font-size: 15px; font-weight: bold; color: #63B6EE; }
.metric { font-size: 12px; font-weight: bold; color: #63B6EE; padding: 0 6px; }
.muted { color: #B0C6DA; }
.rf-overload { color: #FF7070; font-weight: bold; }
.rf-recovered { color: #FFCF70; font-weight: bold; }
.small { font-size: 12px; color: #7590A8; }
.good { color: #35C759; }
.warning { color: #FFB020; }
.error { color: #FF5247; }
entry, spinbutton, combobox button { background-color: #152838; color: #E9F1F9; border: 1px solid #22384D;
  border-radius: 6px; min-height: 28px; box-shadow: none; }
entry:focus, spinbutton:focus { border-color: #3B9BE0; }
.compact entry, .compact spinbutton, .compact combobox button { min-height: 24px; }
button { background-image: none; background-color: #17293B; color: #E9F1F9; border: 1px solid #22384D;
  border-radius: 7px; padding: 8px 12px; box-shadow: none; }
button:hover { background-color: #22384D; }
button:checked { background-color: #1C3A57; }
button:disabled { color: #6B8093; }
button.primary { background-color: #FF7A47; color: #0A1420; font-weight: bold; }
button.primary:hover { background-color: #FF9268; }
button.primary:active { background-color: #E0622F; }
button.primary:disabled { background-color: #17293B; color: #6B8093; }
.compact button { padding: 4px 8px; }
button:backdrop { background-image: none; background-color: #17293B; color: #E9F1F9; }
button:backdrop label, button label:backdrop { color: #E9F1F9; }
check, radio { min-width: 14px; min-height: 14px; border: 1px solid #7590A8; background-image: none;
  background-color: #152838; box-shadow: none; transition: none; }
check:checked, radio:checked { background-color: #3B9BE0; }
check:checked { -gtk-icon-source: -gtk-icontheme("object-select-symbolic"); color: #FFFFFF; }
check:hover, radio:hover { background-color: #22384D; }
check:checked:hover, radio:checked:hover { background-color: #4AA8EA; }
menu, .menu, .context-menu, menu.background { background-color: #101E2C; color: #E9F1F9; border: 1px solid #22384D; }
menuitem { color: #E9F1F9; background-color: transparent; }
menuitem:hover { background-color: #1C3A57; color: #E9F1F9; }
menuitem:disabled, menuitem:disabled label { color: #6B8093; }
treeview.view:selected, treeview.view:selected:focus, .view:selected { background-color: #1C3A57; color: #E9F1F9; }
.view:backdrop, treeview.view:backdrop { background-color: #0A1420; color: #E9F1F9; }
radio { border-radius: 100px; }
selection, textview text selection { background-color: #3B9BE0; }
scrollbar { background-color: #101E2C; }
label:disabled { color: #6B8093; }
a, link { color: #63B6EE; }
.modetable button { padding: 0 3px; min-height: 18px; border-radius: 4px; }
.modetable label, .modetable expander title { font-size: 12px; }
.console button { min-height: 26px; padding: 3px 10px; }
.console combobox button { padding: 3px 6px; }
scrollbar slider { background-color: #5E86A8; border: none; border-radius: 5px; min-width: 8px; min-height: 8px;
  margin: 1px; }
scrollbar slider:hover { background-color: #7FA9CC; }
scrollbar slider:active { background-color: #3B9BE0; }
button.update { background-color: #E8B339; border-color: #E8B339; color: #0A1420; font-weight: bold;
  padding: 2px 12px; margin: 2px 6px 2px 0; }
button.update:hover { background-color: #F5C95C; }
button.update:disabled { background-color: #6B5A2A; border-color: #6B5A2A; color: #0A1420; }
)";

int interface_size_choice(const App& app, bool self_test) {
    if (self_test) {
        const char* v = std::getenv("MORLITH_TEST_INTERFACE_SIZE");
        return v ? std::atoi(v) : 0;
    }
    GKeyFile* file = g_key_file_new();
    int percent = 0;
    if (g_key_file_load_from_file(file, launcher::config_path("activity.ini").c_str(), G_KEY_FILE_NONE, nullptr)) {
        gchar* v = g_key_file_get_string(file, "Display", "interface-size", nullptr);
        if (v) {
            std::string s = v;
            for (int p = 100; p <= 250; p += 25)
                if (s == std::to_string(p)) percent = p;
            g_free(v);
        }
    }
    g_key_file_unref(file);
    (void)app;
    return percent;
}

}  // namespace

void start_window(App& app, const StartOptions& options) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("No graphical display is available. Run morlith for the CLI.");
    std::setlocale(LC_NUMERIC, "C");
    gdk_event_handler_set(route_event, nullptr, nullptr);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    GtkCssProvider* check = gtk_css_provider_new();
    GError* failure = nullptr;
    if (!gtk_css_provider_load_from_data(check, style_sheet, -1, &failure)) {
        std::string message = failure ? failure->message : "";
        if (failure) g_error_free(failure);
        g_object_unref(check);
        throw std::runtime_error("Theme: " + message);
    }
    g_object_unref(check);
    app.shell.interface_size = interface_size_choice(app, options.self_test);
    ui_scale::set_factor(ui_scale::resolve(app.shell.interface_size, nullptr));
    ui_scale::add_style(gdk_screen_get_default(), style_sheet, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    app.build();
    int width = static_cast<int>(1120 * ui_scale::factor()), height = static_cast<int>(820 * ui_scale::factor());
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        if (area.width > 0 && area.height > 0) {
            width = std::min(width, area.width * 9 / 10);
            height = std::min(height, area.height * 9 / 10);
        }
    }
    gtk_window_set_default_size(GTK_WINDOW(app.shell.window), width, height);
    gtk_widget_show_all(app.shell.window);
    // A tab shown before the others would otherwise be the one the window opens on.
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.shell.notebook), 0);
    ui_scale::follow(GTK_WINDOW(app.shell.window), [&app] { return app.shell.interface_size; },
                     [&app] { app.interface_scaled(); });
    app.interface_scaled();

    try {
        app.config.apply(launcher::defaults(), false);
    } catch (const std::exception& e) {
        app.append(std::string("The built-in defaults could not be applied: ") + e.what(), false, "");
    }
    app.load_known_receivers();
    if (!options.self_test) app.watch_devices();
    if (!options.config.empty()) {
        try {
            app.apply_session(launcher::load_session(options.config));
            app.supervision.profile_path = options.config;
            app.mark_applied();
            app.update();
        } catch (const std::exception& e) {
            app.error(e.what());
        }
    } else {
        app.restore_profile();
    }
    app.append("Ready. Start reception explicitly; no receiver or reporting is started by opening this window.", true,
               "");
}

int gui_main(int argc, char** argv) {
    crash_note::install();
    App app;
    try {
        StartOptions options;
        fs::path folder = platform::program_directory();
        app.supervision.engine_program = folder.empty() ? "morlithw" : (folder / "morlithw").string();
        std::string self_test;
        bool write_diagnostics = false;
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            if (a == "--help") {
                std::fputs("Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner EXECUTABLE]\n"
                           "  --config FILE              session file to load instead of the saved one\n"
                           "  --tuner EXECUTABLE         engine program to start (default morlithw beside this one)\n"
                           "  --write-diagnostics        write the diagnostics report and print its path\n"
                           "  --sharing-check SOCKET CALLSIGN GRID\n"
                           "                             check the web SDR's settings socket for this station\n"
                           "  --self-test[-NAME]         run a built-in self-test: activity, apply, discovery,\n"
                           "                             display, frequency, frequency-live, live-audio, meters,\n"
                           "                             process, retune, sharing, startup, waterfall\n"
                           "  --help                     print this text\n"
                           "  --version                  print the version\n",
                           stdout);
                return 0;
            }
            if (a == "--version") {
                std::printf("morlith-gui %s\n", platform::version);
                return 0;
            }
            if (a == "--sharing-check") {
                if (i + 3 >= argc) throw std::runtime_error("Unknown or incomplete option: " + a);
                if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("No graphical display is available.");
                std::setlocale(LC_NUMERIC, "C");
                return sharing_gui::check_with(argv[i + 1], sharing_gui::Station{argv[i + 2], argv[i + 3]});
            }
            if (a == "--self-test-sharing") {
                if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("No graphical display is available.");
                std::setlocale(LC_NUMERIC, "C");
                return sharing_gui::self_test() ? 0 : 1;
            }
            if ((a == "--config" || a == "--tuner") && i + 1 < argc) {
                std::string value = fs::absolute(argv[++i]).string();
                (a == "--config" ? options.config : app.supervision.engine_program) = value;
            } else if (a == "--write-diagnostics") {
                write_diagnostics = true;
            } else if (a.starts_with("--self-test")) {
                self_test = a;
            } else {
                throw std::runtime_error("Unknown or incomplete option: " + a);
            }
        }
        if (write_diagnostics) {
            // No window: the report takes its settings from the saved session.
            std::cout << App::write_diagnostics(app.diagnostics_input(false)).string() << "\n";
            return 0;
        }
        if (self_test == "--self-test-waterfall") {
            if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("No graphical display is available.");
            std::setlocale(LC_NUMERIC, "C");
            ui_scale::set_factor(ui_scale::resolve(interface_size_choice(app, true), nullptr));
            listening_gui::audio_waterfall_self_test();
            std::puts("Waterfall gestures and bounded history passed");
            return 0;
        }
        if (self_test == "--self-test-process") {
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            harness::process_self_test(app, !options.config.empty());
            return 0;
        }
        if (self_test == "--self-test-frequency-live" || self_test == "--self-test-frequency") {
            // A fresh configuration and state folder: the scenarios count log entries.
            harness::TemporaryHome home("morlith-self-test");
            app.supervision.profile_path = launcher::config_path("session.conf");
            app.shell.test_mode = true;
            start_window(app, {options.config, true});
            try {
                if (self_test == "--self-test-frequency")
                    frequency_self_test(app);
                else
                    frequency_live_self_test(app);
            } catch (const std::exception& e) {
                std::cerr << "Self-test failed: " << e.what() << "\n";
                if (auto c = app.frequency.current; c && c->message)
                    std::cerr << "The check showed: " << gtk_label_get_text(GTK_LABEL(c->message)) << "\n";
                if (app.receiving()) app.stop();
                return 1;
            }
            gtk_widget_destroy(app.shell.window);
            app.shell.window = nullptr;
            std::puts(self_test == "--self-test-frequency"
                          ? "Frequency check measurement, correction, reversed receiver, silence, failure and cancel "
                            "passed"
                          : "Frequency calibration through a running receiver passed");
            return 0;
        }
        if (self_test == "--self-test-display") {
            // The one self-test that keeps its choices in activity.ini for the next run.
            options.self_test = true;
            app.shell.test_mode = true;
            app.shell.test_preferences = true;
            start_window(app, options);
            display_self_test(app);
            std::puts("Activity display startup, tabs, profiles and saved edits passed");
            return 0;
        }
        if (self_test == "--self-test-meters") {
            harness::TemporaryHome home("morlith-self-test");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            meters_self_test(app);
            return 0;
        }
        if (self_test == "--self-test-retune") {
            // Start and Apply and Save write session.conf: never the user's own.
            harness::TemporaryHome home("morlith-self-test");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            retune_self_test(app);
            return 0;
        }
        if (self_test == "--self-test-discovery") {
            harness::TemporaryHome home("morlith-self-test");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            discovery_self_test(app);
            gtk_widget_destroy(app.shell.window);
            app.shell.window = nullptr;
            std::puts("Discovery error, timeout, profile preservation and recovery passed");
            return 0;
        }
        if (self_test == "--self-test-live-audio") {
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            live_audio_self_test(app);
            gtk_widget_destroy(app.shell.window);
            app.shell.window = nullptr;
            std::puts("GUI live add/remove, counters and background historical restore passed");
            return 0;
        }
        if (self_test == "--self-test-activity") {
            harness::TemporaryHome home("morlith-self-test");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            activity_self_test(app);
            gtk_widget_destroy(app.shell.window);
            app.shell.window = nullptr;
            std::puts("Receiver cards, wide/narrow layouts, Logs tab, graph controls and refresh cadence passed");
            return 0;
        }
        if (self_test == "--self-test") {
            // The assistant and the session stages write configuration: never the user's own.
            harness::TemporaryHome home("morlith-self-test");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            ValidationOutput out;
            if (run_window_validation(app, out) != 0) throw std::runtime_error(out.failure());
            return 0;
        }
        if (!self_test.empty()) {
            if (self_test != "--self-test-startup" && self_test != "--self-test-apply")
                throw std::runtime_error("The self-test " + self_test + " is not part of this version of Morlith yet.");
            options.self_test = true;
            app.shell.test_mode = true;
            start_window(app, options);
            run_self_test(app, self_test);
            return 0;
        }
        std::error_code ec;
        fs::path log = platform::launcher_log_file();
        fs::create_directories(log.parent_path(), ec);
        if (fs::exists(log, ec) && fs::file_size(log, ec) > 2097152) fs::rename(log, log.string() + ".old", ec);
        app.logs.launcher_log.open(log.string());

        start_window(app, options);
        crash_note::report([&app](const std::string& line) { app.append(line, true, ""); });
        app.update_schedule();
        app.poll_vellix();
        app.refresh_devices(45000);
        app.schedule_autostart();
        app.trim_logs();
        app.live.load_history();
        app.shell.trim_timer = g_timeout_add_seconds(
            86400, +[](gpointer d) -> gboolean {
                guarded("log trimming", [d] { static_cast<App*>(d)->trim_logs(); });
                return G_SOURCE_CONTINUE;
            },
            &app);
        app.shell.tick_timer = g_timeout_add_seconds(
            4, +[](gpointer d) -> gboolean {
                guarded("tick", [d] { static_cast<App*>(d)->tick(); });
                return G_SOURCE_CONTINUE;
            },
            &app);
        if (const char* shot = std::getenv("TELLOMAR_GUI_SHOT")) {
            app.shell.screenshot_path = shot;
            if (const char* tab = std::getenv("TELLOMAR_GUI_SHOT_TAB"))
                gtk_notebook_set_current_page(GTK_NOTEBOOK(app.shell.notebook), std::atoi(tab));
            g_timeout_add(1800, +[](gpointer d) -> gboolean {
                auto* a = static_cast<App*>(d);
                std::string failure;
                if (!harness::window_picture(*a, a->shell.screenshot_path, &failure) && !failure.empty())
                    g_printerr("Screenshot: %s\n", failure.c_str());
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            }, &app);
        }
        app.meters.start();
        gtk_main();
        app.diag_save_on_exit();
        if (std::string failure = app.open_installer(); !failure.empty()) std::cerr << "Launcher: " << failure << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Launcher: " << e.what() << "\n";
        return 1;
    }
}
