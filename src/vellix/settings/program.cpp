// The settings program's start-up, window, close prompt and shutdown.
#include "vellix/settings/program.hpp"

#include <gtk/gtk.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/version.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/desktop.hpp"
#include "vellix/settings/diagnostic_mode.hpp"
#include "vellix/settings/pages.hpp"
#include "gtk_shared/ui_scale.hpp"

namespace vellix {

namespace {

// Set once by settings_program and nulled by the window's "destroy" handler, so the dialog answers
// can test whether the window is still there.
GtkWidget* window = nullptr;

}  // namespace

GtkWidget* settings_window() { return window; }


// A message dialog over the window; `answered` gets the response once the user has given it.
void on_answer(GtkWidget* dialog, void (*answered)(int)) {
    // The function travels as the signal's plain data pointer, so only lambdas without captures
    // fit. The dialog is destroyed before the function runs, which leaves the function free to
    // destroy the parent window or end the main loop.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         gtk_widget_destroy(GTK_WIDGET(d));
                         reinterpret_cast<void (*)(int)>(data)(response);
                     }),
                     reinterpret_cast<gpointer>(answered));
    gtk_widget_show_all(dialog);
}

// Unsaved edits ask first; the window closes once Discard, or Save that saved, is pressed.
gboolean close_prompt(GtkWidget*, GdkEvent*, gpointer) {
    // FALSE lets GTK go on and destroy the window.
    if (!vellix::pages::dirty()) return FALSE;
    static bool asking = false;
    // A second close request while the question is open is swallowed, so there is never more than
    // one dialog. The flag falls with any answer, Cancel included.
    if (asking) return TRUE;
    asking = true;
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window),
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Save your changes?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "Some settings have changed and are not saved yet.");
    gtk_dialog_add_button(GTK_DIALOG(d), "Discard", 1);
    gtk_dialog_add_button(GTK_DIALOG(d), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), "Save", 2);
    on_answer(d, [](int answer) {
        asking = false;
        // Save closes only when save() returns true; after a failed save the window stays with its
        // edits. gtk_widget_destroy sends no "delete-event", so this does not ask again.
        if ((answer == 1 || (answer == 2 && vellix::pages::save())) && window) gtk_widget_destroy(window);
    });
    // The dialog has only been shown, not waited for. The window is kept for now, and the answer
    // above closes it later.
    return TRUE;
}

// What settings_program returns once the main loop ends; reach_then_load sets it along the way.
int exit_code = 0;

// The window's start once it is shown: reach the service (offering to become the owner when
// it will not answer this account), then load the pages; a service that is not running is
// said and ends the program with 1.
void reach_then_load(const std::string& first) {
    vellix::pages::Reach reach = vellix::pages::reach_service();
    if (reach == vellix::pages::Reach::answered) {
        // The polls work on loaded pages, so load() comes before start_timers().
        vellix::pages::load();
        if (!first.empty()) vellix::pages::show_page(first);
        vellix::pages::start_timers();
        vellix::diag::create();
        return;
    }
    // Set before any dialog opens, so closing the window while the question or the error is still
    // up also ends the program with 1.
    exit_code = 1;
    if (reach == vellix::pages::Reach::no_answer) {
        vellix::pages::become_owner([first](bool made) {
            if (made) {
                // The answered branch leaves exit_code alone, so it must be back at 0 before the
                // retry. If the service still fails to answer, the retry sets it to 1 again and
                // may ask once more.
                exit_code = 0;
                reach_then_load(first);
            } else {
                gtk_main_quit();
            }
        });
        return;
    }
    GtkWidget* d = gtk_message_dialog_new(GTK_WINDOW(window),
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "The Vellix service is not running.");
    // The text goes in as an argument because this function takes a printf format; a percent sign
    // in it would otherwise be read as a conversion.
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", vellix::desktop::service_not_running);
    on_answer(d, [](int) { gtk_main_quit(); });
}

