// Everything the pages show about how the station is doing, from the last state answer.
#include <cmath>
#include <ctime>

#include "vellix/settings/app.hpp"
#include "platform/text.hpp"
#include "vellix/settings/desktop.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

// A std::string, so that literals on either side can be joined to it with +.
const std::string S = site;

// An absent setting, or one that is not a bool, reads as false. A setting whose default is on
// cannot be read this way; see how StatusFacts reads directory.listed.
bool setting_flag(const json::object& settings, const char* key) {
    const json::value* v = at(settings, key);
    return v && v->is_bool() && v->as_bool();
}

// The fallback stands in for a missing name and for a value of another type, but not for an empty
// string, which is returned as it is.
std::string text_of(const json::object& o, const char* name, const std::string& fallback = "") {
    auto it = o.find(name);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : fallback;
}

// A missing name gives 0, and any fraction is cut off.
long long int_of(const json::object& o, const char* name) {
    auto it = o.find(name);
    return it == o.end() ? 0 : static_cast<long long>(num(&it->value()));
}

// The static empty array gives a missing or mistyped list something to refer to, so callers can
// keep the reference. Otherwise it points into o and lives only as long as o does.
const json::array& array_of(const json::object& o, const char* name) {
    static const json::array empty;
    auto it = o.find(name);
    return it != o.end() && it->value().is_array() ? it->value().as_array() : empty;
}

// Appends one row to the air box, so the caller clears the box first. The markup goes in unescaped
// and callers must pass names through esc, while side is plain text and is escaped here. A null t
// leaves out the dot. Both side and extra are packed from the end, so extra lands to the left of
// side.
void air_item(const char* t, const std::string& markup, const std::string& side, GtkWidget* extra) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    css_class(row, "row");
    if (t) gtk_box_pack_start(GTK_BOX(row), label("●", t, false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label(markup), TRUE, TRUE, 0);
    if (!side.empty()) gtk_box_pack_end(GTK_BOX(row), label(esc(side), "small", false), FALSE, FALSE, 0);
    if (extra) gtk_box_pack_end(GTK_BOX(row), extra, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(app().air), row, FALSE, FALSE, 0);
    gtk_widget_show_all(row);
}

// Takes plain text and escapes it here. A finished step is greyed and loses its button, so page
// matters only while done is false.
void checklist_item(bool done, const std::string& text, const char* page) {
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    css_class(row, "row");
    gtk_box_pack_start(GTK_BOX(row), done ? label("✓", "good", false) : label("○", "muted", false), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row),
                       label(done ? "<span foreground=\"#7590A8\">" + esc(text) + "</span>" : esc(text)), TRUE, TRUE,
                       0);
    if (!done) gtk_box_pack_end(GTK_BOX(row), go_button("Go there →", page), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(app().checklist), row, FALSE, FALSE, 0);
    gtk_widget_show_all(row);
}

std::string this_computer() {
    std::string lan = desktop::lan_address();
    return "this computer" + (lan.empty() ? std::string() : " (" + lan + ")");
}

// Takes seconds since the epoch and gives the day in local time, with the month name from the
// current locale.
std::string day_date(double expires) {
    std::time_t t = static_cast<std::time_t>(expires);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%d %B %Y", &local);
    std::string out = text;
    // %d pads to two digits: "05 March 2030" becomes "5 March 2030", while "15 March 2030" is left
    // alone.
    if (!out.empty() && out[0] == '0') out.erase(0, 1);
    return out;
}

}  // namespace

