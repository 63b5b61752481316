/*
 * Builds the launcher's window and connects its parts: controllers are wired in the constructor,
 * while build() makes the window, the notebook, its tabs and the button row. Pages are looked up
 * by index, so the order in which tabs are appended must agree with page_of and tab_at.
 * start_normal_run() then queues the start-up work one job at a time and, near its end, arms the
 * repeating timers. GTK callbacks carry a plain App pointer, so the destructor stops the stored
 * timers, while longer-lived callbacks check a weak token to alive_ before touching the object.
 */
#include "gui/shell/app.hpp"

#include <glib/gstdio.h>

#include <cstdlib>
#include <filesystem>

#include "gtk_shared/ui_scale.hpp"
#include "gui/shell/picture.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/label_text.hpp"
#include "gui/support/page_style.hpp"
#include "vellix/settings/pages.hpp"

using support_gui::Tab;

namespace {

// The horizontal policy NEVER makes the child's minimum width count toward the window's, so pages
// scroll only downwards. With overlay scrolling off, the bar takes its own space instead of
// covering the content.
GtkWidget* scroll(GtkWidget* child) {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(s), FALSE);
    gtk_container_add(GTK_CONTAINER(s), child);
    return s;
}

// A scrolled page box of the notebook, with the tab's title.
GtkWidget* page(GtkWidget* notebook, Tab tab) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(box), 4);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), scroll(box),
                             gtk_label_new(support_gui::tab_title(tab)));
    // The inner box is returned, not the scrolled window that became the notebook page, so callers
    // pack straight into it.
    return box;
}

void add_tab(GtkWidget* notebook, GtkWidget* content, Tab tab) {
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), content,
                             gtk_label_new(support_gui::tab_title(tab)));
}

// A tab whose label carries a settings button beside its title.
void add_tab(GtkWidget* notebook, GtkWidget* content, Tab tab, GtkWidget* button) {
    GtkWidget* label = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(label), gtk_label_new(support_gui::tab_title(tab)), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(label), button, FALSE, FALSE, 0);
    // A tab label is an internal child of the notebook, which a show_all on the window does not
    // reach. Without this call the title and button would stay hidden.
    gtk_widget_show_all(label);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), content, label);
}

}  // namespace

// Only wiring happens here. window_ and notebook_ get their widgets in build(), which is why
// show() and the destructor test them first.
App::App() {
    wire_controllers();
    wire_support();
    wire_views();
}

App::~App() {
    // The timer callbacks hold a plain App pointer, so a pending one must not outlive the object.
    // Zero means that no timer is armed.
    for (guint* t : {&tick_timer_, &trim_timer_, &sharing_start_timer_})
        if (*t) g_source_remove(*t), *t = 0;
    meters_.closing = true;
    // Expires the weak tokens held by the start-up and warning callbacks. It comes before the
    // window is destroyed, so a callback run during that teardown already finds the token gone.
    alive_.reset();
    if (window_) gtk_widget_destroy(window_);
}

// Does nothing until build() has made the notebook.
void App::show(Tab tab) {
    if (notebook_)
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), support_gui::page_of(tab));
}

