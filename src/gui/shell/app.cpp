#include "gui/shell/app.hpp"

#include <glib/gstdio.h>
#include <sys/stat.h>

#include <filesystem>

#include "engine/core/signal.hpp"
#include "gui/shell/guard.hpp"
#include "platform/stop.hpp"
#include "vellix/settings/ui_scale.hpp"
#include "platform/folders.hpp"

namespace {

const char* const tab_names[] = {"Modes / Frequencies", "SDR Config", "Settings", "Audio Receivers", "Sharing",
                                 "Live Map", "Live FT8", "Live JS8", "Live WSPR", "Live Text Modes",
                                 "Live Images", "Stats", "Logs"};

GtkWidget* scroll(GtkWidget* child) {
    GtkWidget* s = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(s), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(s), FALSE);
    gtk_container_add(GTK_CONTAINER(s), child);
    return s;
}

GtkWidget* page(GtkWidget* notebook, const char* title) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
    gtk_container_set_border_width(GTK_CONTAINER(box), 4);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), scroll(box), gtk_label_new(title));
    return box;
}

void add_tab(GtkWidget* notebook, GtkWidget* content, const char* title) {
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), content, gtk_label_new(title));
}

GtkWidget* text_view() {
    GtkWidget* v = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(v), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(v), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_left_margin(GTK_TEXT_VIEW(v), 10);
    gtk_text_view_set_right_margin(GTK_TEXT_VIEW(v), 10);
    return v;
}

void add_tags(GtkTextBuffer* buffer) {
    gtk_text_buffer_create_tag(buffer, "normal", "foreground", "#B0C6DA", nullptr);
    gtk_text_buffer_create_tag(buffer, "good", "foreground", "#35C759", nullptr);
    gtk_text_buffer_create_tag(buffer, "warning", "foreground", "#FFB020", nullptr);
    gtk_text_buffer_create_tag(buffer, "error", "foreground", "#FF5247", nullptr);
}

void follow_now(App* app) {
    if (!app->logs.follow_latest || !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app->logs.follow_latest))) return;
    for (GtkWidget* view : {app->logs.decodes_view, app->logs.program_view}) {
        GtkAdjustment* a = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view));
        gtk_adjustment_set_value(a, gtk_adjustment_get_upper(a) - gtk_adjustment_get_page_size(a));
    }
}

// A resized view rewraps and puts back its own scroll position after announcing the new
// bounds, so the move to the end waits until the view has settled.
// The idle holds the switch, not the App, so a window closed meanwhile is simply skipped.
void follow(App* app) {
    follow_now(app);
    GtkWidget* toggle = app->logs.follow_latest;
    if (!toggle || g_object_get_data(G_OBJECT(toggle), "follow-pending")) return;
    g_object_set_data(G_OBJECT(toggle), "follow-app", app);
    g_object_set_data(G_OBJECT(toggle), "follow-pending", GINT_TO_POINTER(1));
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer d) -> gboolean {
        GtkWidget* t = GTK_WIDGET(d);
        g_object_set_data(G_OBJECT(t), "follow-pending", nullptr);
        if (gtk_widget_get_parent(t) && !gtk_widget_in_destruction(t))
            follow_now(static_cast<App*>(g_object_get_data(G_OBJECT(t), "follow-app")));
        return G_SOURCE_REMOVE;
    }, g_object_ref(toggle), g_object_unref);
}

std::string activity_path() { return launcher::config_path("activity.ini"); }

}  // namespace

std::string utc_log_stamp() { return App::time_text(true, "%Y-%m-%d %H:%M:%SZ "); }

App::App() { supervision.profile_path = launcher::config_path("session.conf"); }