// Works out whether the owner must be told that the port does not let listeners in. An empty kind
// means there is nothing to warn of. Kind "cgnat" needs only the router report, but kind "router"
// also needs a finished check from outside that failed. It reads nothing but its two arguments and
// the LAN address, so show_status_line and port_warning get the same verdict from the same data.
PortWarning warning_for(const json::object& status, const json::object& settings) {
    PortWarning w;
    const json::object& directory = object_of(status, "directory");
    const json::object& reach = object_of(status, "reach");
    std::string state = directory.empty() ? "not registered" : text_of(directory, "state", "not registered");
    bool sharing = flag_of(status, "sharing", true);
    bool fallback = flag_of(reach, "fallback", false);
    bool reachable = flag_of(directory, "reachable", false);
    bool checked_in = state == "checked in";
    const json::value* probed = directory.if_contains("probed");
    // A check counts as pending while one runs, or while probed is present and 0. A missing probed
    // does not count as pending.
    bool pending = flag_of(directory, "probing", false) ||
                   (probed && (probed->is_number()) && num(probed) == 0);
    // Without sharing or registration no outside check applies, and with relay.enabled listeners
    // do not depend on the port.
    if (!sharing || state == "not registered" || setting_flag(settings, "relay.enabled")) return w;
    const json::object* router = nullptr;
    // Being reachable counts as the port working only outside fallback. This is the one place that
    // sets reached; in fallback the relay may be what makes the station reachable, so the router's
    // failure is examined instead.
    if (reachable && checked_in) {
        if (!fallback) {
            w.reached = true;
            return w;
        }
        router = &object_of(reach, "failed");
    } else {
        // In fallback the report is taken from reach.failed, otherwise from reach.router.
        router = fallback ? &object_of(reach, "failed") : &object_of(reach, "router");
    }
    std::string router_state = text_of(*router, "state", "off");
    std::string error = text_of(*router, "error");
    std::string external = text_of(*router, "external_ip");
    bool cgnat = router_state == "cgnat";
    // Router trouble counts only if the owner let Vellix ask the router. States such as "off" or
    // "mapped" are no failure.
    bool failed = setting_flag(settings, "network.upnp") &&
                  (router_state == "none" || router_state == "refused" || router_state == "taken" ||
                   router_state == "failed");
    // Once the relay carries listeners, a closed port is no longer worth a card, but carrier-grade
    // NAT still is, because its text tells of the relay's limits.
    if (!cgnat && fallback) return w;
    // A refusal alone is not enough, since a port forwarded by hand may work all the same. With
    // state "refused" and a check still pending, nothing is shown; once the check ends with
    // reachable false, the card appears. Carrier-grade NAT skips this test and warns even before
    // the first check-in.
    if (!cgnat && !(failed && checked_in && !pending && !reachable)) return w;
    std::string port = std::to_string(static_cast<long long>(num(at(settings, "network.port"))));
    bool relay_fallback = setting_flag(settings, "relay.fallback");
    std::string s1, s2, s3;
    if (cgnat) {
        w.kind = "cgnat";
        w.title = "Warning: listeners cannot reach this computer directly";
        s1 = "Your internet provider gives this connection no public address of its own (carrier-grade NAT" +
             (external.empty() ? std::string() : ", " + external) + "), so no port can be opened for it.";
        // Three cases in order: the relay already carries listeners, it is allowed to take over,
        // or neither holds and nobody gets in from the internet.
        s2 = fallback ? "For now, listeners come through the " + S + " relay, limited to 4 at once and 20 GB a month."
             : relay_fallback ? "Vellix is moving listeners to the " + S + " relay, limited to 4 at once and 20 GB a month."
                              : "Until the port is open, listeners on the internet cannot reach your station.";
        s3 = "Forwarding a port cannot help here. Some providers sell a public address; until then the relay keeps the "
             "station on the air.";
        const json::object& leave = object_of(reach, "leave");
        std::string note = text_of(leave, "note");
        double when = num(leave.if_contains("at"));
        // The time is added only in fallback, and only when there is both a note and a time above
        // 0, so the epoch is never printed as a time of day.
        if (fallback && !note.empty() && when > 0) {
            std::time_t t = static_cast<std::time_t>(when);
            std::tm local{};
            localtime_r(&t, &local);
            char hm[16];
            std::strftime(hm, sizeof hm, "%H:%M", &local);
            s3 += std::string(" Last checked at ") + hm + ": " + note + ".";
        }
    } else {
        w.kind = "router";
        w.title = "Warning: the port on your router is not open";
        // The router's own words fill the sentence if it gave any; the stop is added here.
        s1 = "Vellix could not open port " + port + " on your router: " +
             (error.empty() ? std::string("the router did not agree") : error) + ".";
        s2 = relay_fallback ? "Vellix is moving listeners to the " + S + " relay, limited to 4 at once and 20 GB a month."
                            : "Until the port is open, listeners on the internet cannot reach your station.";
        s3 = std::string(relay_fallback ? "To lift the limit" : "To fix it") + ", forward TCP port " + port +
             " on your router to " + this_computer() +
             ", then press Check again. Router menus call this port forwarding or a virtual server.";
    }
    w.text = s1 + " " + s2 + " " + s3;
    return w;
}