void App::build() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), "Morlith · Quandrel");
    gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 860);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "morlith");
    // Clears the pointer however the window goes away, so the destructor does not destroy it a
    // second time.
    g_signal_connect(
        window_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer d) { static_cast<App*>(d)->window_ = nullptr; }), this);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(outer), 22);
    gtk_container_add(GTK_CONTAINER(window_), outer);
    GtkWidget* title = gtk_label_new("Morlith by Quandrel");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
    gtk_box_pack_start(GTK_BOX(outer), title, FALSE, FALSE, 0);
    notebook_ = gtk_notebook_new();
    // Scrollable, so thirteen tabs and the totals do not hold the window wide.
    gtk_notebook_set_scrollable(GTK_NOTEBOOK(notebook_), TRUE);
    // The notebook never holds the focus itself: each time it took or lost it (a tab or a
    // button clicked) the toolkit restyled every page it holds, several frames long with
    // the receivers running. Ctrl+Page Up / Page Down still switch tabs from inside a page.
    gtk_widget_set_can_focus(notebook_, FALSE);
    gtk_box_pack_start(GTK_BOX(outer), notebook_, TRUE, TRUE, 0);

    wire_areas();
    // Must come before live_.metric_label is used just below, and before build_activity_tabs()
    // takes live_.pages and live_.family_gear.
    live_.build();
    GtkWidget* action = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_valign(action, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(live_.metric_label), "metric");
    // The factor 12 turns a five-minute count into an hourly rate, as an hour holds twelve such
    // spans: 50 spots in five minutes read as 600 per hour.
    gtk_widget_set_tooltip_text(
        live_.metric_label,
        "Total decoded spots this session / combined rate over the last five minutes (spots "
        "× 12), across all receivers and modes. PSKR24 counts report records sent by Morlith "
        "for this user in the trailing 24 hours, across all receivers. UDP delivery is not "
        "acknowledged by the server. — means send history could not be read.");
    gtk_box_pack_start(GTK_BOX(action), live_.metric_label, FALSE, FALSE, 0);
    support_.build_update_button(action);
    // Like a tab label, the action widget is not reached by a show_all on the window and has to be
    // shown by itself.
    gtk_widget_show_all(action);
    gtk_notebook_set_action_widget(GTK_NOTEBOOK(notebook_), action, GTK_PACK_END);
    // Lines written while the window is built are kept.
    logs_.make_views();

    // The configuration tabs.
    pages_.build_modes_page(page(notebook_, Tab::modes));
    auto& area = pages_.area();
    discovery_.attach(area.refresh_button, area.devices_label, area.receiver_warning);
    // Any link in the warning leads to the Logs tab, whatever its address. Returning TRUE stops
    // GTK's own handler, which would try to open the address.
    g_signal_connect(area.receiver_warning, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, gchar*, gpointer d) -> gboolean {
                         static_cast<App*>(d)->show(Tab::logs);
                         return TRUE;
                     }),
                     this);
    // Each append fixes a page index: Modes is 0, SDR Config 1, Settings 2, Audio 3, Sharing 4,
    // Map 5, the live families 6 to 8, Text Modes 9, Images 10, Stats 11 and Logs 12. Moving a
    // call here means changing the Tab mapping too.
    pages_.build_sdr_page(page(notebook_, Tab::sdr_config));
    build_settings(pages_.build_settings_page(page(notebook_, Tab::settings)));
    listening_.build(page(notebook_, Tab::audio), listening_hooks());
    build_sharing();
    build_activity_tabs();

    // The button row and the status line.
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    supervisor_.build_buttons(buttons);
    sessions_.build_open_button(buttons);
    applier_.build_button(buttons);
    gtk_box_pack_start(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
    supervisor_.build_status(outer);
    // TRUE keeps GTK from destroying the window when the user closes it; what happens next is left
    // to supervisor_.close().
    g_signal_connect(window_, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         guarded("close", [d] { static_cast<App*>(d)->supervisor_.close(); });
                         return TRUE;
                     }),
                     this);
}

// The Settings tab's third column: the support services' cards, starting when Morlith
// opens, the interface size and what this program is.
void App::build_settings(GtkWidget* column) {
    support_.build_cards(column);
    supervisor_.build_autostart_card(column);
    build_display_card(column);
    pages_.finish_settings_page(column);
}

// The combo's row ids are the values of interface_size_ as text: "0" for automatic, otherwise the
// percentage, from "100" to "250" in steps of 25.
void App::build_display_card(GtkWidget* column) {
    GtkWidget* display = support_gui::card(column, "DISPLAY");
    GtkWidget* size_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(size_row), support_gui::label("Interface size", "muted"), FALSE,
                       FALSE, 0);
    interface_size_combo_ = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interface_size_combo_), "0", "Automatic");
    for (int p = 100; p <= 250; p += 25)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(interface_size_combo_),
                                  std::to_string(p).c_str(), (std::to_string(p) + " %").c_str());
    // A size with no row, such as 110, makes the first call return FALSE and the combo shows
    // Automatic. This runs before "changed" is connected, so showing the stored choice does not
    // save it again.
    if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(interface_size_combo_),
                                     std::to_string(interface_size_).c_str()))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(interface_size_combo_), "0");
    gtk_widget_set_tooltip_text(
        interface_size_combo_,
        "The size of the launcher's text, controls and graphs. Automatic follows the scale of "
        "the monitor the window is on (the desktop's scale and text size) and changes as the "
        "window moves to another monitor.");
    g_signal_connect(interface_size_combo_, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         const char* id = gtk_combo_box_get_active_id(c);
                         // The id is null while no row is active. scaling_ is set while
                         // interface_scaled() rebuilds the first row, and those changes are not
                         // the user's.
                         if (!id || app->scaling_) return;
                         guarded("interface size", [app, id] {
                             app->interface_size_ = std::atoi(id);
                             app->remember_interface_size();
                             ui_scale::refresh();
                         });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(size_row), interface_size_combo_, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(display), size_row, FALSE, FALSE, 0);
}

