/*
 * Carries the program from its arguments to its exit code. The arguments are read whole first;
 * then a text answer, a diagnostics report, a self-test or the main loop follows. gui_main narrows
 * the umask, then claims the home, then makes the App, so a second start leaves before anything of
 * the window exists. A normal run builds the widgets, fills in the session and shows the window
 * last, while slower work waits in a FirstFrame record that passes from a draw handler or a timer
 * to an idle call. Failures at start travel as exceptions to the catch in gui_main; a --config
 * file that fails is dealt with on the spot, and the window still opens.
 */
#include "gui/shell/entry.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>

#include "gtk_shared/ui_scale.hpp"
#include "gui/planner/start.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/one_copy.hpp"
#include "gui/shell/picture.hpp"
#include "gui/shell/wheel_guard.hpp"
#include "gui/support/crash_note.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/owner_programs.hpp"
#include "gui/support/texts.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"

namespace fs = std::filesystem;

namespace {

// Where two rules weigh the same, GTK lets the later one win, so the order of lines matters. A
// checked tab under the pointer matches both tab:checked (#101E2C) and the later tab:hover
// (#17293B); the heavier tab:checked:hover rule is what keeps it at #101E2C. Check a new :hover or
// :backdrop rule against the :checked and :disabled rules for the same widget.
const char* const style_sheet = R"(
window, dialog, assistant, messagedialog, tooltip { font-family: Sans; font-size: 13px; }
window, dialog, assistant, messagedialog, notebook, notebook header, notebook > stack, textview, textview text, list,
  viewport, .view {
  background-color: #0A1420; color: #E9F1F9; }
notebook header tab:checked { background-color: #101E2C; box-shadow: inset 0 -2px #FF7A47; }
notebook header tab:hover { background-color: #17293B; }
notebook header tab { padding: 9px 10px; min-height: 0; background-color: transparent; border: none;
  border-bottom: 2px solid transparent; }
notebook header tab:checked:hover { background-color: #101E2C; }
notebook { border: 1px solid #22384D; }
notebook header arrow { background-color: #17293B; border-radius: 4px; min-width: 22px; margin: 4px 2px; }
notebook header tab label { color: #B0C6DA; font-size: 12px; }
notebook header tab:checked label { color: #E9F1F9; }
textview text { font-family: Monospace; font-size: 12px; color: #B0C6DA; }
.card { background-color: #101E2C; border: 1px solid #22384D; border-radius: 12px; padding: 16px; }
.title { font-size: 20px; font-weight: bold; color: #E9F1F9; }
.brand { font-size: 12px; font-weight: bold; letter-spacing: 2px; color: #63B6EE; }
.tuner-readout { font-family: Monospace; font-size: 20px; font-weight: 700; color: #63B6EE; }
.console .tuner-readout { font-size: 40px; }
.audio-card { padding: 8px; }
.audio-cards flowboxchild, .page-columns flowboxchild { padding: 0; border: none; margin: 0; }
.section { font-size: 15px; font-weight: bold; color: #63B6EE; }
.metric { font-size: 13px; font-weight: bold; color: #63B6EE; padding: 0 12px; }
.muted { color: #B0C6DA; }
.rf-overload { color: #FF7070; font-weight: bold; }
.rf-recovered { color: #FFCF70; font-weight: bold; }
.small { font-size: 12px; color: #7590A8; }
.good { color: #35C759; }
.warning { color: #FFB020; }
.error { color: #FF5247; }
entry, spinbutton, combobox button { background-color: #152838; color: #E9F1F9; border: 1px solid #22384D;
  border-radius: 6px; min-height: 28px; box-shadow: none; }
entry:hover, spinbutton:hover, combobox button:hover { background-color: #1C3248; }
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
button.activity-settings { padding: 0 3px; min-width: 20px; min-height: 18px; }
button.fold { padding: 0 4px; min-width: 18px; min-height: 18px; background-color: transparent; border-color: transparent; }
button.inline { padding: 0 8px; min-height: 18px; font-size: 12px; }
.audio-card entry, .audio-card spinbutton, .audio-card combobox button { min-height: 20px; padding: 2px 4px; }
.audio-card button { min-height: 20px; padding: 2px 6px; }
button.contact label { color: #63B6EE; }
button:backdrop { background-image: none; background-color: #17293B; color: #E9F1F9; }
button:backdrop label, button label:backdrop { color: #E9F1F9; }
check, radio { min-width: 14px; min-height: 14px; border: 1px solid #7590A8; background-image: none;
  background-color: #152838; box-shadow: none; transition: none; }
check:checked, radio:checked { background-color: #3B9BE0; }
check:checked, check:indeterminate, radio:checked, radio:indeterminate { -gtk-icon-source: builtin; color: #FFFFFF; }
check:checked:hover, check:checked:active, check:checked:backdrop, check:indeterminate:hover,
  check:indeterminate:active, check:indeterminate:backdrop, radio:checked:hover, radio:checked:active,
  radio:checked:backdrop { -gtk-icon-source: builtin; }
check:indeterminate, radio:indeterminate { background-color: #3B9BE0; }
check:hover, radio:hover { background-color: #1C3248; }
check:checked:hover, radio:checked:hover { background-color: #4AA8EA; }
menu, .menu, .context-menu, menu.background { background-color: #101E2C; color: #E9F1F9; border: 1px solid #22384D; }
menuitem { color: #E9F1F9; background-color: transparent; }
menuitem:hover { background-color: #22384D; color: #E9F1F9; }
menuitem:disabled, menuitem:disabled label { color: #6B8093; }
treeview.view:selected, treeview.view:selected:focus, .view:selected { background-color: #1C3A57; color: #E9F1F9; }
.view:backdrop, treeview.view:backdrop { background-color: #0A1420; color: #E9F1F9; }
radio { border-radius: 100px; }
selection, textview text selection { background-color: #3B9BE0; }
scrollbar, scrollbar trough { background-color: #101E2C; }
scale trough { min-height: 4px; min-width: 4px; border-radius: 3px; background-color: #22384D; border: none; }
scale highlight { background-color: #3B9BE0; border-radius: 3px; }
scale slider { min-width: 16px; min-height: 16px; border-radius: 100px; margin: -7px; background-image: none;
  background-color: #63B6EE; border: none; box-shadow: none; }
scale value, scale marks { color: #B0C6DA; }
tooltip, tooltip.background { background-color: #17293B; color: #E9F1F9; border: 1px solid #22384D; }
tooltip label { color: #E9F1F9; }
headerbar, .titlebar { background-image: none; background-color: #101E2C; color: #E9F1F9; border-color: #22384D;
  box-shadow: none; }
popover { background-color: #101E2C; color: #E9F1F9; border: 1px solid #22384D; }
assistant .sidebar { background-color: #101E2C; color: #B0C6DA; }
assistant .sidebar label.highlight { background-color: #1C3A57; color: #E9F1F9; }
treeview.view header button { background-color: #101E2C; color: #B0C6DA; border-color: #22384D; border-radius: 0; }
row:hover { background-color: #17293B; }
row:selected { background-color: #1C3A57; color: #E9F1F9; }
separator { background-color: #22384D; }
frame > border { border-color: #22384D; }
expander title, expander arrow { color: #E9F1F9; }
check:disabled, radio:disabled { background-color: #0D1925; border-color: #33485C; }
check:checked:disabled { background-color: #27506C; border-color: #33485C; color: #8FA6BB; }
a:hover, link:hover { color: #8FCBF5; }
label:disabled { color: #6B8093; }
a, link { color: #63B6EE; }
.modetable check { margin: 0 3px; }
.modetable separator { min-width: 1px; min-height: 1px; }
.modetable button { padding: 0 3px; min-height: 18px; border-radius: 4px; }
.modetable label, .modetable expander title { font-size: 12px; }
.console button { min-height: 26px; padding: 3px 10px; }
.console combobox button { padding: 3px 6px; }
.console .digits button.digit { padding: 0; background-color: transparent; border: none; min-height: 0; }
.console .digits button.digit:hover { background-color: #1A2F42; }
.console .digits button.digit.lead, .console .digits button.digit.lead label { color: #5B7389; }
.console .sep { padding: 0 1px; }
.console .unit { margin-left: 6px; }
button.console-listen:checked { background-color: #FF7A47; border-color: #FF7A47; color: #0A1420; font-weight: bold; }
button.console-listen:checked:hover { background-color: #FF9268; }
button.console-listen:checked label, button.console-listen:checked:backdrop label { color: #0A1420; }
button.console-listen:checked:backdrop { background-color: #FF7A47; }
scrollbar slider { background-color: #5E86A8; border: none; border-radius: 5px; min-width: 8px; min-height: 8px;
  margin: 1px; }
scrollbar slider:hover { background-color: #7FA9CC; }
scrollbar slider:active { background-color: #3B9BE0; }
button.update { background-color: #E8B339; border-color: #E8B339; color: #0A1420; font-weight: bold;
  padding: 2px 12px; margin: 2px 6px 2px 0; }
button.update:hover { background-color: #F5C95C; }
button.update:disabled { background-color: #6B5A2A; border-color: #6B5A2A; color: #0A1420; }
)";

}  // namespace

// Throws before app.build() when there is no display or the style sheet does not parse, so no
// half-built window is left behind. The scale factor is settled before the widgets are made and
// before the window's size is worked out from it.
void build_window(App& app) {
    // The window draws with cairo alone; the toolkit's GL probe at start would load the
    // system's GL driver for nothing (tens of megabytes resident with Mesa).
    g_setenv("GDK_GL", "disable", FALSE);
    // The variable set above has to be in place by now, since GDK reads it as it starts; the FALSE
    // there keeps a value the user has set already. gtk_init_check returns false without a
    // display, where gtk_init would end the process, and so the caller gets an exception it can
    // report.
    if (!gtk_init_check(nullptr, nullptr))
        throw std::runtime_error("No graphical display is available. Run morlith for the CLI.");
    // GTK's initialisation sets the whole locale from the user's environment, so this has to come
    // after it. With the numeric part back at "C", the C library reads and prints 7.074 with a
    // point, even where the user's language writes 7,074.
    std::setlocale(LC_NUMERIC, "C");
    // GDK keeps a single event handler, and this replaces the one GTK put in while initialising.
    // From here on, widgets get just the events that route_event passes on.
    gdk_event_handler_set(route_event, nullptr, nullptr);
    // The style sheet lies over the desktop's theme and does not replace it; what it leaves
    // unnamed takes the theme's dark variant, where there is one.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // A throwaway provider, never attached to a screen. It parses the sheet once so that a mistake
    // in it stops the start with GTK's own message.
    GtkCssProvider* check = gtk_css_provider_new();
    GError* failure = nullptr;
    if (!gtk_css_provider_load_from_data(check, style_sheet, -1, &failure)) {
        // The text is copied before the error that owns it is freed. Both the error and the
        // provider are released by hand ahead of the throw, as no C++ object would release them on
        // the way out.
        std::string message = failure ? failure->message : "";
        if (failure) g_error_free(failure);
        g_object_unref(check);
        throw std::runtime_error("Theme: " + message);
    }
    g_object_unref(check);
    // The saved size goes into the App first, because the factor on the next line is resolved from
    // app.interface_size().
    app.set_interface_size(app.desktop().interface_size());
    ui_scale::set_factor(ui_scale::resolve(app.interface_size(), nullptr));
    ui_scale::add_style(gdk_screen_get_default(), style_sheet,
                        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    app.build();
    // The size at factor 1 is 1120 by 820; at a factor of 1.5 it becomes 1680 by 1230.
    int width = static_cast<int>(1120 * ui_scale::factor()),
        height = static_cast<int>(820 * ui_scale::factor());
    // GDK returns null where no monitor is marked as primary; the scaled size then stands as it
    // is.
    if (GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default())) {
        GdkRectangle area;
        gdk_monitor_get_workarea(monitor, &area);
        // An empty work area is ignored, as it would shrink the window to nothing. Otherwise the
        // window takes at most nine tenths of it: on 1366 by 728 the limits are 1229 and 655, so
        // 1120 by 820 becomes 1120 by 655. The multiplication has to come first, since 9 / 10
        // alone is 0 in integers.
        if (area.width > 0 && area.height > 0) {
            width = std::min(width, area.width * 9 / 10);
            height = std::min(height, area.height * 9 / 10);
        }
    }
    gtk_window_set_default_size(GTK_WINDOW(app.window()), width, height);
    // Everything in the window is shown, the window itself not yet.
    gtk_container_foreach(
        GTK_CONTAINER(app.window()),
        +[](GtkWidget* child, gpointer) { gtk_widget_show_all(child); }, nullptr);
    // A tab shown before the others would otherwise be the one the window opens on.
    app.show(support_gui::Tab::modes);
}

// Needs build_window to have run: the window must exist with its children already marked as shown,
// because gtk_widget_show here reveals the window alone.
void present_window(App& app) {
    gtk_widget_show(app.window());
    // Both callbacks hold app by reference, so the App has to outlive the window they are tied to.
    ui_scale::follow(
        GTK_WINDOW(app.window()), [&app] { return app.interface_size(); },
        [&app] { app.interface_scaled(); });
    // Called once by hand as well, so that what runs on a change of scale has also run for the
    // scale the window opens with.
    app.interface_scaled();
}

void show_window(App& app) {
    build_window(app);
    present_window(app);
}

// Works in layers: the built-in defaults first, then the given or saved session over them. A
// failure in the defaults or in the --config file is logged and the start goes on; the other calls
// have no handler here, so an exception from one of them reaches the caller.
void restore_session(App& app, const StartOptions& options) {
    try {
        app.pages().area().apply(launcher::defaults(), false);
    } catch (const std::exception& e) {
        app.logs().append(std::string("The built-in defaults could not be applied: ") + e.what(),
                          false, "");
    }
    app.sessions().load_known_receivers();
    if (app.desktop().reaches_out()) app.discovery().watch_devices();
    if (!options.config.empty()) {
        try {
            // Read into a local first: a file that cannot be read throws here, with the pages
            // still as the defaults left them.
            const launcher::SessionProfile profile = launcher::load_session(options.config);
            app.pages().apply_session(profile);
            // The path changes only after the profile has gone into the pages, so a file that
            // could not be read or applied does not become the session's own path.
            app.sessions().set_profile_path(options.config);
            app.applier().mark_applied();
            app.pages().changed();
            app.sessions().note_loaded(options.config, profile, true);
        } catch (const std::exception& e) {
            // Nothing of a file that failed may be saved over the owner's session: the window
            // opens what a start without --config would.
            std::string what = e.what();
            // A message that names the file already is kept as it is. Otherwise the path goes in
            // front: "bad value" becomes "The settings in /home/op/a.conf could not be used: bad
            // value".
            if (what.find(options.config) == std::string::npos)
                what = "The settings in " + options.config + " could not be used: " + what;
            // The saved session goes over whatever the failed file left in the pages. The result
            // picks the second half of the message, so the user learns which settings are on
            // screen.
            const bool restored = app.sessions().restore_profile();
            app.logs().error(
                what + "\n\n" +
                (restored ? "Your saved settings (" + app.sessions().profile_path() +
                                ") are opened instead, as they were saved."
                          : std::string("No saved settings could be opened either, so the window "
                                        "starts with the built-in defaults.")));
        }
    } else {
        app.sessions().restore_profile();
    }
    app.logs().append(
        "Ready. Start reception explicitly; no receiver or reporting is started by opening this "
        "window.",
        true, "");
}

// The switch sits on the area and is not an argument, so it is raised just for the restore and
// lowered again; settings applied later find it off.
void restore_session_quickly(App& app, const StartOptions& options) {
    auto& area = app.pages().area();
    area.cards_later = true;
    restore_session(app, options);
    area.cards_later = false;
}

// The two restore functions share one signature, which lets cards_later pick between them.
// Whichever runs, it needs the pages that build_window makes.
void start_window(App& app, const StartOptions& options, bool cards_later) {
    build_window(app);
    (cards_later ? restore_session_quickly : restore_session)(app, options);
    present_window(app);
}

namespace {

// What waits for the window's first frame; runs once.
struct FirstFrame {
    std::function<void()> then;
    // Registered as a GObject weak pointer: GObject sets it to null when the window is destroyed
    // first, which is why later steps test it before use.
    GtkWidget* window = nullptr;
    // The draw handler's id; 0 once it is disconnected.
    gulong drawn = 0;
    // The id of the source that will call first_frame: the one-second timeout at first, an idle
    // source after a draw, and 0 once first_frame has run.
    guint timer = 0;
};

gboolean run_after_frame(gpointer data) {
    // Takes back ownership of the record that after_first_frame allocated, so it is freed on
    // either return.
    std::unique_ptr<FirstFrame> wait(static_cast<FirstFrame*>(data));
    if (!wait->window) return G_SOURCE_REMOVE;  // closed before it was ever shown
    // The weak pointer has to go before the record does, or GObject would later write its null
    // into freed memory.
    g_object_remove_weak_pointer(G_OBJECT(wait->window),
                                 reinterpret_cast<gpointer*>(&wait->window));
    // Called through guarded because GLib calls this from C, and an exception must not unwind
    // through C frames.
    guarded("start", [&wait] { wait->then(); });
    return G_SOURCE_REMOVE;
}

// The first draw, or the time is up: the rest comes after the frame reaches the screen.
gboolean first_frame(gpointer data) {
    auto* wait = static_cast<FirstFrame*>(data);
    // The id is that of the source running right now, be it the timeout or the idle call. GLib
    // lets a source be removed from within its own callback, and the G_SOURCE_REMOVE returned
    // below then has nothing left to do.
    if (wait->timer) g_source_remove(wait->timer);
    wait->timer = 0;
    // A later draw would otherwise reach a record that run_after_frame has freed. If the window is
    // gone, its handlers went with it, and the null pointer skips the call.
    if (wait->drawn && wait->window) g_signal_handler_disconnect(wait->window, wait->drawn);
    wait->drawn = 0;
    // Idle calls rank below GTK's redrawing, so painting that is due gets its turn before the
    // waiting work.
    g_idle_add(run_after_frame, wait);
    return G_SOURCE_REMOVE;
}

}  // namespace

void after_first_frame(App& app, std::function<void()> then) {
    // On the heap, because the callbacks come long after this function has returned, and because
    // the weak pointer registered next needs an address that stays put. run_after_frame frees it.
    auto* wait = new FirstFrame{std::move(then), app.window(), 0, 0};
    g_object_add_weak_pointer(G_OBJECT(wait->window), reinterpret_cast<gpointer*>(&wait->window));
    wait->drawn = g_signal_connect(app.window(), "draw",
                                   G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                                       // Inside the frame: the handler goes when it ends.
                                       auto* w = static_cast<FirstFrame*>(d);
                                       // The pending timeout is swapped for an idle call, so a
                                       // window that is drawn does not wait out the second.
                                       // Another draw before that idle call swaps it for a new
                                       // one, and first_frame still runs once.
                                       if (w->timer) {
                                           g_source_remove(w->timer);
                                           w->timer = g_idle_add(first_frame, w);
                                       }
                                       // FALSE lets the drawing go on to the window's own handler;
                                       // TRUE would leave this frame unpainted.
                                       return FALSE;
                                   }),
                                   wait);
    // A window never drawn (another workspace, a display that shows nothing) still gets
    // its session a second on.
    wait->timer = g_timeout_add(1000, first_frame, wait);
}

namespace {

// What the command line asks for once it is read whole.
struct CommandLine {
    StartOptions options;
    std::string engine = launcher::default_engine();  // unless --tuner names one
    bool write_diagnostics = false;
    std::vector<std::string> self_tests;  // the --self-test switches given, in their order
};

// Reads the command line; the exit code of an argument that ends the program where it stands
// (--help, --sharing-check), else nothing.
std::optional<int> read_command_line(int argc, char** argv, const std::vector<SelfTest>& self_tests,
                                     CommandLine& line) {
    // Arguments take effect in their order, and --help or --version ends the loop where it stands:
    // "--help --bogus" prints the help, while "--bogus --help" throws at the first word.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help") {
            std::fputs(
                "Morlith graphical launcher\nUsage: morlith-gui [--config FILE] [--tuner "
                "EXECUTABLE]\n"
                "  --config FILE              session file to load instead of the saved one\n"
                "  --tuner EXECUTABLE         engine program to start (default morlithw beside "
                "this one)\n"
                "  --write-diagnostics        write the diagnostics report and print its path\n"
                "  --sharing-check SOCKET CALLSIGN GRID\n"
                "                             check the web SDR's settings socket for this "
                "station\n"
                "  --self-test[-NAME]         run a built-in self-test: activity, apply, "
                "discovery,\n"
                "                             display, frequency, frequency-live, live-audio, "
                "meters,\n"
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
            // Three values must follow the switch. With the switch at index 1 and all three given,
            // argc is 5 and 1 + 3 passes; with one missing, argc is 4 and this throws.
            if (i + 3 >= argc) throw std::runtime_error("Unknown or incomplete option: " + a);
            // This branch ends the program without build_window, so it initialises the toolkit and
            // the number format itself.
            if (!gtk_init_check(nullptr, nullptr))
                throw std::runtime_error("No graphical display is available.");
            std::setlocale(LC_NUMERIC, "C");
            return sharing_gui::check_with(argv[i + 1],
                                           sharing_gui::Station{argv[i + 2], argv[i + 3]});
        }
        if ((a == "--config" || a == "--tuner") && i + 1 < argc) {
            // Made absolute at once, against the folder the program was started in: "a.conf" given
            // in /home/op becomes "/home/op/a.conf". A bare program name after --tuner therefore
            // means a file in that folder and is not looked up on the PATH. The next word is taken
            // as the value whatever it is, even one that starts with dashes.
            std::string value = fs::absolute(argv[++i]).string();
            (a == "--config" ? line.options.config : line.engine) = value;
        } else if (a == "--write-diagnostics") {
            line.write_diagnostics = true;
        } else if (std::any_of(self_tests.begin(), self_tests.end(),
                               [&a](const SelfTest& t) { return t.name == a; })) {
            line.self_tests.push_back(a);
        } else {
            // A --config or --tuner that stands last, with no value after it, ends up here too.
            throw std::runtime_error("Unknown or incomplete option: " + a);
        }
    }
    return std::nullopt;
}

}  // namespace

namespace {

// ":1.0" and ":1" are one display.
std::string display_without_screen(std::string name) {
    // The last dot counts only after the last colon, so dots in a host name survive: "pc.lan:0"
    // stays whole and "pc.lan:10.0" becomes "pc.lan:10". A name without a colon, such as
    // "wayland-0", comes back unchanged.
    const auto colon = name.rfind(':');
    const auto dot = name.rfind('.');
    if (colon != std::string::npos && dot != std::string::npos && dot > colon) name.erase(dot);
    return name;
}

// A later start says what happened where it was started: on standard error, and on its own
// display too unless the open window came forward there.
void tell_second_start(const OneCopy& copy, const std::string& config) {
    // The open copy is asked before the toolkit is tried, so a start from a terminal without a
    // display still gets its answer and prints it.
    const OneCopy::Answer answer = copy.ask_first();
    const bool display = gtk_init_check(nullptr, nullptr);
    const std::string here = display ? gdk_display_get_name(gdk_display_get_default()) : "";
    // True only when the window came forward, its display is known, this start has a display too
    // and the two differ. An answer of ":1" with ":1.0" here counts as the same display; ":0" does
    // not.
    const bool elsewhere = answer.brought_forward && !answer.display.empty() && display &&
                           display_without_screen(answer.display) != display_without_screen(here);
    std::string said = elsewhere ? "Morlith is already open for this account on the display " +
                                       answer.display + ", not on this one (" + here +
                                       "). Use that window; one window keeps the settings."
                                 : answer.said;
    if (!config.empty()) said += " " + config + " was not opened: open it there with Open .conf.";
    std::cerr << "Launcher: " << said << "\n";
    // No dialog without a display, nor when the window has just come forward on this one, where
    // the user can see it.
    if (!display || (answer.brought_forward && !elsewhere)) return;
    // The text goes in through "%s" because it may hold a file name, and a percent sign there
    // would otherwise be read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", said.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Morlith");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace

int normal_run(App& app, const StartOptions& options, OneCopy& copy) {
    // Opened ahead of start_window, as restoring the session already writes log lines.
    app.logs().open_launcher_log();
    // The session goes into the window before it is shown, so what it holds is measured once,
    // before the window is on screen; the SDR Config cards follow one by one and the
    // background work once the window is on screen, so a busy station's settings and logs
    // never hold its first frame.
    start_window(app, options, true);
    // Serving starts once the window exists: the callback presents it, and the display's name is
    // read from it.
    copy.serve(
        [&app] {
            gtk_window_present(GTK_WINDOW(app.window()));
            app.logs().append(
                "Morlith was started again: this window is the one open for this account.", false,
                "");
        },
        gdk_display_get_name(gtk_widget_get_display(app.window())));
    // This only queues the work; neither part runs before gtk_main below turns the loop.
    after_first_frame(app, [&app] {
        crash_note::report([&app](const std::string& line) { app.logs().append(line, true, ""); });
        app.start_normal_run();
    });
    // Blocks until something quits the loop; the lines after it are the way out of a normal run.
    gtk_main();
    app.diagnostic_mode().save_on_exit();
    // The window has closed by now, so a failure here can be told on standard error alone, and the
    // exit code stays 0.
    if (std::string failure = app.support().open_installer(); !failure.empty())
        std::cerr << "Launcher: " << failure << "\n";
    return 0;
}

// The umask belongs to the whole process and passes to its children, so remember() has to come
// first or it would note the narrowed one. Under 077 a file asked for as 0666 is made 0600, and a
// folder asked for as 0777 is made 0700.
void keep_station_private() {
    // What the station makes is its owner's alone from creation: the window's files and those
    // of the engines and decoder programs it starts, which inherit this. The owner's own
    // programs it opens get the owner's umask and environment back.
    owner_programs::remember();
    ::umask(077);
}

int gui_main(int argc, char** argv, const std::vector<SelfTest>& self_tests) {
    try {
        // The command line first: --help and --version need no folder of the user's and make
        // none; the crash notes' folder and the window's object come after it.
        CommandLine line;
        // Tests whether there is a code, not its value: the 0 of --help is a code too and ends the
        // program here.
        if (auto code = read_command_line(argc, argv, self_tests, line)) return *code;
        keep_station_private();
        // One window per home, before anything of the window is made.
        std::optional<OneCopy> copy;
        // A report or a self-test makes no claim on the home, so it can run beside an open window.
        if (line.self_tests.empty() && !line.write_diagnostics) {
            copy.emplace();
            if (!copy->first()) {
                // Handing over to the open window counts as success, hence the 0.
                tell_second_start(*copy, line.options.config);
                return 0;
            }
        }
        crash_note::install();
        // Declared after copy, so it is destroyed before it: the OneCopy object is still there
        // while the App is taken down.
        App app;
        app.supervisor().set_engine_program(line.engine);
        if (line.write_diagnostics) {
            // No window: the report takes its settings from the saved session.
            std::cout << diagnostics::write(app.diagnostics_input(false)).string() << "\n";
            return 0;
        }
        // The first self-test of the table that was given runs; the others are ignored.
        for (const auto& test : self_tests)
            if (std::find(line.self_tests.begin(), line.self_tests.end(), test.name) !=
                line.self_tests.end())
                return test.run(app, line.options);
        // copy is filled whenever this is reached: a diagnostics run has returned above, and a
        // self-test switch is accepted only if it is in the table, so the loop has found and run
        // it.
        return normal_run(app, line.options, *copy);
    } catch (const std::exception& e) {
        // An argument that is not known ends here as "Launcher: Unknown or incomplete option:
        // --bogus", with exit code 1.
        std::cerr << "Launcher: " << e.what() << "\n";
        return 1;
    }
}