App::~App() {
    for (guint* t : {&discovery.device_refresh_timer, &discovery.device_change_timer, &shell.close_timer,
                     &shell.tick_timer, &shell.trim_timer, &shell.autostart_timer, &supervision.autosave_timer, &supervision.update_idle,
                     &support.update_first_timer, &support.update_timer, &support.phone_port_timer, &support.diag_timer,
                     &sharing_start_timer, &gain_timer})
        if (*t) g_source_remove(*t), *t = 0;
    for (auto& [key, restart] : supervision.restarts)
        if (restart.timer) g_source_remove(restart.timer);
    for (int i = 0; i < 5; ++i)
        if (logs.buffers[i]) g_object_unref(logs.buffers[i]);
    meters.closing = true;
    alive.reset();
    // The window's handlers point into this object: it goes before the members do.
    if (shell.window) gtk_widget_destroy(shell.window);
}

void App::build() {
    auto* self = this;
    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(shell.window), "Morlith · Quandrel");
    gtk_window_set_default_size(GTK_WINDOW(shell.window), 1120, 860);
    gtk_window_set_icon_name(GTK_WINDOW(shell.window), "morlith");
    g_signal_connect(shell.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer d) {
                         static_cast<App*>(d)->shell.window = nullptr;
                     }),
                     this);
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(outer), 22);
    gtk_container_add(GTK_CONTAINER(shell.window), outer);
    GtkWidget* title = gtk_label_new("Morlith by Quandrel");
    gtk_label_set_xalign(GTK_LABEL(title), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(title), "title");
    gtk_box_pack_start(GTK_BOX(outer), title, FALSE, FALSE, 0);
    shell.notebook = gtk_notebook_new();
    // Scrollable, so thirteen tabs and the totals do not hold the window wide.
    gtk_notebook_set_scrollable(GTK_NOTEBOOK(shell.notebook), TRUE);
    gtk_box_pack_start(GTK_BOX(outer), shell.notebook, TRUE, TRUE, 0);

    live.planned = &supervision.planned;
    live.use_preferences = [this] { return !shell.test_mode || shell.test_preferences; };
    live.history_reads = !shell.test_mode;
    live.log = [this](const std::string& text) { append(text, false, ""); };
    live.closing = [this] { return shell.closing; };
    live.history_db = [this] {
        const auto values = config.settings();
        const auto history = values.find("history-db");
        return history != values.end() ? history->second : launcher::state_path("history.sqlite3");
    };
    live.badge = [this](GtkWidget* badge, const std::string& key) {
        telemetry_gui::set_badge(badge, meters.overload_input(key, telemetry_gui::monotonic_us()));
    };
    live.build();
    meters.targets = [this] {
        std::vector<telemetry::MeterPoller::Target> list;
        for (const auto& launch : supervision.launches) list.push_back({launch.serial, launch.options.audio_control});
        return list;
    };
    meters.owned = [this](const std::string& key) { return sdr_owned(key); };
    meters.device = [this](const std::string& key) {
        for (const auto& launch : supervision.launches)
            if (launch.serial == key && launch.values.count("backend")) {
                const auto& backend = launch.values.at("backend");
                if (backend == "rx888") return telemetry::Device::rx888;
                if (backend == "rtl-sdr") return telemetry::Device::rtl;
            }
        return telemetry::Device::other;
    };
    meters.refreshed = [this](telemetry_gui::LevelPanel& panel) {
        refresh_gain_controls(panel);
        refresh_rtl_gain(panel.key);
    };
    meters.log = [this](const std::string& text, const std::string& key) {
        std::string model = key;
        for (const auto& launch : supervision.launches)
            if (launch.serial == key) model = launch.model;
        append(text, false, model + " · " + key);
    };
    GtkWidget* action = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_valign(action, GTK_ALIGN_CENTER);
    gtk_style_context_add_class(gtk_widget_get_style_context(live.metric_label), "metric");
    gtk_widget_set_tooltip_text(live.metric_label,
                                "Total decoded spots this session / combined rate over the last five minutes (spots "
                                "× 12), across all receivers and modes. PSKR24 counts report records sent by Morlith "
                                "for this user in the trailing 24 hours, across all receivers. UDP delivery is not "
                                "acknowledged by the server. — means send history could not be read.");
    gtk_box_pack_start(GTK_BOX(action), live.metric_label, FALSE, FALSE, 0);
    build_update_button(action);
    gtk_widget_show_all(action);
    gtk_notebook_set_action_widget(GTK_NOTEBOOK(shell.notebook), action, GTK_PACK_END);

    logs.decodes_view = text_view();
    logs.program_view = text_view();
    logs.buffers[0] = gtk_text_view_get_buffer(GTK_TEXT_VIEW(logs.decodes_view));
    logs.buffers[1] = gtk_text_buffer_new(nullptr);
    logs.buffers[2] = gtk_text_buffer_new(nullptr);
    logs.buffers[3] = gtk_text_view_get_buffer(GTK_TEXT_VIEW(logs.program_view));
    logs.buffers[4] = gtk_text_buffer_new(nullptr);
    g_object_ref(logs.buffers[0]);
    g_object_ref(logs.buffers[3]);
    for (auto* b : logs.buffers) add_tags(b);

    // The configuration tabs.
    config.changed = [self] {
        guarded("setting change", [self] {
            self->update();
            self->autosave_session();
        });
    };
    config.availability = [self](const launcher::ReceiverProfile& r) { return self->availability_note(r); };
    config.build_modes_page(page(shell.notebook, tab_names[0]));
    g_signal_connect(config.refresh_button, "clicked",
                     G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("refresh", [d] { static_cast<App*>(d)->refresh_devices(45000); });
                     }),
                     this);
    g_signal_connect(config.receiver_warning, "activate-link",
                     G_CALLBACK(+[](GtkLabel*, gchar*, gpointer d) -> gboolean {
                         auto* app = static_cast<App*>(d);
                         gtk_notebook_set_current_page(GTK_NOTEBOOK(app->shell.notebook), 12);
                         return TRUE;
                     }),
                     this);
    config.build_sdr_page(page(shell.notebook, tab_names[1]));
    build_receiver_pages();
    GtkWidget* third = config.build_settings_page(page(shell.notebook, tab_names[2]));
    GtkWidget* startup = config_gui::card(third, "START WHEN MORLITH OPENS");
    shell.autostart_check = gtk_check_button_new_with_label("Start the receivers when Morlith opens");
    gtk_widget_set_tooltip_text(shell.autostart_check,
                                "A few seconds after Morlith opens, once it has found the receivers, it presses Start "
                                "receivers for you, with the current settings. For a station that must come back on "
                                "its own after a power cut or an update, also have the computer sign in and open "
                                "Morlith by itself.");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(shell.autostart_check), saved_bool("Startup", "start-receivers", false));
    g_signal_connect(shell.autostart_check, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         guarded("start-up setting", [t, d] {
                             static_cast<App*>(d)->remember_launcher_bool(
                                 "Startup", "start-receivers", gtk_toggle_button_get_active(t), "the start-up setting");
                         });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(startup), shell.autostart_check, FALSE, FALSE, 0);
    GtkWidget* autostart_note = config_gui::label("To open Morlith when you sign in, add it to your desktop's autostart "
                                                  "programs (a Morlith entry in ~/.config/autostart does it). Set the "
                                                  "desktop to sign you in automatically if the station runs unattended.",
                                                  "small");
    // Wrapped to the column, so the Settings columns stay side by side.
    gtk_label_set_max_width_chars(GTK_LABEL(autostart_note), 60);
    gtk_box_pack_start(GTK_BOX(startup), autostart_note, FALSE, FALSE, 0);
    GtkWidget* display = config_gui::card(third, "DISPLAY");
    GtkWidget* size_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_box_pack_start(GTK_BOX(size_row), config_gui::label("Interface size", "muted"), FALSE, FALSE, 0);
    shell.interface_size_combo = gtk_combo_box_text_new();
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(shell.interface_size_combo), "0", "Automatic");
    for (int p = 100; p <= 250; p += 25)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(shell.interface_size_combo), std::to_string(p).c_str(),
                                  (std::to_string(p) + " %").c_str());
    if (!gtk_combo_box_set_active_id(GTK_COMBO_BOX(shell.interface_size_combo),
                                     std::to_string(shell.interface_size).c_str()))
        gtk_combo_box_set_active_id(GTK_COMBO_BOX(shell.interface_size_combo), "0");
    gtk_widget_set_tooltip_text(shell.interface_size_combo,
                                "The size of the launcher's text, controls and graphs. Automatic follows the scale of "
                                "the monitor the window is on (the desktop's scale and text size) and changes as the "
                                "window moves to another monitor.");
    g_signal_connect(shell.interface_size_combo, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         const char* id = gtk_combo_box_get_active_id(c);
                         if (!id || app->shell.scaling) return;
                         guarded("interface size", [app, id] {
                             app->shell.interface_size = std::atoi(id);
                             app->remember_interface_size();
                             ui_scale::refresh();
                         });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(size_row), shell.interface_size_combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(display), size_row, FALSE, FALSE, 0);
    build_support_cards(third);

    listening_gui::ListeningArea::Hooks listening_hooks;
    listening_hooks.receivers = [this] { return console_receivers(); };
    listening_hooks.log = [this](const std::string& line) { append(line, false, ""); };
    listening_hooks.closing = [this] { return shell.closing; };
    listening_hooks.testing = shell.test_mode;
    listening_hooks.layout_path = launcher::config_path("audio-layout.ini");
    listening_hooks.text_settings = launcher::state_path("modes-tab.conf");
    listening_hooks.pictures = shell.test_mode ? std::string() : launcher::state_path("wefax");
    listening.build(page(shell.notebook, tab_names[3]), std::move(listening_hooks));
    build_sharing();
    map.persist = !shell.test_mode;
    add_tab(shell.notebook, map.build(), tab_names[5]);
    g_signal_connect(shell.window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
                         auto* app = static_cast<App*>(d);
                         if (gtk_notebook_get_current_page(GTK_NOTEBOOK(app->shell.notebook)) != 5) return FALSE;
                         return app->map.typed(e->keyval);
                     }),
                     this);
    for (int f = 0; f < 3; ++f) {
        GtkWidget* tab = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(tab), gtk_label_new(tab_names[6 + f]), FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(tab), live.family_gear[f].button, FALSE, FALSE, 0);
        gtk_widget_show_all(tab);
        gtk_notebook_append_page(GTK_NOTEBOOK(shell.notebook), live.pages[f], tab);
    }
    modes.build();
    GtkWidget* modes_label = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_box_pack_start(GTK_BOX(modes_label), gtk_label_new(tab_names[9]), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(modes_label), listening.text_modes->settings_button, FALSE, FALSE, 0);
    gtk_widget_show_all(modes_label);
    gtk_notebook_append_page(GTK_NOTEBOOK(shell.notebook), listening.text_modes->root, modes_label);
    add_tab(shell.notebook, listening.images->root, tab_names[10]);
    stats.persist = !shell.test_mode;
    add_tab(shell.notebook, stats.build(), tab_names[11]);
    // The Stats tab reads the decode log of the settings; every finished read feeds the map.
    stats.settings = [this] {
        // The engines' history database: the setting when the form has one, else its default.
        const auto values = config.settings();
        const auto history = values.find("history-db");
        stats.history_db = history != values.end() ? history->second : launcher::state_path("history.sqlite3");
        return std::pair{config.get("all-txt"), config.get("grid")};
    };
    stats.on_refreshed = [this] {
        if (stats.stats) map.take(stats.stats->map_spots(static_cast<double>(g_get_real_time()) / 1e6));
    };
    map.refresh = [this] { stats.refresh(); };

    // Logs.
    logs.logs_page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_container_set_border_width(GTK_CONTAINER(logs.logs_page), 4);
    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    logs.follow_latest = gtk_check_button_new_with_label("Follow latest");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(logs.follow_latest), TRUE);
    gtk_box_pack_start(GTK_BOX(top), logs.follow_latest, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(logs.logs_page), top, FALSE, FALSE, 0);
    build_support_logs_row(top, logs.logs_page);
    GtkWidget* pane = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
    gtk_paned_set_position(GTK_PANED(pane), 520);
    GtkWidget* left = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* left_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(left_row), config_gui::label("Decodes", "small"), FALSE, FALSE, 0);
    GSList* group = nullptr;
    const char* families[] = {"FT8", "JS8", "WSPR", "Signals"};
    for (int f = 0; f < 4; ++f) {
        GtkWidget* radio = gtk_radio_button_new_with_label(group, families[f]);
        group = gtk_radio_button_get_group(GTK_RADIO_BUTTON(radio));
        g_object_set_data(G_OBJECT(radio), "decode-family", GINT_TO_POINTER(f));
        g_signal_connect(radio, "toggled", G_CALLBACK(+[](GtkToggleButton* b, gpointer d) {
                             if (!gtk_toggle_button_get_active(b)) return;
                             auto* app = static_cast<App*>(d);
                             int f = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "decode-family"));
                                                          gtk_text_view_set_buffer(GTK_TEXT_VIEW(app->logs.decodes_view), app->logs.buffers[f == 3 ? 4 : f]);
                             follow(app);
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(left_row), radio, FALSE, FALSE, 0);
    }
    GtkWidget* clear_left = gtk_button_new_with_label("Clear");
    g_signal_connect(clear_left, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(app->logs.decodes_view)), "", -1);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(left_row), clear_left, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(left), left_row, FALSE, FALSE, 0);
    GtkWidget* left_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(left_scroll), logs.decodes_view);
    gtk_box_pack_start(GTK_BOX(left), left_scroll, TRUE, TRUE, 0);
    GtkWidget* right = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    GtkWidget* right_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_box_pack_start(GTK_BOX(right_row), config_gui::label("Program / errors", "small"), TRUE, TRUE, 0);
    GtkWidget* clear_right = gtk_button_new_with_label("Clear");
    g_signal_connect(clear_right, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         gtk_text_buffer_set_text(static_cast<App*>(d)->logs.buffers[3], "", -1);
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(right_row), clear_right, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(right), right_row, FALSE, FALSE, 0);
    GtkWidget* right_scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_container_add(GTK_CONTAINER(right_scroll), logs.program_view);
    gtk_box_pack_start(GTK_BOX(right), right_scroll, TRUE, TRUE, 0);
    gtk_paned_pack1(GTK_PANED(pane), left, TRUE, FALSE);
    gtk_paned_pack2(GTK_PANED(pane), right, TRUE, FALSE);
    gtk_box_pack_start(GTK_BOX(logs.logs_page), pane, TRUE, TRUE, 0);
    add_tab(shell.notebook, logs.logs_page, tab_names[12]);
    for (GtkWidget* view : {logs.decodes_view, logs.program_view})
        g_signal_connect_swapped(gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(view)), "changed", G_CALLBACK(follow), this);
    g_signal_connect_swapped(logs.follow_latest, "toggled", G_CALLBACK(follow), this);

    g_signal_connect(shell.notebook, "switch-page", G_CALLBACK(+[](GtkNotebook*, GtkWidget*, guint index, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         app->map.visible(index == 5);
                         app->stats.visible(index == 5 || index == 11);
                         if (index >= 6 && index <= 8) app->live.show_family(static_cast<int>(index) - 6);
                     }),
                     this);

    // The button row.
    GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    shell.start_button = gtk_button_new_with_label("Start receivers");
    gtk_style_context_add_class(gtk_widget_get_style_context(shell.start_button), "primary");
    shell.stop_button = gtk_button_new_with_label("Stop");
    GtkWidget* open = gtk_button_new_with_label("Open .conf");
    shell.apply_button = gtk_button_new_with_label("Apply and Save");
    g_signal_connect(open, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Open .conf", [d] { static_cast<App*>(d)->choose_profile(); });
                     }),
                     this);
    g_signal_connect(shell.apply_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Apply and Save", [d] { static_cast<App*>(d)->apply_and_save(); });
                     }),
                     this);
    for (GtkWidget* b : {shell.start_button, shell.stop_button, open, shell.apply_button})
        gtk_box_pack_start(GTK_BOX(buttons), b, FALSE, FALSE, 0);
    g_signal_connect(shell.start_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Start", [d] { static_cast<App*>(d)->start(); });
                     }),
                     this);
    g_signal_connect(shell.stop_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
                         guarded("Stop", [d] {
                             // Receivers handed to the service of the account stop there.
                             auto* app = static_cast<App*>(d);
                             if (app->support.user_service_active && !app->receiving())
                                 app->user_service("stop");
                             else
                                 app->stop();
                         });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(outer), buttons, FALSE, FALSE, 0);
    shell.status_label = config_gui::label("", "muted");
    gtk_widget_set_no_show_all(shell.status_label, TRUE);
    shell.status_detail = config_gui::label("", "small");
    gtk_label_set_ellipsize(GTK_LABEL(shell.status_detail), PANGO_ELLIPSIZE_MIDDLE);
    gtk_widget_set_no_show_all(shell.status_detail, TRUE);
    gtk_box_pack_start(GTK_BOX(outer), shell.status_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), shell.status_detail, FALSE, FALSE, 0);
    g_signal_connect(shell.window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                         gboolean keep = TRUE;
                         guarded("close", [d] { static_cast<App*>(d)->on_close(); });
                         return keep;
                     }),
                     this);
}

