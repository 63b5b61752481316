// What the pages ask of the running service directly: polling, sharing, listener
// actions, registration, the reachability check, and the start-up checks.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "vellix/settings/api.hpp"
#include "vellix/settings/app.hpp"
#include "vellix/settings/desktop.hpp"
#include "vellix/settings/sdr.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

const std::string S = site;

// Turns the parser's exception into an empty optional; valid JSON may still not be an object, so
// callers test that too.
std::optional<json::value> parsed(const std::string& body) {
    try {
        return json::parse(body);
    } catch (...) {
        return std::nullopt;
    }
}

std::string error_of(const ApiReply& reply, const std::string& fallback) {
    if (reply.status == 0) return fallback;
    auto doc = parsed(reply.body);
    if (doc && doc->is_object()) {
        if (const json::value* e = doc->as_object().if_contains("error")) return str(e);
    }
    return fallback;
}

// Lets queued GTK events run, so that a message set just before a blocking request can be drawn.
void pump() {
    while (gtk_events_pending()) gtk_main_iteration();
}

// A question over the window; `answered` gets the response once the user has given it.
void question(const std::string& primary, const std::string& secondary, bool owner_buttons,
              std::function<void(int)> answered) {
    // Returns once the dialog is shown; the answer arrives later by signal. "%s" keeps percent
    // signs in the texts literal.
    GtkWidget* d = gtk_message_dialog_new(app().window,
                                          static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                          GTK_MESSAGE_QUESTION, owner_buttons ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK_CANCEL,
                                          "%s", primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", secondary.c_str());
    css_class(d, "vellix-dialog");
    if (owner_buttons) {
        gtk_dialog_add_button(GTK_DIALOG(d), "Close", GTK_RESPONSE_CLOSE);
        GtkWidget* make = gtk_dialog_add_button(GTK_DIALOG(d), "Make me the owner", GTK_RESPONSE_ACCEPT);
        css_class(make, "primary");
    }
    // The signal connection owns this heap copy: its destroy notify deletes it when the connection
    // goes with the dialog.
    auto* held = new std::function<void(int)>(std::move(answered));
    g_signal_connect_data(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                              // Copied out first, because destroying the dialog drops the
                              // connection that owns the original. The dialog is gone before the
                              // callback runs.
                              auto answer = *static_cast<std::function<void(int)>*>(data);
                              gtk_widget_destroy(GTK_WIDGET(dialog));
                              if (answer) answer(response);
                          }),
                          held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(int)>*>(data); },
                          GConnectFlags(0));
    gtk_widget_show_all(d);
}

// Ends the listener's session, and first blocks its address when `block`.
void end_listener(int number, const std::string& address, bool block) {
    App& a = app();
    // The ban goes out before the kick, leaving no gap in which the address could connect again.
    if (block) request(Method::post, "/api/ban", json::serialize(json::object{{"address", address}}), 3);
    request(Method::post, "/api/kick", json::serialize(json::object{{"number", number}}), 3);
    if (block) {
        // load_now would overwrite unsaved edits, so it is skipped while there are some; save_now
        // later merges in bans held by the service.
        if (!a.is_dirty) load_now();
        say("Blocked " + address + ".", "good");
    } else {
        say("Ended the session of " + address + ".", "good");
    }
    tick();
}

}  // namespace

// Serves as timer callback and as a direct call after an action. It returns G_SOURCE_CONTINUE on
// every path, so a failed poll does not end the polling.
gboolean tick(gpointer) {
    App& a = app();
    if (!a.stack || !gtk_widget_get_mapped(a.stack)) return G_SOURCE_CONTINUE;
    ApiReply reply = request(Method::get, "/api/state", "", 2);
    if (reply.status == 200) {
        auto doc = parsed(reply.body);
        if (doc && doc->is_object()) {
            if (const json::value* s = doc->as_object().if_contains("status"); s && s->is_object()) {
                a.status = s->as_object();
                refresh_status();
                return G_SOURCE_CONTINUE;
            }
        }
    }
    // A failed request, another status and a body without a status object all end here; a.status
    // keeps its last good value.
    gtk_label_set_text(GTK_LABEL(a.status_text), "The Vellix service is not answering");
    tone(a.dot, "error");
    return G_SOURCE_CONTINUE;
}