// The Live Map, Live FT8, JS8 and WSPR, Live Text Modes, Live Images, Stats and Logs tabs.
void App::build_activity_tabs() {
    // Told before map_.build() whether state may be kept, as stats_ is further down.
    map_.keep_state(desktop_->keeps_state());
    add_tab(notebook_, map_.build(), Tab::map);
    g_signal_connect(
        window_, "key-press-event",
        G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            // The handler sits on the window, so it sees a key before the focused widget does.
            // FALSE passes the key on, which keeps typing on other tabs working.
            if (gtk_notebook_get_current_page(GTK_NOTEBOOK(app->notebook_)) != page_of(Tab::map))
                return FALSE;
            return app->map_.typed(e->keyval);
        }),
        this);
    // The order must match the indexes of live_.pages and live_.family_gear, and the three tabs
    // must stay adjacent, because the switch-page handler derives the family from the page
    // distance.
    const Tab families[] = {Tab::live_ft8, Tab::live_js8, Tab::live_wspr};
    for (int f = 0; f < 3; ++f)
        add_tab(notebook_, live_.pages[f], families[f], live_.family_gear[f].button);
    modes_.build();
    add_tab(notebook_, listening_.text_modes->root, Tab::text_modes,
            listening_.text_modes->settings_button);
    add_tab(notebook_, listening_.images->root, Tab::images);
    stats_.persist = desktop_->keeps_state();
    add_tab(notebook_, stats_.build(), Tab::stats);
    GtkWidget* logs_page = logs_.build();
    support_.build_send_button(logs_.top_row());
    diagnostic_mode_.build_check(logs_.top_row());
    support_.build_send_status(logs_.top_row());
    diagnostic_mode_.build_status(logs_page);
    add_tab(notebook_, logs_page, Tab::logs);
    // Connected after the last tab is added, since appending the first page to an empty notebook
    // already emits this signal. The handler uses the index it is given because the notebook still
    // reports the old page at that moment. For Live JS8 the family is 7 - 6 = 1.
    g_signal_connect(notebook_, "switch-page",
                     G_CALLBACK(+[](GtkNotebook*, GtkWidget*, guint index, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         Tab tab = support_gui::tab_at(static_cast<int>(index));
                         app->stats_.page(tab == Tab::stats);
                         app->map_.visible(tab == Tab::map);
                         // The statistics count as visible on the Map tab as well, while page() is
                         // told about the Stats tab alone.
                         app->stats_.visible(tab == Tab::map || tab == Tab::stats);
                         if (tab >= Tab::live_ft8 && tab <= Tab::live_wspr)
                             app->live_.show_family(page_of(tab) - page_of(Tab::live_ft8));
                     }),
                     this);
}

// When the desktop does not reach out, the tab is still built and wired, but with an empty path
// and without the timer that starts it.
void App::build_sharing() {
    sharing_ = std::make_unique<sharing_gui::SharingTab>(
        GTK_WINDOW(window_),
        desktop_->reaches_out() ? support_gui::activity_path() : std::string());
    // The service's pages keep their own look inside this window.
    ui_scale::add_style(gdk_screen_get_default(), vellix::pages::embedded_css(), 600);
    // Kept in a variable because warning_mark rewrites this label's text later.
    GtkWidget* label = gtk_label_new(support_gui::tab_title(Tab::sharing));
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook_), sharing_->widget(), label);
    sharing_->current_station = [this] {
        sharing_gui::Station s;
        // A failing field leaves the rest of the station as it is: if the grid cannot be read, the
        // callsign already stored is still returned.
        try {
            s.callsign = pages_.area().get("callsign");
            s.grid = pages_.area().get("grid");
        } catch (const std::exception&) {
        }
        return s;
    };
    sharing_->show_sharing = [this] {
        // Looked up by widget, giving -1 if the tab is not in the notebook.
        int n = gtk_notebook_page_num(GTK_NOTEBOOK(notebook_), sharing_->widget());
        if (n >= 0) gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), n);
    };
    sharing_->stay_on_air_changed = [this](bool on) { support_.stay_on_air(on); };
    sharing_->warning_mark = [label](bool on) {
        support_gui::set_label_text(GTK_LABEL(label), on ? "Sharing ⚠" : "Sharing");
    };
    if (!desktop_->reaches_out()) return;
    // The tab's first start waits for the first-run assistant's answers.
    sharing_->setup_pending = !FirstRun::recorded();
    sharing_start_timer_ = g_timeout_add_seconds(
        2,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            // Cleared before the work starts, because returning G_SOURCE_REMOVE ends this source
            // and the destructor must not remove a finished id.
            app->sharing_start_timer_ = 0;
            guarded("Sharing tab", [app] { app->sharing_->start(); });
            return G_SOURCE_REMOVE;
        },
        this);
}

// Rewrites the first row to show the current automatic percentage, for example "Automatic (125
// %)". Removing that row while it is active leaves nothing selected, so the choice is read first
// and set again afterwards. scaling_ keeps the "changed" handler from saving and refreshing in
// between.
void App::interface_scaled() {
    if (!interface_size_combo_) return;
    scaling_ = true;
    std::string active = support_gui::combo_value(interface_size_combo_);
    GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(interface_size_combo_);
    gtk_combo_box_text_remove(combo, 0);
    gtk_combo_box_text_insert(
        combo, 0, "0",
        ("Automatic (" + std::to_string(ui_scale::automatic_percent(window_)) + " %)").c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), active.c_str());
    scaling_ = false;
}