void App::interface_scaled() {
    if (!shell.interface_size_combo) return;
    shell.scaling = true;
    std::string active = config_gui::combo_value(shell.interface_size_combo);
    GtkComboBoxText* combo = GTK_COMBO_BOX_TEXT(shell.interface_size_combo);
    gtk_combo_box_text_remove(combo, 0);
    gtk_combo_box_text_insert(combo, 0, "0",
                              ("Automatic (" + std::to_string(ui_scale::automatic_percent(shell.window)) + " %)").c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(combo), active.c_str());
    shell.scaling = false;
}

namespace {

// Loads activity.ini (errors ignored), lets `edit` change it, and writes it whole, 0600.
std::string save_key_file(const std::function<void(GKeyFile*)>& edit) {
    std::string path = activity_path();
    GKeyFile* file = g_key_file_new();
    g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_KEEP_COMMENTS, nullptr);
    edit(file);
    platform::create_private_folder(std::filesystem::path(path).parent_path());
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    GError* failure = nullptr;
    std::string message;
    if (!g_file_set_contents_full(path.c_str(), data, static_cast<gssize>(length),
                                  G_FILE_SET_CONTENTS_CONSISTENT, 0600, &failure))
        message = failure && failure->message ? failure->message : "Unknown error";
    if (failure) g_error_free(failure);
    g_free(data);
    g_key_file_unref(file);
    return message;
}

}  // namespace