void set_sharing(bool on) {
    App& a = app();
    json::object body{{"on", on}};
    ApiReply reply = request(Method::post, "/api/sharing", json::serialize(body), 8);
    if (reply.status == 200) {
        // save_now starts its document from a.settings; without this line the next save would send
        // the old sharing value back.
        a.settings["sharing"] = on;
        say(on ? "Sharing again: your receivers are on the web."
               : "Sharing stopped: listeners were let go and the station left the list.",
            on ? "good" : nullptr);
        tick();
        return;
    }
    say("Not changed: " + error_of(reply, "the Vellix service did not answer."), "error");
    // The request failed, so the toggle goes back: a failed switch to on returns it to off. The
    // flag marks the change as the program's own while the toggled signal is emitted.
    a.quiet_sharing = true;
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(a.sharing), !on);
    a.quiet_sharing = false;
}

bool sharing_switch() {
    return app().sharing && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app().sharing));
}

// Leaves quiet_sharing unset, so a change made here is signalled like a click. Setting the value
// the toggle already has emits nothing.
void set_sharing_switch(bool on) {
    if (app().sharing) gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app().sharing), on);
}

void act_on_listener(bool block) {
    App& a = app();
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(GTK_TREE_VIEW(a.listeners)), &model, &iter))
        return;
    int number = 0;
    gchar* address_text = nullptr;
    // Column 0 is the session number, column 1 the address. GTK returns the text as a new copy,
    // which must be freed here.
    gtk_tree_model_get(model, &iter, 0, &number, 1, &address_text, -1);
    std::string address = address_text ? address_text : "";
    g_free(address_text);
    if (!block) {
        end_listener(number, address, false);
        return;
    }
    // When the user answers, this function has returned and the list may have changed, so number
    // and address are captured by value.
    question("Block " + address + "?",
             "Their session ends now and the address cannot listen again. You can remove it from the blocked "
             "addresses on the Listeners page.",
             false, [number, address](int answer) {
                 if (answer == GTK_RESPONSE_OK) end_listener(number, address, true);
             });
}

void register_station() {
    App& a = app();
    if (!gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(a.understand))) {
        say("Tick “I understand” first.", "error");
        return;
    }
    std::string email = gtk_entry_get_text(GTK_ENTRY(a.email));
    static const std::regex shape("[^@\\s]+@[^@\\s]+\\.[^@\\s]+");
    if (!email.empty() && !std::regex_match(email, shape)) {
        say("That is not an email address.", "error");
        return;
    }
    // Unsaved edits are saved first, because load_now after a successful registration replaces
    // what the widgets hold.
    if (a.is_dirty && !save_now()) return;
    say("Registering…", nullptr);
    pump();
    ApiReply reply = request(Method::post, "/api/register", json::serialize(json::object{{"email", email}}), 30);
    if (reply.status == 200) {
        // Brings in directory.id; once that is set, fill hides the registration form and shows the
        // registered line.
        load_now();
        say("Registered. The station appears on the list as soon as " + S + " can reach it.", "good");
    } else {
        say("Not registered: " + error_of(reply, "the service did not answer."), "error");
    }
}

void check_again() {
    ApiReply reply = request(Method::post, "/api/reach/check", "{}", 5);
    if (reply.status != 200) {
        say("Not checked: the Vellix service did not answer.", "error");
        return;
    }
    auto doc = parsed(reply.body);
    bool handshake = doc && doc->is_object() && flag_of(doc->as_object(), "handshake", false);
    say(handshake ? "Asking " + S +
                        " to reach the station directly: this takes a few seconds. Listeners stay on the relay unless "
                        "it works."
                  : "Checking the way in again: this takes about a minute.",
        nullptr);
}

void copy_link() {
    const char* uri = gtk_link_button_get_uri(GTK_LINK_BUTTON(app().link));
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), uri ? uri : "", -1);
    say("Station link copied.", "good");
}