// Gives the same verdict from the raw text of a state answer. The parser throws on malformed
// input, and the catch turns that into a default PortWarning, as for an answer without both a
// status and a settings object. A caller therefore cannot tell a bad answer from one with nothing
// to warn of.
PortWarning port_warning(const std::string& body) {
    try {
        json::value doc = json::parse(body);
        if (doc.is_object()) {
            const json::value* status = doc.as_object().if_contains("status");
            const json::value* settings = doc.as_object().if_contains("settings");
            if (status && status->is_object() && settings && settings->is_object())
                return warning_for(status->as_object(), settings->as_object());
        }
    } catch (...) {
    }
    return {};
}

namespace {

// What the last state answer says, as every part of the Status page reads it.
struct StatusFacts {
    // The object keeps references into a.status and a.settings instead of copies. It must be
    // dropped before either is replaced, which is why refresh_status builds a new one for each
    // pass.
    explicit StatusFacts(const App& a);

    // References are bound in the order they are declared here, not in the order of the
    // initializer list. st must stay ahead of those read from it, and reach ahead of router.
    const json::object& st;
    const json::object& settings;
    const json::object& directory;
    const json::object& reach;
    const json::object& router;
    const json::object& relay;
    const json::object& https;
    const json::array& receivers;
    const json::array& listeners;
    const json::array& started;
    std::string state;
    bool not_registered = false;
    bool checked_in = false;
    // Filled only while checked in, so a non-empty value implies checked_in. Despite the name it
    // holds what is shown after "Listed with".
    std::string unlisted;
    bool listed = true;
    // True both when the relay stepped in by itself and when the owner chose it for good.
    bool on_relay = false;
    std::string relay_state;
    bool relay_connected = false;
    // Its meaning follows on_relay: the relay connection is up, or else the directory reports the
    // station reachable.
    bool reachable = false;
    // Starts as the owner's limit and drops to the relay key's where that is lower.
    long long maximum = 0;
    bool sharing = true;
    bool broker = false;
    std::string port;
    bool pending = false;
    std::string key_note;  // where the relay key allows fewer listeners than the owner set
    // Plain array sizes, which also count entries that are not objects and so get no row.
    std::size_t R = 0, L = 0;
    std::string secure;  // the station's https address, where it has a name
};

StatusFacts::StatusFacts(const App& a)
    : st(a.status),
      settings(a.settings),
      directory(object_of(st, "directory")),
      reach(object_of(st, "reach")),
      router(object_of(reach, "router")),
      relay(object_of(st, "relay")),
      https(object_of(st, "https")),
      receivers(array_of(st, "receivers")),
      listeners(array_of(st, "listeners")),
      started(array_of(st, "started")) {
    state = text_of(directory, "state", "not registered");
    not_registered = state == "not registered";
    checked_in = state == "checked in";
    if (checked_in) unlisted = text_of(directory, "unlisted");
    const json::value* listed_v = at(settings, "directory.listed");
    // Only an explicit false takes the station off the list; a missing or mistyped setting reads
    // as listed.
    listed = !(listed_v && listed_v->is_bool()) || listed_v->as_bool();
    on_relay = flag_of(reach, "fallback", false) || setting_flag(settings, "relay.enabled");
    relay_state = text_of(relay, "state", "off");
    relay_connected = relay_state == "connected";
    // Needs on_relay and relay_connected, so it has to follow both.
    reachable = on_relay ? relay_connected : flag_of(directory, "reachable", false);
    maximum = static_cast<long long>(number_at("listeners.max"));
    sharing = flag_of(st, "sharing", true);
    broker = flag_of(st, "broker", false);
    port = std::to_string(static_cast<long long>(number_at("network.port")));
    const json::value* probed = directory.if_contains("probed");
    // Narrower than the test in warning_for: a station that is already reachable is never pending,
    // even while another check runs.
    pending = !reachable && !directory.empty() &&
              (flag_of(directory, "probing", false) || (probed && probed->is_number() && num(probed) == 0));
    // With 20 set by the owner and a key for 4, the note says the key allows 4, fewer than the 20,
    // and maximum becomes 4. A count of 0, or one at or above the owner's limit, changes nothing.
    if (on_relay && relay_connected && relay.contains("listeners")) {
        long long n = static_cast<long long>(num(relay.if_contains("listeners")));
        if (n > 0 && n < maximum) {
            key_note = "Your relay key allows " + std::to_string(n) + " listeners, fewer than the " +
                       std::to_string(maximum) + " you set.";
            // The advice to open the port is given only where the relay is switched on for good,
            // not in fallback.
            if (setting_flag(settings, "relay.enabled"))
                key_note += " Open port " + port +
                            " on your router and switch off “Always use the relay, with a key from Quandrel”, and all " +
                            std::to_string(maximum) + " can listen.";
            // Must come after the note, which quotes the owner's own number.
            maximum = n;
        }
    }
    R = receivers.size();
    L = listeners.size();
    // Uses the station's own port and not the standard https one, so port must be set before this.
    // Stays empty while there is no name, and station_link and show_secure_address test for that.
    secure = https.contains("name") ? "https://" + text_of(https, "name") + ":" + port + "/" : "";
}

// The status line, its dot, and the card that warns of a port listeners cannot reach.
void show_status_line(App& a, const StatusFacts& f) {
    // The first trouble found decides the whole line: not sharing, then no broker, then no
    // receiver. Listener counts appear only past all three.
    std::string line;
    const char* t = "good";
    if (!f.sharing) {
        line = "Not sharing: your receivers are not on the web";
        t = "warning";
    } else if (!f.broker) {
        line = desktop::broker_not_running;
        t = "error";
    } else if (f.R == 0) {
        line = "Off the air: no receiver is running";
        t = "error";
    } else {
        // Two receivers with 3 of 20 places taken give "On the air · 2 receivers · 3 of 20
        // listening".
        line = "On the air · " + std::to_string(f.R) + (f.R == 1 ? " receiver" : " receivers") + " · " +
               std::to_string(f.L) + " of " + std::to_string(f.maximum) + " listening";
        // At most one remark is added, the first that fits, so the order ranks them. The comma
        // joins the text and the tone into a single statement; a further statement in a branch
        // needs braces. A station neither reachable nor checked in can get no remark and stay
        // "good".
        if (!f.listed)
            line += " · not on the station list";
        else if (f.not_registered)
            line += " · not registered for the station list", t = "warning";
        else if (f.state == "check-in failed")
            line += " · cannot reach " + S, t = "warning";
        else if (!f.unlisted.empty())
            line += " · listed with " + f.unlisted, t = "warning";
        else if (f.reachable)
            line += f.checked_in ? " · listed on " + S : "";
        else if (f.checked_in)
            line += f.on_relay ? " · not connected to the " + S + " relay" : " · not reachable from the internet",
                t = "warning";
    }
    PortWarning warning = warning_for(f.st, f.settings);
    // The warning only lowers "good". An "error" stays, since a dead broker or an absent receiver
    // is worse than a closed port. The std::string makes this compare characters and not pointers.
    if (!warning.kind.empty() && std::string(t) == "good") t = "warning";
    gtk_label_set_text(GTK_LABEL(a.status_text), line.c_str());
    tone(a.dot, t);

    gtk_label_set_text(GTK_LABEL(a.warning_title), warning.title.c_str());
    gtk_label_set_text(GTK_LABEL(a.warning_text), warning.text.c_str());
    // The texts above are set even when empty, so the hidden card holds no old warning.
    gtk_widget_set_visible(a.warning_card, !warning.kind.empty());
}

void show_checklist(App& a, const StatusFacts& f) {
    // Rows are appended, so without this each refresh would repeat the list.
    clear(a.checklist);
    // Either a name or a call sign will do, but the grid square is required.
    bool named = (!text_at("station.name").empty() || !text_at("station.callsign").empty()) &&
                 !text_at("station.grid").empty();
    checklist_item(named, "Name your station and enter its grid square", "station");
    checklist_item(f.R > 0,
                   a.options.in_spotter ? "Start Morlith's receivers (Start receivers, below), or share another one"
                                        : "Share at least one receiver",
                   "receivers");
    checklist_item(!f.not_registered, "Register the station for the list on " + S, "internet");
    // The relay needs only its connection here, while the direct way needs both a check-in and a
    // successful check.
    checklist_item(f.on_relay ? f.relay_connected : (f.checked_in && f.reachable),
                   f.on_relay ? "Connect to the " + S + " relay" : "Let listeners reach the station from the internet",
                   "internet");
    // The card goes away when sharing stops or everything is done. checked_in implies
    // registration, so that step has no term here, and reachable already covers both the relay and
    // the direct way.
    gtk_widget_set_visible(a.checklist_card, f.sharing && !(named && f.checked_in && f.R > 0 && f.reachable));
}

// The address listeners open: the relay's, the secure one, else the plain one; empty if none.
std::string station_link(const StatusFacts& f) {
    // While the relay is chosen but not connected there is no link at all; the direct addresses
    // below are not tried.
    if (f.on_relay) return f.relay_connected ? text_of(f.relay, "url") : "";
    if (!f.secure.empty()) return f.secure;
    // The directory's address is used as given, with no port added, unlike the secure one.
    if (!text_of(f.directory, "address").empty()) return "http://" + text_of(f.directory, "address") + "/";
    return "";
}

void show_station_link(App& a, const std::string& link) {
    gtk_widget_set_visible(a.link_row, !link.empty());
    gtk_button_set_label(GTK_BUTTON(a.link), link.c_str());
    // The button always gets some address, even while its row is hidden.
    gtk_link_button_set_uri(GTK_LINK_BUTTON(a.link), link.empty() ? "about:blank" : link.c_str());
}

// The receivers on the air, and those started that do not run.
void show_on_the_air(App& a, const StatusFacts& f) {
    clear(a.air);
    for (const auto& r : f.receivers) {
        // Skips the row only; the entry still counts in R.
        if (!r.is_object()) continue;
        const json::object& o = r.as_object();
        std::string device = text_of(o, "device");
        // The device name comes from the state answer and goes into markup, so it is escaped; an
        // empty one shows as "Receiver".
        air_item("good",
                 "<b>" + esc(device.empty() ? "Receiver" : device) + "</b>   " +
                     platform::short_mhz_text(num(o.if_contains("lo"))) + " – " +
                     platform::short_mhz_text(num(o.if_contains("hi"))) + " MHz",
                 flag_of(o, "attached", false) ? "shared from Morlith" : "started by Vellix", nullptr);
    }
    for (const auto& s : f.started) {
        // An entry without a running flag counts as not running and gets an error row.
        if (!s.is_object() || flag_of(s.as_object(), "running", false)) continue;
        air_item("error",
                 "<b>" + esc(text_of(s.as_object(), "serial")) + "</b> is not running. Its log: " +
                     esc(text_of(s.as_object(), "log")),
                 "", nullptr);
    }
    // Needs both lists empty: a receiver that was started but does not run already has its own row
    // above.
    if (f.receivers.empty() && f.started.empty())
        air_item(nullptr,
                 a.options.in_spotter
                     ? "<span foreground=\"#B0C6DA\">No receiver is on the air yet: start Morlith's receivers.</span>"
                     : "<span foreground=\"#B0C6DA\">No receiver is on the air yet.</span>",
                 "", go_button("Choose receivers →", "receivers"));
}

// What a listener is tuned to: "14.074 MHz USB", with how they listen.
std::string listener_tuning(const json::object& o) {
    // Without a frequency there is nothing to describe, and the caller shows the path with nothing
    // after it.
    if (!o.contains("f")) return "";
    std::string client = text_of(o, "client");
    // The Android client is named whether or not it is listening; only other clients are marked
    // "(waterfall only)".
    return platform::short_mhz_text(num(o.if_contains("f"))) + " MHz " + text_of(o, "mode") +
           (client == "android"                  ? " (Android Client)"
            : flag_of(o, "listening", false) ? ""
                                                 : " (waterfall only)");
}

// The listeners' table, keeping the selected listener selected.
void show_listeners(App& a, const StatusFacts& f) {
    gtk_label_set_text(GTK_LABEL(a.listening_title),
                       ("Listening now · " + std::to_string(f.L) + " of " + std::to_string(f.maximum)).c_str());
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(a.listeners));
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    // The selection has to be read before the store is cleared, because clearing drops the rows it
    // points to. The listener's number is remembered, not the row's position, so the choice
    // survives listeners joining or leaving; -1 means none was selected.
    int selected = -1;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) gtk_tree_model_get(model, &iter, 0, &selected, -1);
    gtk_list_store_clear(a.listener_store);
    for (const auto& l : f.listeners) {
        if (!l.is_object()) continue;
        const json::object& o = l.as_object();
        int number = static_cast<int>(int_of(o, "number"));
        std::string tuned = listener_tuning(o);
        // An explicit path wins. Without one the relayed flag decides between "relay" and "port".
        std::string path = o.contains("path") && o.at("path").is_string() ? text_of(o, "path")
                           : flag_of(o, "relayed", false)                  ? "relay"
                                                                           : "port";
        long long seconds = int_of(o, "seconds");
        char time[32];
        // Minutes are not carried into hours: 3725 seconds give "62:05".
        std::snprintf(time, sizeof time, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
        GtkTreeIter row;
        gtk_list_store_append(a.listener_store, &row);
        // The column numbers and types must match the store, and column 0 must stay an int, as it
        // is read back into one above. GTK copies the strings, so the temporaries need to last
        // only for this call.
        gtk_list_store_set(a.listener_store, &row, 0, number, 1, text_of(o, "address").c_str(), 2,
                           (path + " · " + tuned).c_str(), 3, time, -1);
        // If the remembered listener has left, no row matches and nothing is selected.
        if (number == selected) gtk_tree_selection_select_iter(selection, &row);
    }
    gtk_widget_set_visible(a.listeners_scroll, f.L > 0);
    gtk_widget_set_visible(a.nobody, f.L == 0);
}