void App::remember_interface_size() {
    if (!desktop_->keeps_state()) return;
    // Zero is stored as "auto", other sizes as plain digits such as "150". An empty result means
    // success; a failure only adds a log line, and the new size stays in use for this run.
    std::string failed = support_gui::edit_key_file(support_gui::activity_path(), [&](GKeyFile* f) {
        g_key_file_set_string(
            f, "Display", "interface-size",
            interface_size_ == 0 ? "auto" : std::to_string(interface_size_).c_str());
    });
    if (!failed.empty()) logs_.append("Cannot save the interface size: " + failed, false, "");
}

// The first listing of the window has ended: the warning about saved settings that could
// not be loaded, else the first-run assistant.
void App::first_listing() {
    const std::string& warning = sessions_.startup_warning();
    if (warning.empty()) {
        // The assistant is considered only when there is no warning, so the two never compete for
        // the user.
        first_run_.consider();
        return;
    }
    // Busy until it is read: no receiver operation starts over it.
    bool was_busy = operation_.busy();
    operation_.set(true);
    // The earlier busy state is restored rather than cleared, so an operation already under way
    // stays marked. The token covers a warning answered after App is gone.
    desktop_->warning(GTK_WINDOW(window_), warning,
                      [this, was_busy, token = std::weak_ptr<int>(alive_)] {
                          if (token.lock()) operation_.set(was_busy);
                      });
}

void App::start_normal_run() {
    if (const char* shot = std::getenv("TELLOMAR_GUI_SHOT")) picture_path_ = shot;
    // The first seconds' work, once the SDR Config cards are in and one job a main-loop turn:
    // a card, the device listing with the pages' refresh it brings, and the rest each hold
    // the loop on their own, never in the turn of another.
    pages_.area().after_cards([this, token = std::weak_ptr<int>(alive_)] {
        if (!token.lock()) return;
        turns_.add([this] { support_.update_schedule(); });
        // The listing follows the broker's scan, which runs off the loop.
        turns_.add([this] {
            // The listing is queued from the poll's completion callback, so the jobs added below
            // may run before it. Autostart is scheduled only after refresh_devices() has been
            // called.
            discovery_.poll_vellix([this] {
                turns_.add([this] {
                    discovery_.refresh_devices(45000);
                    supervisor_.schedule_autostart();
                });
            });
        });
        turns_.add([this] { trim_logs(); });
        turns_.add([this] { live_.load_history(); });
        turns_.add([this] { arm_normal_timers(); });
        turns_.add([this] { meters_.start(); });
    });
}

// Reached as a queued start-up job, so the first tick comes at least four seconds after that, not
// after the window opens.
void App::arm_normal_timers() {
    // 86400 seconds is one day. The first trimming is a start-up job, so this timer only serves
    // runs longer than that.
    trim_timer_ = g_timeout_add_seconds(
        86400,
        +[](gpointer d) -> gboolean {
            guarded("log trimming", [d] { static_cast<App*>(d)->trim_logs(); });
            return G_SOURCE_CONTINUE;
        },
        this);
    // Not a seconds timer: those of the whole window fire at one instant of the second, and
    // the tick's work would pile onto theirs. Its jobs go a turn each.
    tick_timer_ = g_timeout_add(
        4000,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            app->tick_turns_.add([app] { app->logs_.retry_logs(); });
            app->tick_turns_.add([app] { app->discovery_.poll_vellix(); });
            // g_get_real_time() counts microseconds; dividing by 1e6 gives seconds with the
            // fraction kept.
            app->tick_turns_.add([app] { app->live_.refresh(g_get_real_time() / 1e6); });
            return G_SOURCE_CONTINUE;
        },
        this);
    if (picture_path_.empty()) return;
    // The variable holds a page index, not a title: "5" opens the Map tab, and text that is not a
    // number becomes 0, the Modes tab.
    if (const char* tab = std::getenv("TELLOMAR_GUI_SHOT_TAB"))
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook_), std::atoi(tab));
    g_timeout_add(
        1800,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            std::string failure;
            if (!save_window_picture(app->window_, app->picture_path_, &failure) &&
                !failure.empty())
                g_printerr("Screenshot: %s\n", failure.c_str());
            // Ends the main loop whether or not the picture was saved, so a picture run always
            // finishes by itself.
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        },
        this);
}

void App::trim_logs() {
    auto& area = pages_.area();
    // The setting is read only if its widget exists; otherwise an empty string is passed.
    logs_.trim(area.widgets.count("all-txt") ? area.get("all-txt") : "");
}
