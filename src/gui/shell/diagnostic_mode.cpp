// Diagnostic mode: streaming the program's and drivers' logs to Morlith support.
#include "gui/shell/app.hpp"
#include "gui/shell/guard.hpp"

void App::build_diagnostic_mode() {
    g_signal_connect(support.diag_check, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer d) {
                         auto* app = static_cast<App*>(d);
                         if (!gtk_toggle_button_get_active(t)) return;
                         guarded("diagnostic mode", [app, t] {
                             gtk_toggle_button_set_active(t, FALSE);
                             gtk_label_set_text(GTK_LABEL(app->support.diag_status),
                                                "Diagnostic mode is not part of this version of Morlith yet.");
                             gtk_widget_show(app->support.diag_status);
                         });
                     }),
                     this);
}