// How the port reaches this computer, and what the router said when Vellix asked it.
void show_router(App& a, const StatusFacts& f) {
    std::string router_state = text_of(f.router, "state", "off");
    std::string lan = desktop::lan_address();
    // The upper line is set as markup, so the router's method is escaped. A mapped port is the
    // router's external one, which may differ from the station's own.
    if (router_state == "mapped")
        gtk_label_set_markup(GTK_LABEL(a.router_line),
                             ("Your router forwards port <b>" + std::to_string(int_of(f.router, "external_port")) +
                              "</b> to this computer: Vellix set that up through " + esc(text_of(f.router, "method")) +
                              " and keeps it open while the station is shared.")
                                 .c_str());
    else
        gtk_label_set_markup(GTK_LABEL(a.router_line),
                             ("On your router, forward TCP port <b>" + f.port + "</b> to this computer" +
                              (lan.empty() ? std::string() : " (<b>" + lan + "</b>)") +
                              ". Router menus call this port forwarding or a virtual server.")
                                 .c_str());

    // Stays empty when automatic forwarding or sharing is off, which clears the note of an earlier
    // refresh.
    std::string note;
    if (setting_flag(f.settings, "network.upnp") && f.sharing) {
        // Kept as text to compare with f.port. With the station on 8073 and the router mapping
        // 8074, the note adds that port 8073 was taken by another computer.
        std::string external_port = std::to_string(int_of(f.router, "external_port"));
        if (f.not_registered)
            note = "Once the station is registered, Vellix opens the port on your router where the router allows it.";
        else if (router_state == "mapped")
            note = "✓ Port " + external_port + " on your router (internet address " +
                   text_of(f.router, "external_ip") + ") leads here." +
                   (external_port != f.port ? " Port " + f.port + " was taken by another computer." : "");
        else if (router_state == "none")
            note = "Your router did not answer UPnP, PCP or NAT-PMP (it may have them switched off): forward the port by "
                   "hand, or use the relay.";
        else if (router_state == "cgnat")
            note = "Your internet connection has no public address of its own (carrier-grade NAT, " +
                   text_of(f.router, "external_ip") + "): listeners need the " + S + " relay.";
        else if (router_state != "off")
            note = "Your router: " + text_of(f.router, "error");
    }
    // Set as plain text, so the router's words need no escaping here, unlike in the markup line
    // above.
    gtk_label_set_text(GTK_LABEL(a.router_note), note.c_str());
    show_relay_mode();
    // Follows the router state even where the note is empty. "none" and "failed" get no tone.
    tone(a.router_note, router_state == "mapped"  ? "good"
                        : router_state == "cgnat" || router_state == "taken" || router_state == "refused" ? "warning"
                                                                                                          : nullptr);
}

