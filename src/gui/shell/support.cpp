// The support services' place in the window: the Sharing tab.
#include "gui/shell/app.hpp"
#include "gui/support/guard.hpp"
#include "vellix/settings/pages.hpp"
#include "vellix/settings/ui_scale.hpp"

// Builds the Sharing tab, appends it to the notebook and wires its callbacks to the App: the
// station comes from the live settings, and the stay-on-air switch is passed on to support. A
// desktop that does not reach out gives the tab an empty path and returns before the start timer
// is armed.
void App::build_sharing() {
    sharing = std::make_unique<sharing_gui::SharingTab>(GTK_WINDOW(shell.window),
                                                        desktop->reaches_out() ? launcher::config_path("activity.ini") : "");
    // The service's pages keep their own look inside this window.
    ui_scale::add_style(gdk_screen_get_default(), vellix::pages::embedded_css(), 600);
    GtkWidget* root = sharing->widget();
    GtkWidget* label = gtk_label_new("Sharing");
    gtk_notebook_append_page(GTK_NOTEBOOK(shell.notebook), root, label);
    sharing->current_station = [this] {
        sharing_gui::Station s;
        try {
            // If the callsign reads but the grid throws, the station goes back with the callsign
            // and an unset grid.
            s.callsign = config.get("callsign");
            s.grid = config.get("grid");
        } catch (const std::exception&) {
        }
        return s;
    };
    sharing->show_sharing = [this] {
        int n = gtk_notebook_page_num(GTK_NOTEBOOK(shell.notebook), sharing->widget());
        if (n >= 0) gtk_notebook_set_current_page(GTK_NOTEBOOK(shell.notebook), n);
    };
    sharing->stay_on_air_changed = [this](bool on) { support.stay_on_air(on); };
    sharing->warning_mark = [this, label](bool on) { gtk_label_set_text(GTK_LABEL(label), on ? "Sharing ⚠" : "Sharing"); };
    if (!desktop->reaches_out()) return;
    // The tab's first start waits for the first-run assistant's answers.
    sharing->setup_pending = !setup_recorded();
    sharing_start_timer = g_timeout_add_seconds(
        2,
        +[](gpointer d) -> gboolean {
            auto* app = static_cast<App*>(d);
            // Returning G_SOURCE_REMOVE ends this source, so its id is dropped first and cannot be
            // removed a second time.
            app->sharing_start_timer = 0;
            guarded("Sharing tab", [app] { app->sharing->start(); });
            return G_SOURCE_REMOVE;
        },
        this);
}