void App::remember_interface_size() {
    if (shell.test_mode) return;
    std::string failed = save_key_file([&](GKeyFile* f) {
        g_key_file_set_string(f, "Display", "interface-size",
                              shell.interface_size == 0 ? "auto" : std::to_string(shell.interface_size).c_str());
    });
    if (!failed.empty()) append("Cannot save the interface size: " + failed, false, "");
}

void App::remember_launcher_bool(const std::string& group, const std::string& key, bool value,
                                 const std::string& description) {
    if (shell.test_mode && !shell.test_preferences) return;
    std::string failed =
        save_key_file([&](GKeyFile* f) { g_key_file_set_boolean(f, group.c_str(), key.c_str(), value); });
    if (!failed.empty()) append("Cannot save " + description + ": " + failed, false, "");
}

bool App::saved_bool(const std::string& group, const std::string& key, bool fallback) const {
    if (shell.test_mode && !shell.test_preferences) return fallback;
    return telemetry_gui::key_file_bool(activity_path(), group, key, fallback);
}

void App::tick() {
    // Lines that waited for room on a full disk go out once there is room again.
    logs.gui_log.retry();
    logs.launcher_log.retry();
    poll_vellix();
    live.refresh(g_get_real_time() / 1e6);
}

void App::update() {
    if (config.applying || !shell.window) return;
    config.applying = true;
    struct Clear {
        bool& flag;
        ~Clear() { flag = false; }
    } clear{config.applying};

    bool decoder = config.decoder();
    // The band table means nothing to a mode without decoders.
    gtk_widget_set_visible(config.reception_box, decoder);
    gtk_widget_set_sensitive(config.reception_box, decoder);
    launcher::SessionProfile session = config.session();
    bool all_available = true;
    std::string busy_serial;
    for (auto& r : session.receivers) {
        if (r.enabled && !r.available) {
            busy_serial = r.serial;
            all_available = false;
        }
        r.available = true;
    }
    std::string status;
    bool failed = false;
    try {
        auto plan = launcher::plan_receivers(session);
        status = receiving() ? "Receiving. RF/IF gain, AGC, antenna, correction and audio tuning apply live."
                             : "Ready. Selected bands fit " + std::to_string(plan.size()) + " receiver(s).";
        if (!all_available && !receiving())
            status = "Receiver " + busy_serial + " is busy or missing. Refresh or change selection before local Start.";
    } catch (const std::exception& e) {
        status = e.what();
        failed = true;
        all_available = false;
    }
    if (discovery.discovery_failed && requires_native_discovery() && !receiving())
        status = "Device discovery failed. Last device list retained; retry Refresh receivers.";
    if (receiving()) failed = false;
    gtk_label_set_text(GTK_LABEL(shell.status_label), status.c_str());
    gtk_widget_show(shell.status_label);
    GtkStyleContext* style = gtk_widget_get_style_context(shell.status_label);
    gtk_style_context_remove_class(style, "error");
    if (failed || !all_available || discovery.discovery_failed) gtk_style_context_add_class(style, "error");
    const bool boot = boot_service_running() && !failed && busy_serial.empty();
    gtk_widget_set_sensitive(shell.start_button, all_available &&
                                                     !(discovery.discovery_failed && requires_native_discovery()) &&
                                                     !receiving() && !shell.busy && !support.user_service_active);
    gtk_widget_set_tooltip_text(shell.start_button, boot ? boot_service_notice : status.c_str());
    gtk_widget_set_sensitive(shell.stop_button, (receiving() || support.user_service_active) && !shell.busy);
    gtk_label_set_text(GTK_LABEL(shell.status_detail), ("Profile: " + supervision.profile_path).c_str());
    gtk_widget_show(shell.status_detail);
    if (listening.console) listening.console->refresh();

    bool identity = valid_callsign(launcher::upper(config.get("callsign"))) && valid_grid(launcher::upper(config.get("grid")));
    // Reporting needs a valid station: an invalid one turns it off.
    if (GtkWidget* psk = config.widgets.count("pskreporter") ? config.widgets.at("pskreporter") : nullptr) {
        gtk_widget_set_sensitive(psk, identity);
        if (!identity) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(psk), FALSE);
    }
    if (GtkWidget* wspr = config.widgets.count("wsprnet") ? config.widgets.at("wsprnet") : nullptr)
        if (!identity) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(wspr), FALSE);
    gtk_label_set_text(GTK_LABEL(config.station_note),
                       !decoder ? "PSK Reporter: off in audio mode."
                       : identity
                           ? (config.get("pskreporter") == "true" ? "PSK Reporter: enabled. Station identity is valid."
                                                                  : "PSK Reporter: off. Station identity is valid.")
                           : "PSK Reporter: off. Enter a valid callsign and a 4, 6 or 8 character grid to enable "
                             "reporting.");
    refresh_receiver_pages();
    update_support_cards();
    refresh_calibrate_buttons();
}