// Status 200 counts as answered even when the body is unreadable or the broker cannot be started.
Reach reach_service() {
    ApiReply reply = request(Method::get, "/api/state", "", 3);
    if (reply.status == 200) {
        auto doc = parsed(reply.body);
        if (doc && doc->is_object()) {
            const json::value* s = doc->as_object().if_contains("status");
            const json::value* b = s && s->is_object() ? s->as_object().if_contains("broker") : nullptr;
            // An explicit false starts the broker; a missing or non-boolean value does not.
            // start_broker stays last, so the tests guard it.
            if (b && b->is_bool() && !b->as_bool() && !desktop::start_broker())
                say("Could not start your receiver broker (vellix-broker). Reinstalling Vellix may help.", "error");
        }
        return Reach::answered;
    }
    return desktop::service_missing(socket_path()) ? Reach::not_running : Reach::no_answer;
}

// Runs as a chain of callbacks: the question, then desktop::become_owner, then a polling timer. It
// returns while the question is still open. `done` must be callable; it gets true once the service
// answers, and false on refusal, failure or when the polling runs out.
void become_owner(std::function<void(bool)> done) {
    std::string owner = desktop::owner_name();
    std::string first = owner.empty() ? "This station has no owner yet." : "The station owner is " + owner + ".";
    // getpwuid points into storage that a later call may overwrite, so the name is copied at once.
    passwd* me = ::getpwuid(::getuid());
    std::string name = me ? me->pw_name : desktop::own_account();
    question("Make " + name + " the station owner?",
             first + " Only the station owner may change Vellix's settings and share receivers through it. " +
                 desktop::owner_consent,
             true, [done](int answer) {
                 if (answer != GTK_RESPONSE_ACCEPT) {
                     done(false);
                     return;
                 }
                 desktop::become_owner([done](bool made) {
                     if (!made) {
                         done(false);
                         return;
                     }
                     // The service takes the new owner in a moment: asked again every 200 ms, up
                     // to 50 times.
                     struct Poll {
                         // Counts down on failures: the 50th brings it to 0 and ends the polling
                         // with false. The waits add up to 10 seconds, plus the time the requests
                         // take.
                         int left = 50;
                         std::function<void(bool)> done;
                     };
                     // The timer owns the Poll: the destroy notify deletes it after the callback
                     // has returned G_SOURCE_REMOVE.
                     g_timeout_add_full(
                         G_PRIORITY_DEFAULT, 200,
                         +[](gpointer d) -> gboolean {
                             auto* p = static_cast<Poll*>(d);
                             bool answered = request(Method::get, "/api/state", "", 3).status == 200;
                             if (!answered && --p->left > 0) return G_SOURCE_CONTINUE;
                             auto finish = std::move(p->done);
                             p->done = nullptr;
                             if (finish) finish(answered);
                             return G_SOURCE_REMOVE;
                         },
                         new Poll{50, done}, +[](gpointer d) { delete static_cast<Poll*>(d); });
                 });
             });
}

namespace {

guint status_timer = 0, radio_timer = 0;
// The stack that already has a destroy handler, remembered so that start_timers does not connect
// another.
GtkWidget* polled_stack = nullptr;

// Zeroed ids let this run repeatedly without asking GLib to remove a source that is gone.
void stop_timers() {
    for (guint* timer : {&status_timer, &radio_timer}) {
        if (*timer) g_source_remove(*timer);
        *timer = 0;
    }
}

}  // namespace

void start_timers() {
    stop_timers();
    App& a = app();
    status_timer = g_timeout_add(3000, tick, nullptr);
    if (a.options.sdr_page) radio_timer = g_timeout_add(500, radio_tick, nullptr);
    // The polls fill these pages: they end with them, never reading a page that is gone.
    if (a.stack && a.stack != polled_stack) {
        polled_stack = a.stack;
        g_signal_connect(a.stack, "destroy", G_CALLBACK(+[](GtkWidget* stack, gpointer) {
                             // An older stack may be destroyed after a newer one has taken over;
                             // the newer one's timers must go on.
                             if (stack != polled_stack) return;
                             polled_stack = nullptr;
                             stop_timers();
                         }),
                         nullptr);
    }
}

}  // namespace vellix::pages
