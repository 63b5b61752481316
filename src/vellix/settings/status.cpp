// Everything the pages show about how the station is doing, from the last state answer.
#include <cmath>
#include <ctime>

#include "vellix/settings/app.hpp"
#include "platform/text.hpp"
#include "vellix/settings/desktop.hpp"

namespace vellix::pages {

namespace json = boost::json;

namespace {

const std::string S = site;

bool setting_flag(const json::object& settings, const char* key) {
    const json::value* v = at(settings, key);
    return v && v->is_bool() && v->as_bool();
}

std::string text_of(const json::object& o, const char* name, const std::string& fallback = "") {
    auto it = o.find(name);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : fallback;
}

long long int_of(const json::object& o, const char* name) {
    auto it = o.find(name);
    return it == o.end() ? 0 : static_cast<long long>(num(&it->value()));
}

const json::array& array_of(const json::object& o, const char* name) {
    static const json::array empty;
    auto it = o.find(name);
    return it != o.end() && it->value().is_array() ? it->value().as_array() : empty;
}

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

std::string day_date(double expires) {
    std::time_t t = static_cast<std::time_t>(expires);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%d %B %Y", &local);
    std::string out = text;
    if (!out.empty() && out[0] == '0') out.erase(0, 1);
    return out;
}

}  // namespace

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
    bool pending = flag_of(directory, "probing", false) ||
                   (probed && (probed->is_number()) && num(probed) == 0);
    if (!sharing || state == "not registered" || setting_flag(settings, "relay.enabled")) return w;
    const json::object* router = nullptr;
    if (reachable && checked_in) {
        if (!fallback) {
            w.reached = true;
            return w;
        }
        router = &object_of(reach, "failed");
    } else {
        router = fallback ? &object_of(reach, "failed") : &object_of(reach, "router");
    }
    std::string router_state = text_of(*router, "state", "off");
    std::string error = text_of(*router, "error");
    std::string external = text_of(*router, "external_ip");
    bool cgnat = router_state == "cgnat";
    bool failed = setting_flag(settings, "network.upnp") &&
                  (router_state == "none" || router_state == "refused" || router_state == "taken" ||
                   router_state == "failed");
    if (!cgnat && fallback) return w;
    if (!cgnat && !(failed && checked_in && !pending && !reachable)) return w;
    std::string port = std::to_string(static_cast<long long>(num(at(settings, "network.port"))));
    bool relay_fallback = setting_flag(settings, "relay.fallback");
    std::string s1, s2, s3;
    if (cgnat) {
        w.kind = "cgnat";
        w.title = "Warning: listeners cannot reach this computer directly";
        s1 = "Your internet provider gives this connection no public address of its own (carrier-grade NAT" +
             (external.empty() ? std::string() : ", " + external) + "), so no port can be opened for it.";
        s2 = fallback ? "For now, listeners come through the " + S + " relay, limited to 4 at once and 20 GB a month."
             : relay_fallback ? "Vellix is moving listeners to the " + S + " relay, limited to 4 at once and 20 GB a month."
                              : "Until the port is open, listeners on the internet cannot reach your station.";
        s3 = "Forwarding a port cannot help here. Some providers sell a public address; until then the relay keeps the "
             "station on the air.";
        const json::object& leave = object_of(reach, "leave");
        std::string note = text_of(leave, "note");
        double when = num(leave.if_contains("at"));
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

void refresh_status() {
    App& a = app();
    if (!a.stack) return;
    const json::object& st = a.status;
    const json::object& settings = a.settings;
    const json::object& directory = object_of(st, "directory");
    const json::object& reach = object_of(st, "reach");
    const json::object& router = object_of(reach, "router");
    const json::object& relay = object_of(st, "relay");
    const json::object& https = object_of(st, "https");
    const json::array& receivers = array_of(st, "receivers");
    const json::array& listeners = array_of(st, "listeners");
    const json::array& started = array_of(st, "started");

    std::string state = text_of(directory, "state", "not registered");
    bool not_registered = state == "not registered";
    bool checked_in = state == "checked in";
    std::string unlisted;
    if (checked_in) unlisted = text_of(directory, "unlisted");
    const json::value* listed_v = at(settings, "directory.listed");
    bool listed = !(listed_v && listed_v->is_bool()) || listed_v->as_bool();
    bool on_relay = flag_of(reach, "fallback", false) || setting_flag(settings, "relay.enabled");
    std::string relay_state = text_of(relay, "state", "off");
    bool relay_connected = relay_state == "connected";
    bool reachable = on_relay ? relay_connected : flag_of(directory, "reachable", false);
    long long maximum = static_cast<long long>(number_at("listeners.max"));
    bool sharing = flag_of(st, "sharing", true);
    bool broker = flag_of(st, "broker", false);
    std::string port = std::to_string(static_cast<long long>(number_at("network.port")));
    const json::value* probed = directory.if_contains("probed");
    bool pending = !reachable && !directory.empty() &&
                   (flag_of(directory, "probing", false) || (probed && probed->is_number() && num(probed) == 0));
    std::string key_note;
    if (on_relay && relay_connected && relay.contains("listeners")) {
        long long n = static_cast<long long>(num(relay.if_contains("listeners")));
        if (n > 0 && n < maximum) {
            key_note = "Your relay key allows " + std::to_string(n) + " listeners, fewer than the " +
                       std::to_string(maximum) + " you set.";
            if (setting_flag(settings, "relay.enabled"))
                key_note += " Open port " + port +
                            " on your router and switch off “Always use the relay, with a key from Quandrel”, and all " +
                            std::to_string(maximum) + " can listen.";
            maximum = n;
        }
    }
    const std::size_t R = receivers.size(), L = listeners.size();

    // 1. Status line and dot.
    std::string line;
    const char* t = "good";
    if (!sharing) {
        line = "Not sharing: your receivers are not on the web";
        t = "warning";
    } else if (!broker) {
        line = desktop::broker_not_running;
        t = "error";
    } else if (R == 0) {
        line = "Off the air: no receiver is running";
        t = "error";
    } else {
        line = "On the air · " + std::to_string(R) + (R == 1 ? " receiver" : " receivers") + " · " +
               std::to_string(L) + " of " + std::to_string(maximum) + " listening";
        if (!listed)
            line += " · not on the station list";
        else if (not_registered)
            line += " · not registered for the station list", t = "warning";
        else if (state == "check-in failed")
            line += " · cannot reach " + S, t = "warning";
        else if (!unlisted.empty())
            line += " · listed with " + unlisted, t = "warning";
        else if (reachable)
            line += checked_in ? " · listed on " + S : "";
        else if (checked_in)
            line += on_relay ? " · not connected to the " + S + " relay" : " · not reachable from the internet",
                t = "warning";
    }
    PortWarning warning = warning_for(st, settings);
    if (!warning.kind.empty() && std::string(t) == "good") t = "warning";
    gtk_label_set_text(GTK_LABEL(a.status_text), line.c_str());
    tone(a.dot, t);

    // 2. Warning card.
    gtk_label_set_text(GTK_LABEL(a.warning_title), warning.title.c_str());
    gtk_label_set_text(GTK_LABEL(a.warning_text), warning.text.c_str());
    gtk_widget_set_visible(a.warning_card, !warning.kind.empty());

    // 3. Checklist.
    clear(a.checklist);
    bool named = (!text_at("station.name").empty() || !text_at("station.callsign").empty()) &&
                 !text_at("station.grid").empty();
    checklist_item(named, "Name your station and enter its grid square", "station");
    checklist_item(R > 0,
                   a.options.in_spotter ? "Start Morlith's receivers (Start receivers, below), or share another one"
                                        : "Share at least one receiver",
                   "receivers");
    checklist_item(!not_registered, "Register the station for the list on " + S, "internet");
    checklist_item(on_relay ? relay_connected : (checked_in && reachable),
                   on_relay ? "Connect to the " + S + " relay" : "Let listeners reach the station from the internet",
                   "internet");
    gtk_widget_set_visible(a.checklist_card, sharing && !(named && checked_in && R > 0 && reachable));

    // 4. Station page link.
    std::string name = text_of(https, "name");
    std::string secure = https.contains("name") ? "https://" + name + ":" + port + "/" : "";
    std::string link;
    if (on_relay)
        link = relay_connected ? text_of(relay, "url") : "";
    else if (!secure.empty())
        link = secure;
    else if (!text_of(directory, "address").empty())
        link = "http://" + text_of(directory, "address") + "/";
    gtk_widget_set_visible(a.link_row, !link.empty());
    gtk_button_set_label(GTK_BUTTON(a.link), link.c_str());
    gtk_link_button_set_uri(GTK_LINK_BUTTON(a.link), link.empty() ? "about:blank" : link.c_str());

    // 5. On the air.
    clear(a.air);
    for (const auto& r : receivers) {
        if (!r.is_object()) continue;
        const json::object& o = r.as_object();
        std::string device = text_of(o, "device");
        air_item("good",
                 "<b>" + esc(device.empty() ? "Receiver" : device) + "</b>   " + platform::short_mhz_text(num(o.if_contains("lo"))) + " – " +
                     platform::short_mhz_text(num(o.if_contains("hi"))) + " MHz",
                 flag_of(o, "attached", false) ? "shared from Morlith" : "started by Vellix", nullptr);
    }
    for (const auto& s : started) {
        if (!s.is_object() || flag_of(s.as_object(), "running", false)) continue;
        air_item("error",
                 "<b>" + esc(text_of(s.as_object(), "serial")) + "</b> is not running. Its log: " +
                     esc(text_of(s.as_object(), "log")),
                 "", nullptr);
    }
    if (receivers.empty() && started.empty())
        air_item(nullptr,
                 a.options.in_spotter
                     ? "<span foreground=\"#B0C6DA\">No receiver is on the air yet: start Morlith's receivers.</span>"
                     : "<span foreground=\"#B0C6DA\">No receiver is on the air yet.</span>",
                 "", go_button("Choose receivers →", "receivers"));

    // 6. Listeners.
    gtk_label_set_text(GTK_LABEL(a.listening_title),
                       ("Listening now · " + std::to_string(L) + " of " + std::to_string(maximum)).c_str());
    GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(a.listeners));
    GtkTreeModel* model = nullptr;
    GtkTreeIter iter;
    int selected = -1;
    if (gtk_tree_selection_get_selected(selection, &model, &iter)) gtk_tree_model_get(model, &iter, 0, &selected, -1);
    gtk_list_store_clear(a.listener_store);
    for (const auto& l : listeners) {
        if (!l.is_object()) continue;
        const json::object& o = l.as_object();
        int number = static_cast<int>(int_of(o, "number"));
        std::string tuned;
        if (o.contains("f")) {
            std::string client = text_of(o, "client");
            tuned = platform::short_mhz_text(num(o.if_contains("f"))) + " MHz " + text_of(o, "mode") +
                    (client == "android"                    ? " (Android Client)"
                     : flag_of(o, "listening", false) ? ""
                                                            : " (waterfall only)");
        }
        std::string path = o.contains("path") && o.at("path").is_string() ? text_of(o, "path")
                           : flag_of(o, "relayed", false)                  ? "relay"
                                                                           : "port";
        long long seconds = int_of(o, "seconds");
        char time[32];
        std::snprintf(time, sizeof time, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
        GtkTreeIter row;
        gtk_list_store_append(a.listener_store, &row);
        gtk_list_store_set(a.listener_store, &row, 0, number, 1, text_of(o, "address").c_str(), 2,
                           (path + " · " + tuned).c_str(), 3, time, -1);
        if (number == selected) gtk_tree_selection_select_iter(selection, &row);
    }
    gtk_widget_set_visible(a.listeners_scroll, L > 0);
    gtk_widget_set_visible(a.nobody, L == 0);

    // 7. Router line.
    std::string router_state = text_of(router, "state", "off");
    std::string lan = desktop::lan_address();
    if (router_state == "mapped")
        gtk_label_set_markup(GTK_LABEL(a.router_line),
                             ("Your router forwards port <b>" + std::to_string(int_of(router, "external_port")) +
                              "</b> to this computer: Vellix set that up through " + esc(text_of(router, "method")) +
                              " and keeps it open while the station is shared.")
                                 .c_str());
    else
        gtk_label_set_markup(GTK_LABEL(a.router_line),
                             ("On your router, forward TCP port <b>" + port + "</b> to this computer" +
                              (lan.empty() ? std::string() : " (<b>" + lan + "</b>)") +
                              ". Router menus call this port forwarding or a virtual server.")
                                 .c_str());

    // 8. Router note.
    std::string note;
    if (setting_flag(settings, "network.upnp") && sharing) {
        std::string external_port = std::to_string(int_of(router, "external_port"));
        if (not_registered)
            note = "Once the station is registered, Vellix opens the port on your router where the router allows it.";
        else if (router_state == "mapped")
            note = "✓ Port " + external_port + " on your router (internet address " + text_of(router, "external_ip") +
                   ") leads here." +
                   (external_port != port ? " Port " + port + " was taken by another computer." : "");
        else if (router_state == "none")
            note = "Your router did not answer UPnP, PCP or NAT-PMP (it may have them switched off): forward the port by "
                   "hand, or use the relay.";
        else if (router_state == "cgnat")
            note = "Your internet connection has no public address of its own (carrier-grade NAT, " +
                   text_of(router, "external_ip") + "): listeners need the " + S + " relay.";
        else if (router_state != "off")
            note = "Your router: " + text_of(router, "error");
    }
    gtk_label_set_text(GTK_LABEL(a.router_note), note.c_str());
    show_relay_mode();
    tone(a.router_note, router_state == "mapped"  ? "good"
                        : router_state == "cgnat" || router_state == "taken" || router_state == "refused" ? "warning"
                                                                                                          : nullptr);

    // 9. Way in.
    std::string address = text_of(directory, "address");
    std::string why = text_of(reach, "why");
    bool fallback = flag_of(reach, "fallback", false);
    std::string way;
    const std::string later = "Once the station is registered, Vellix checks the way in for you.";
    if (not_registered)
        way = later;
    else if (!checked_in)
        way = "Checking…";
    else if (reachable)
        way = "✓ " + S + " reached the station at " + address + ".";
    else if (pending)
        way = "Checking whether " + S + " can reach the station at " + address + "…";
    else
        way = "✗ " + S + " could not reach the station at " + address +
              ". Check the port forward, or let the relay carry listeners.";
    if (!reachable && !why.empty() && !fallback && checked_in) {
        std::string w = why;
        if (w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 32);
        way = "✗ " + w + ".";
    }
    const char* way_tone = nullptr;
    if (on_relay) {
        std::string prefix =
            fallback && !why.empty() ? "Because " + why + ", listeners come through the " + S + " relay. " : "";
        if (relay_state == "not registered")
            way = "Register the station below: the relay knows stations by their registration.";
        else if (relay_state == "no key")
            way = fallback ? prefix + S + " has not given this station a relay key yet."
                           : "Enter the relay key Quandrel gave you, then press Save.";
        else if (relay_state == "connecting")
            way = prefix + "Connecting to the " + S + " relay…";
        else if (relay_state == "connected")
            way = "✓ " + prefix + "Listeners reach your station at " + link +
                  ". Their browsers connect to it directly where their networks allow; the relay carries the rest (" +
                  std::to_string(int_of(relay, "listeners")) +
                  " at once). A forwarded port is optional: forward TCP port " + port +
                  " to this computer and press Check again to let every listener in directly." +
                  (key_note.empty() ? "" : " " + key_note);
        else if (relay_state == "refused")
            way = "✗ The relay refused: " + text_of(relay, "error");
        else if (relay_state == "unreachable")
            way = "✗ Cannot reach the relay: " + text_of(relay, "error") + " Trying again.";
        else
            way = "Press Save to connect.";
        way_tone = relay_connected ? "good"
                   : relay_state == "refused" || relay_state == "unreachable" ? "error"
                                                                              : nullptr;
    } else if (checked_in && !not_registered && !pending) {
        way_tone = reachable ? "good" : "error";
    }
    if (!sharing) {
        way = "Not sharing: nothing is open to the internet.";
        way_tone = nullptr;
    }
    gtk_label_set_text(GTK_LABEL(a.way_in), way.c_str());
    tone(a.way_in, way_tone);

    // 10. Secure address.
    std::string https_state = text_of(https, "state");
    std::string secure_text;
    if (https_state == "active")
        secure_text = "✓ Secure address: " + secure + " (certificate renews itself; good until " +
                      (https.contains("expires") ? day_date(num(https.if_contains("expires"))) : "") + ").";
    else if (https_state == "requesting")
        secure_text = "Getting a certificate for " + text_of(https, "name", "the station") + "…";
    else if (https_state == "failed")
        secure_text = "✗ No certificate yet: " + text_of(https, "error") +
                      (secure.empty() ? "" : " The current one stays in use.") + " Trying again later.";
    else
        secure_text = "A secure https address comes automatically once " + S + " can reach the station.";
    gtk_label_set_text(GTK_LABEL(a.secure_line), secure_text.c_str());
    tone(a.secure_line, https_state == "active" ? "good" : https_state == "failed" ? "warning" : nullptr);

    // 11. Station list.
    std::string list_text;
    if (!listed)
        list_text = "Not listed: switch on “List this station” to appear.";
    else if (not_registered)
        list_text = "Not registered yet: register below.";
    else if (state == "check-in failed")
        list_text = "Cannot reach " + S + ": " + text_of(directory, "error");
    else if (unlisted == "no callsign")
        list_text = a.options.in_spotter
                        ? "Listed with no callsign: enter it on the Settings tab or the Station page."
                        : "Listed with no callsign: enter it on the Station page.";
    else if (!unlisted.empty())
        list_text = "Listed with " + unlisted + ".";
    else if (!checked_in)
        list_text = "Checking in…";
    else if (reachable)
        list_text = "✓ Listed at " + S + "/websdr.html.";
    else if (on_relay)
        list_text = "Checked in. Listed as soon as the relay connection is up.";
    else
        list_text = "Checked in. Listed as soon as " + S + " can reach the station.";
    gtk_label_set_text(GTK_LABEL(a.list_line), list_text.c_str());
    const char* list_tone = nullptr;
    if (checked_in && reachable && listed && unlisted.empty())
        list_tone = "good";
    else if (checked_in && reachable && !listed)
        list_tone = nullptr;
    else if (listed && !not_registered)
        list_tone = "warning";
    tone(a.list_line, list_tone);
}

}  // namespace vellix::pages