// Carries a line and its tone together so that a later rule replaces both. tone is only a pointer
// and must refer to a string literal or something else that outlives it; null means no tone.
struct Said {
    std::string text;
    const char* tone = nullptr;
};

// The way in through the relay, by the relay connection's state.
Said relay_way_in(const StatusFacts& f, const std::string& link) {
    const std::string why = text_of(f.reach, "why");
    const bool fallback = flag_of(f.reach, "fallback", false);
    // The reason must be a clause that fits after "Because". The sentence is left out where the
    // owner chose the relay or no reason was given.
    std::string prefix =
        fallback && !why.empty() ? "Because " + why + ", listeners come through the " + S + " relay. " : "";
    Said way;
    // A missing key reads differently by case: in fallback the station waits for one, otherwise
    // the owner has to enter it. "off" and unknown states end at the last branch.
    const std::string& state = f.relay_state;
    if (state == "not registered")
        way.text = "Register the station below: the relay knows stations by their registration.";
    else if (state == "no key")
        way.text = fallback ? prefix + S + " has not given this station a relay key yet."
                            : "Enter the relay key Quandrel gave you, then press Save.";
    else if (state == "connecting")
        way.text = prefix + "Connecting to the " + S + " relay…";
    else if (state == "connected")
        way.text = "✓ " + prefix + "Listeners reach your station at " + link +
                   ". Their browsers connect to it directly where their networks allow; the relay carries the rest (" +
                   std::to_string(int_of(f.relay, "listeners")) +
                   " at once). A forwarded port is optional: forward TCP port " + f.port +
                   " to this computer and press Check again to let every listener in directly." +
                   (f.key_note.empty() ? "" : " " + f.key_note);
    else if (state == "refused")
        way.text = "✗ The relay refused: " + text_of(f.relay, "error");
    else if (state == "unreachable")
        way.text = "✗ Cannot reach the relay: " + text_of(f.relay, "error") + " Trying again.";
    else
        way.text = "Press Save to connect.";
    // Only "connected", "refused" and "unreachable" carry a tone; waiting states stay neutral.
    way.tone = f.relay_connected                               ? "good"
               : state == "refused" || state == "unreachable" ? "error"
                                                               : nullptr;
    return way;
}