// Besides 0 and 1 it returns 2, for an unknown option or when the self-test's folder cannot be
// made. Help, version and option errors are settled before GTK starts, so they work without a
// display.
int settings_program(int argc, char** argv) {
    std::string first = argc > 1 ? argv[1] : "";
    static const char usage[] = "usage: vellix-settings [PAGE]\n";
    if (first == "--help") {
        std::printf("%s"
                    "The Vellix web SDR's settings window, talking to the Vellix service on its settings socket\n"
                    "(VELLIX_SETTINGS_SOCKET names another).\n"
                    "  PAGE                        the page to open: overview, station, receivers, sdr, listeners\n"
                    "                              or internet\n"
                    "  --self-test-diagnostics     run the diagnostic mode's built-in self-test\n"
                    "  --help                      print this text\n"
                    "  --version                   print the version\n",
                    usage);
        return 0;
    }
    if (first == "--version") {
        std::printf("Vellix settings %s\n", platform::version);
        return 0;
    }
    if (first.starts_with("-") && first != "--self-test-diagnostics") {
        std::fprintf(stderr, "Unknown option: %s\n%s", first.c_str(), usage);
        return 2;
    }
    std::string test_folder;
    if (first == "--self-test-diagnostics") {
        // mkdtemp writes the final name over the X's in place, so it is given the string's own
        // buffer and `folder` then holds the real path.
        std::string folder = (std::filesystem::temp_directory_path() / "vellix-settings-test-XXXXXX").string();
        if (!::mkdtemp(folder.data())) return 2;
        // A non-empty test_folder marks the self-test run further down. The configuration and
        // state variables are pointed below it, away from the user's own folders.
        test_folder = folder;
        ::setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
        vellix::diag::set_testing(true);
    }
    if (!gtk_init_check(&argc, &argv)) {
        std::fputs("Vellix settings needs a graphical display, and none is available here.\n", stderr);
        return 1;
    }
    // gtk_init_check adopts the user's locale, so this has to follow it. With a decimal comma,
    // sscanf in preset_chosen would read "1.8-2.0" as 1, stop at the point and refuse the preset.
    std::setlocale(LC_NUMERIC, "C");
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // A variable that is set but empty counts as not set.
    if (const char* socket = std::getenv("VELLIX_SETTINGS_SOCKET"); socket && *socket)
        vellix::pages::use_socket(socket);
    // The factor must be set before the window's size is worked out from it: at 1.5 the default
    // becomes 1500 by 1170.
    ui_scale::set_factor(ui_scale::automatic(nullptr));
    ui_scale::add_style(gdk_screen_get_default(), vellix::pages::window_css(), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Vellix settings");
    gtk_window_set_icon_name(GTK_WINDOW(window), "vellix");
    gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(1000 * ui_scale::factor()),
                                static_cast<int>(780 * ui_scale::factor()));
    // Connected ahead of gtk_main_quit, and handlers run in that order, so the pointer is already
    // null when the loop is told to end.
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { window = nullptr; }), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "delete-event", G_CALLBACK(close_prompt), nullptr);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    vellix::pages::Options options;
    gtk_box_pack_start(GTK_BOX(box), vellix::pages::build(GTK_WINDOW(window), options), TRUE, TRUE, 0);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_container_set_border_width(GTK_CONTAINER(row), 6);
    GtkWidget* diag = gtk_check_button_new_with_label("Diagnostic mode");
    gtk_widget_set_tooltip_text(diag,
                                "Sends Vellix's logs to Quandrel as they are written, while this window is open, so a "
                                "problem can be found and fixed. Never spots, decoded text or listeners' addresses. Off "
                                "again after 24 hours.");
    GtkWidget* status = gtk_label_new("");
    gtk_style_context_add_class(gtk_widget_get_style_context(status), "small");
    gtk_label_set_xalign(GTK_LABEL(status), 0);
    gtk_label_set_ellipsize(GTK_LABEL(status), PANGO_ELLIPSIZE_END);
    // Keeps the gtk_widget_show_all(row) below from showing the still empty status label.
    gtk_widget_set_no_show_all(status, TRUE);
    vellix::diag::attach(GTK_WINDOW(window), diag, status);
    gtk_box_pack_start(GTK_BOX(row), diag, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), status, TRUE, TRUE, 0);
    gtk_widget_show_all(row);
    gtk_box_pack_end(GTK_BOX(box), row, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
    gtk_widget_show(window);
    ui_scale::follow(GTK_WINDOW(window), [] { return 0; }, nullptr);
    while (gtk_events_pending()) gtk_main_iteration();

    if (!test_folder.empty()) {
        int failed = vellix::diag::self_test();
        // No main loop runs in the self-test, and gtk_main_quit complains when there is none to
        // end, so it is taken off before the window is destroyed.
        g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(gtk_main_quit), nullptr);
        gtk_widget_destroy(window);
        window = nullptr;
        std::error_code ec;
        // The error_code form does not throw; a folder that cannot be removed leaves the test's
        // result as it is.
        std::filesystem::remove_all(test_folder, ec);
        return failed ? 1 : 0;
    }

    exit_code = 0;
    // Called before gtk_main, yet the dialogs it opens are answered only from inside the loop, so
    // their gtk_main_quit has a loop to end.
    reach_then_load(first);
    gtk_main();
    vellix::diag::shutdown();
    return exit_code;
}

}  // namespace vellix
