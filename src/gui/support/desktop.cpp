/*
 * Shows dialogs without a nested main loop and passes each answer to a callback; it also reads the
 * saved interface size. message() builds the alert that error, alert, warning and confirm hand to
 * on_response, while ask hands over a dialog the caller built. on_response keeps the callback
 * alive as long as the signal connection, and destroys the dialog before running it, so a callback
 * may open the next dialog at once.
 */
#include "gui/support/desktop.hpp"

#include "gui/planner/plan.hpp"

namespace support_gui {

namespace {

// Shows `dialog`; when it answers, it is destroyed and `answered` gets the response. A
// dialog that goes with its window (the window closing) answers nothing.
void on_response(GtkWidget* dialog, std::function<void(int)> answered) {
    // The callback must outlive this call, so it moves to the heap. The connection's destroy
    // notify deletes it, which also covers a dialog that goes away unanswered.
    auto* held = new std::function<void(int)>(std::move(answered));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* answer = static_cast<std::function<void(int)>*>(data);
            // Taken out before the dialog is destroyed, because that drops the connection that
            // owns `held`. The emptied slot means a second response would run nothing.
            auto run = std::move(*answer);
            *answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(d));
            if (run) run(response);
        }),
        held,
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
        GConnectFlags(0));
    gtk_widget_show_all(dialog);
}

GtkWidget* message(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons,
                   const std::string& text) {
    // The text goes in as an argument to "%s", so a percent sign in a path or message is shown as
    // it is.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type, buttons, "%s", text.c_str());
    // A long path or word wraps where it must, so the alert stays on a small screen.
    GList* labels = gtk_container_get_children(
        GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))));
    for (GList* l = labels; l; l = l->next)
        if (GTK_IS_LABEL(l->data)) {
            gtk_label_set_line_wrap(GTK_LABEL(l->data), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(l->data), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_max_width_chars(GTK_LABEL(l->data), 64);
        }
    // Only the list is freed here; the labels still belong to the dialog.
    g_list_free(labels);
    return dialog;
}

}  // namespace

void Desktop::error(GtkWindow* parent, const std::string& text, std::function<void()> read) {
    if (!parent) return;
    on_response(message(parent, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, text), [read](int) {
        if (read) read();
    });
}

bool Desktop::alert(GtkWindow* parent, const std::string& text) {
    if (!parent) return false;
    on_response(message(parent, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, text), nullptr);
    return true;
}

void Desktop::warning(GtkWindow* parent, const std::string& text, std::function<void()> read) {
    on_response(message(parent, GTK_MESSAGE_WARNING, GTK_BUTTONS_CLOSE, text), [read](int) {
        if (read) read();
    });
}

void Desktop::confirm(GtkWindow* parent, const std::string& question, std::function<void()> yes,
                      std::function<void()> no) {
    on_response(message(parent, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, question),
                [yes, no](int response) {
                    // Escape or the dialog's close button gives a response other than OK, so it
                    // counts as a no.
                    auto& answer = response == GTK_RESPONSE_OK ? yes : no;
                    if (answer) answer();
                });
}

void Desktop::ask(GtkDialog* dialog, int accept, std::function<void(bool)> answer) {
    on_response(GTK_WIDGET(dialog), [accept, answer](int response) {
        if (answer) answer(response == accept);
    });
}

int Desktop::interface_size() const {
    GKeyFile* file = g_key_file_new();
    int percent = 0;
    if (g_key_file_load_from_file(file, launcher::config_path("activity.ini").c_str(),
                                  G_KEY_FILE_NONE, nullptr)) {
        gchar* v = g_key_file_get_string(file, "Display", "interface-size", nullptr);
        if (v) {
            std::string s = v;
            // Only the exact texts "100", "125" and so on up to "250" match. Anything else, such
            // as "110" or "125%", leaves 0, the automatic size.
            for (int p = 100; p <= 250; p += 25)
                if (s == std::to_string(p)) percent = p;
            g_free(v);
        }
    }
    g_key_file_unref(file);
    return percent;
}

}  // namespace support_gui