// Whether the station list's server reached the station, through the relay or directly.
void show_way_in(App& a, const StatusFacts& f, const std::string& link) {
    std::string address = text_of(f.directory, "address");
    std::string why = text_of(f.reach, "why");
    bool fallback = flag_of(f.reach, "fallback", false);
    // Built in layers, each able to overwrite the one before: the directory's result, then the
    // stated reason, then the relay's answer, and last sharing being off. Moving a step changes
    // which message wins.
    Said way;
    if (f.not_registered)
        way.text = "Once the station is registered, Vellix checks the way in for you.";
    else if (!f.checked_in)
        way.text = "Checking…";
    else if (f.reachable)
        way.text = "✓ " + S + " reached the station at " + address + ".";
    else if (f.pending)
        way.text = "Checking whether " + S + " can reach the station at " + address + "…";
    else
        way.text = "✗ " + S + " could not reach the station at " + address +
                   ". Check the port forward, or let the relay carry listeners.";
    // A known reason replaces both the general failure and the "Checking whether" text.
    if (!f.reachable && !why.empty() && !fallback && f.checked_in) {
        std::string w = why;
        // why is not empty here, so the first character exists. "the port is closed" becomes "✗
        // The port is closed."; only ASCII letters are raised.
        if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        way.text = "✗ " + w + ".";
    }
    // The relay's answer replaces text and tone alike, since the state of the port no longer
    // decides whether listeners get in.
    if (f.on_relay)
        way = relay_way_in(f, link);
    else if (f.checked_in && !f.not_registered && !f.pending)
        way.tone = f.reachable ? "good" : "error";
    // Comes last so that it overrides every result above, including the tone of a connected relay.
    if (!f.sharing) way = {"Not sharing: nothing is open to the internet.", nullptr};
    gtk_label_set_text(GTK_LABEL(a.way_in), way.text.c_str());
    tone(a.way_in, way.tone);
}

void show_secure_address(App& a, const StatusFacts& f) {
    std::string https_state = text_of(f.https, "state");
    std::string secure_text;
    // The expiry date is left blank if the answer has none. On "failed", a non-empty secure adds
    // that the current certificate stays in use. Any state not named here gets the general text.
    if (https_state == "active")
        secure_text = "✓ Secure address: " + f.secure + " (certificate renews itself; good until " +
                      (f.https.contains("expires") ? day_date(num(f.https.if_contains("expires"))) : "") + ").";
    else if (https_state == "requesting")
        secure_text = "Getting a certificate for " + text_of(f.https, "name", "the station") + "…";
    else if (https_state == "failed")
        secure_text = "✗ No certificate yet: " + text_of(f.https, "error") +
                      (f.secure.empty() ? "" : " The current one stays in use.") + " Trying again later.";
    else
        secure_text = "A secure https address comes automatically once " + S + " can reach the station.";
    gtk_label_set_text(GTK_LABEL(a.secure_line), secure_text.c_str());
    // A failed request is a warning and not an error, as it will be tried again.
    tone(a.secure_line, https_state == "active" ? "good" : https_state == "failed" ? "warning" : nullptr);
}

// Whether and how the station is on the station list.
void show_station_list(App& a, const StatusFacts& f) {
    // The first match wins. The owner's choice comes first, so a station switched off the list is
    // not told to register. The two tests of f.unlisted may stand before the one for checked_in
    // because it is filled only after a check-in.
    std::string list_text;
    if (!f.listed)
        list_text = "Not listed: switch on “List this station” to appear.";
    else if (f.not_registered)
        list_text = "Not registered yet: register below.";
    else if (f.state == "check-in failed")
        list_text = "Cannot reach " + S + ": " + text_of(f.directory, "error");
    else if (f.unlisted == "no callsign")
        list_text = a.options.in_spotter
                        ? "Listed with no callsign: enter it on the Settings tab or the Station page."
                        : "Listed with no callsign: enter it on the Station page.";
    else if (!f.unlisted.empty())
        list_text = "Listed with " + f.unlisted + ".";
    else if (!f.checked_in)
        list_text = "Checking in…";
    else if (f.reachable)
        list_text = "✓ Listed at " + S + "/websdr.html.";
    else if (f.on_relay)
        list_text = "Checked in. Listed as soon as the relay connection is up.";
    else
        list_text = "Checked in. Listed as soon as " + S + " can reach the station.";
    gtk_label_set_text(GTK_LABEL(a.list_line), list_text.c_str());
    const char* list_tone = nullptr;
    // Good needs all four: checked in, reachable, listed and no remark in unlisted. A checked-in,
    // reachable station with "no callsign" therefore falls through to the warning, as does one
    // still checking in. One that is not registered, or not meant to be listed, has no tone.
    if (f.checked_in && f.reachable && f.listed && f.unlisted.empty())
        list_tone = "good";
    else if (f.checked_in && f.reachable && !f.listed)
        list_tone = nullptr;
    else if (f.listed && !f.not_registered)
        list_tone = "warning";
    tone(a.list_line, list_tone);
}

}  // namespace

// Repaints the whole page from the last state answer. Like other GTK calls it belongs on the main
// thread.
void refresh_status() {
    App& a = app();
    // Without the stack there are no widgets to fill yet, so an early call does nothing.
    if (!a.stack) return;
    // Read once for the whole pass, so all parts agree on what they show.
    const StatusFacts f(a);
    show_status_line(a, f);
    show_checklist(a, f);
    // The link row and the relay's message share one value and cannot show different addresses.
    const std::string link = station_link(f);
    show_station_link(a, link);
    show_on_the_air(a, f);
    show_listeners(a, f);
    show_router(a, f);
    show_way_in(a, f, link);
    show_secure_address(a, f);
    show_station_list(a, f);
}

}  // namespace vellix::pages
