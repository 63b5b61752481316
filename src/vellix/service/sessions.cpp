#include "vellix/service/sessions.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <thread>

#include "platform/thread.hpp"

#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;

std::map<int, std::shared_ptr<Session>> sessions;
std::mutex sessions_lock;
std::int32_t next_number = 1;
std::map<std::string, double> cooldowns;

namespace {

// A peer's descriptors come out of what the process's limit leaves once the public port's
// pool could fill up, never out of the pool: a listener whose peer does not fit stays on
// its WebSocket, and everyone else keeps theirs. A peer is charged more than it ever holds
// (its loop's wakeup, a socket for the address it gathers on, a lookup), and so are peers
// made in the last seconds, whose sockets may not be open yet.
constexpr int peer_descriptors = 8;
constexpr int spare_descriptors = 64;  // files, the broker and settings sockets, the directory
constexpr double peer_settling = 5;
std::mutex peer_making;
std::deque<double> peers_made;

bool room_for_peer(double now) {
    while (!peers_made.empty() && now - peers_made.front() > peer_settling) peers_made.pop_front();
    int pool_left = std::max(0, connections_total - slots_in_use());
    long need = descriptors_open() + static_cast<long>(peers_made.size() + 1) * peer_descriptors + pool_left +
                spare_descriptors;
    return need <= descriptor_limit();
}

// A join or a departure changes the listener count that every listener is shown. In a
// burst of joins one "station" message per short while reaches everyone, instead of one
// per join (N joins would send N² messages, and the listeners' audio waits behind them).
constexpr auto station_gap = std::chrono::milliseconds(250);
std::mutex teller_lock;
std::condition_variable teller_wake;
bool station_due = false;
bool teller_stopping = false;
std::thread* teller = nullptr;

void station_teller() {
    platform::name_this_thread("station-tell");
    std::unique_lock hold(teller_lock);
    for (;;) {
        teller_wake.wait(hold, [] { return station_due || teller_stopping; });
        if (teller_stopping) return;
        station_due = false;
        hold.unlock();
        tell_all(station_message("station", true));
        hold.lock();
        teller_wake.wait_for(hold, station_gap, [] { return teller_stopping; });
    }
}

// Run at exit, before the tables the teller reads are destroyed.
void stop_teller() {
    {
        std::lock_guard hold(teller_lock);
        teller_stopping = true;
    }
    teller_wake.notify_one();
    if (teller && teller->joinable() && teller->get_id() != std::this_thread::get_id()) teller->join();
}

}  // namespace

void station_soon() {
    std::lock_guard hold(teller_lock);
    if (teller_stopping) return;
    station_due = true;
    if (!teller) {
        teller = new std::thread(station_teller);
        std::atexit(stop_teller);
    }
    teller_wake.notify_one();
}

namespace peer {
std::vector<std::string> ice_servers() {
    std::vector<std::string> list;
    json::object s = current();
    const json::value* network = s.if_contains("network");
    if (!network || !network->is_object()) return list;
    const json::value* ice = network->as_object().if_contains("ice");
    if (!ice || !ice->is_array()) return list;
    for (const auto& e : ice->as_array())
        if (e.is_string()) list.emplace_back(e.as_string());
    return list;
}
}  // namespace peer

Session::Session(std::string address_, bool relayed_, std::shared_ptr<Slot> slot_, bool local_page_)
    : address(std::move(address_)),
      group(address_group(address)),
      relayed(relayed_),
      slot(std::move(slot_)),
      started(steady_now()),
      last_heard(started),
      local_page(local_page_) {}

Session::~Session() = default;

std::string Session::path() const {
    return direct.load() ? "direct" : relayed ? "relay" : "port";
}

namespace {

// Listener places on the broker's receivers (each engine takes a number of listener
// channels); -1 while the broker has not said.
long receiver_places(const json::object& station) {
    const json::value* list = station.if_contains("receivers");
    if (!list || !list->is_array() || list->as_array().empty()) return -1;
    long places = 0;
    for (const json::value& r : list->as_array()) {
        const json::value* p = r.is_object() ? r.as_object().if_contains("places") : nullptr;
        if (!p || !p->is_number()) return -1;
        places += std::max(0L, static_cast<long>(p->to_number<double>()));
    }
    return places;
}

}  // namespace

void Session::opened() {
    double max = 0, per_address = 0;
    {
        std::lock_guard hold(settings_lock);
        max = vellix::number(settings, "listeners", "max");
        per_address = vellix::number(settings, "listeners", "per_address");
    }
    const long places = receiver_places(station_now());
    std::string why, text;
    {
        std::lock_guard hold(sessions_lock);
        double now = steady_now();
        auto cool = cooldowns.find(group);
        int same = 0;
        for (const auto& [n, s] : sessions)
            if (s->group == group) ++same;
        if (!sharing() && !local_page) {
            why = "off";
            text = "This station is not sharing its receivers right now.";
        } else if (banned(address)) {
            why = "banned";
            text = "This station is not available to your address.";
        } else if (cool != cooldowns.end() && cool->second > now) {
            why = "time";
            text = "Your session time is used up. You can listen again in " + minutes((cool->second - now) / 60) + ".";
        } else if (places == 0 && !local_page) {
            why = "full";
            text = "The station's receivers have no room for listeners right now. Try again in a little while.";
        } else if (sessions.size() >= static_cast<std::size_t>(max) ||
                   (places > 0 && sessions.size() >= static_cast<std::size_t>(places))) {
            // As many as the settings allow, and no more than the receivers take.
            why = "full";
            text = "All " + std::to_string(places > 0 ? std::min(static_cast<long>(max), places) : static_cast<long>(max)) +
                   " listener places are taken. Try again in a little while.";
        } else if (same >= per_address) {
            why = "address";
            text = "This address is already listening " + std::to_string(static_cast<long>(per_address)) + " times.";
        } else {
            // Numbers run 1..60000 and wrap; one still held by a listener is passed over.
            while (sessions.count(next_number)) next_number = next_number % 60000 + 1;
            number = next_number;
            next_number = number % 60000 + 1;
            sessions[number] = shared_from_this();
        }
    }
    if (!why.empty()) {
        refuse(why, text);
        close_peer();
        end();
        return;
    }
    say("listener " + std::to_string(number) + " joined from " + address +
        (relayed ? " through the relay" : local_page ? " (the station's own page)" : ""));
    to_broker({{"t", "join"}, {"l", number}});
    timing("service-hello", number);
    send(station_message("hello", true), false, false);
    json::array spots = spots_now();
    for (std::size_t at = 0; at < spots.size(); at += 300) {
        json::array part(spots.begin() + static_cast<std::ptrdiff_t>(at),
                         spots.begin() + static_cast<std::ptrdiff_t>(std::min(spots.size(), at + 300)));
        send(json::serialize(json::object{{"t", "spots"}, {"spots", std::move(part)}}), false, false);
    }
    station_soon();
    heartbeat_soon();
    admitted();
}

void Session::send(const std::string& message, bool binary, bool droppable) {
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        p = peer;
    }
    if (p && p->send(message, binary, droppable)) return;
    transport(message, binary, droppable);
}

void Session::refuse(const std::string& why, const std::string& text) {
    send(json::serialize(json::object{{"t", "refused"}, {"why", why}, {"text", text}}), false, false);
}

void Session::close_peer() {
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        p.swap(peer);
    }
    direct = false;
    if (p) p->close();
}

bool Session::peer_late(double now) {
    double offered = peer_offered.load();
    if (offered == 0 || went_direct.load() || now - offered < peer::connect_seconds) return false;
    std::lock_guard hold(peer_lock);
    return peer != nullptr;
}

void Session::gone_now() {
    if (gone.exchange(true)) return;
    if (number == 0) return;
    close_peer();
    (went_direct.load() ? paths_p2p : relayed ? paths_tunnel : paths_direct).fetch_add(1);
    {
        std::lock_guard hold(sessions_lock);
        auto it = sessions.find(number);
        if (it != sessions.end() && it->second.get() == this) sessions.erase(it);
    }
    say("listener " + std::to_string(number) + " left");
    to_broker({{"t", "leave"}, {"l", number}});
    station_soon();
    heartbeat_soon();
}

void Session::tell_state() {
    json::object state;
    {
        std::lock_guard hold(saved_lock);
        if (tune.empty()) return;
        const bool audio = listening;
        state = {{"t", "state"},
                 {"f", tune.at("f")},
                 {"mode", tune.at("mode")},
                 {"bw", tune.at("bw")},
                 {"low", tune.at("low")},
                 {"listening", audio},
                 {"rate", listener_audio_rate(std::string(tune.at("mode").as_string()))}};
    }
    send(json::serialize(state), false, false);
}

bool Session::forward(json::object request, Saved saved) {
    request.erase("l");
    request["l"] = number;
    std::lock_guard hold(saved_lock);  // before the link's lock: saved and new requests keep their order
    (saved == Saved::tune ? tune : saved == Saved::view ? view : listen) = request;
    return to_broker(request);
}

void Session::handle(const std::string& message) {
    std::lock_guard handling(handle_lock);
    double now = steady_now();
    auto second = static_cast<std::int64_t>(std::floor(now));
    if (second == rate_second) {
        if (++rate_count > messages_per_second) return;
    } else {
        rate_second = second;
        rate_count = 1;
    }
    if (message.size() > message_bytes &&
        (message.size() > signalling_bytes || message.find("\"rtc\"") == std::string::npos))
        return;
    json::error_code ec;
    json::value parsed = json::parse(message, ec);
    if (ec || !parsed.is_object()) return;
    json::object& m = parsed.as_object();
    const json::value* t = m.if_contains("t");
    if (!t || !t->is_string()) return;
    last_heard.store(now);
    asked.store(0);
    std::string kind(t->as_string());
    try {
        if (kind == "rtc") {
            signalling(m);
        } else if (kind == "client") {
            const json::value* app = m.if_contains("app");
            if (app && *app == "android") {
                {
                    std::lock_guard hold(saved_lock);
                    client = "android";
                }
                send(station_message("station", false), false, false);
            }
        } else if (kind == "tune") {
            timing("service-tune", number);
            const json::value* mode = m.if_contains("mode");
            if (!is_mode(mode)) return;
            std::string mode_name(mode->as_string());
            json::object request{{"t", "tune"},
                                 {"f", clamped(m, "f", 1000, 2e9)},
                                 {"mode", mode_name},
                                 {"bw", clamped(m, "bw", 200, 250000)},
                                 {"low", m.if_contains("low") ? clamped(m, "low", 0, 12000) : 0.0}};
            auto offered = modes_offered();
            if (std::find(offered.begin(), offered.end(), mode_name) == offered.end()) {
                refuse("mode", mode_name + " is not available on this station.");
                return;
            }
            bool on = false;
            {
                std::lock_guard hold(saved_lock);
                on = listening;
            }
            std::string reason = blocked_reason(request, relayed);
            if (on && !reason.empty()) {
                {
                    std::lock_guard hold(saved_lock);
                    listening = false;
                }
                forward({{"t", "listen"}, {"on", false}}, Saved::listen);
                refuse("blocked", reason);
            }
            if (!forward(std::move(request), Saved::tune)) tell_state();
        } else if (kind == "listen") {
            timing("service-listen", number);
            const json::value* on_value = m.if_contains("on");
            bool on = on_value && on_value->is_bool() && on_value->as_bool();
            const json::value* c = m.if_contains("codec");
            std::string codec = c && (*c == "opus" || *c == "adpcm") ? std::string(c->as_string()) : "pcm";
            json::object saved_tune;
            {
                std::lock_guard hold(saved_lock);
                saved_tune = tune;
            }
            std::string reason = blocked_reason(saved_tune, relayed);
            if (on && !reason.empty()) {
                refuse("blocked", reason);
                on = false;
            }
            {
                std::lock_guard hold(saved_lock);
                listening = on;
            }
            if (!forward({{"t", "listen"}, {"on", on}, {"codec", codec}}, Saved::listen)) tell_state();
        } else if (kind == "view") {
            const json::value* off = m.if_contains("off");
            if (off && *off == true) {
                forward({{"t", "view"}, {"off", true}}, Saved::view);
            } else {
                forward({{"t", "view"},
                         {"lo", clamped(m, "lo", 0, 2e9)},
                         {"hi", clamped(m, "hi", 0, 2e9)},
                         {"bins", std::floor(clamped(m, "bins", 16, 1024))},
                         {"rate", clamped(m, "rate", 1, 20)}},
                        Saved::view);
            }
        }
    } catch (const std::exception&) {
        // A missing or malformed member drops the message.
    }
}

void Session::signalling(const json::object& m) {
    const json::value* sdp = m.if_contains("sdp");
    const json::value* type = m.if_contains("type");
    const json::value* candidate = m.if_contains("candidate");
    const json::value* mid = m.if_contains("mid");
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        p = peer;
    }
    if (sdp && type && sdp->is_string() && type->is_string()) {
        bool offer = *type == "offer";
        if (p) {
            if (offer) {
                p->offer(std::string(sdp->as_string()));
                return;
            }
        } else {
            if (!offer) return;
            {
                std::lock_guard hold(peer_lock);
                if (peer_made || !peer::make) return;  // one peer per session; none without a WebRTC layer
                peer_made = true;
            }
            std::weak_ptr<Session> weak = weak_from_this();
            peer::Callbacks callbacks;
            callbacks.signal = [weak](const json::object& o) {
                if (auto s = weak.lock()) s->transport(json::serialize(o), false, false);
            };
            callbacks.message = [weak](const std::string& text) {
                if (auto s = weak.lock()) s->handle(text);
            };
            callbacks.opened = [weak] {
                if (auto s = weak.lock()) {
                    s->went_direct = true;
                    s->direct = true;
                    say("listener " + std::to_string(s->number) + " connected directly");
                }
            };
            callbacks.closed = [weak] {
                if (auto s = weak.lock()) {
                    s->direct = false;
                    say("listener " + std::to_string(s->number) + " is back on the WebSocket");
                }
            };
            std::shared_ptr<peer::Peer> made;
            std::string failure;
            try {
                std::lock_guard making(peer_making);
                double now = steady_now();
                if (!room_for_peer(now)) throw std::runtime_error("too few descriptors are left");
                made = peer::make(peer::ice_servers(), address, std::move(callbacks));
                peers_made.push_back(now);
            } catch (const std::exception& e) {
                failure = e.what();  // out of descriptors, memory or threads
            }
            if (!made) {
                say("listener " + std::to_string(number) + " stays on the WebSocket: no direct connection (" + failure +
                    ")");
                refuse("direct", "The station cannot open a direct connection now; you go on listening over this one.");
                return;
            }
            {
                std::lock_guard hold(peer_lock);
                peer = made;
            }
            peer_offered.store(steady_now());
            made->offer(std::string(sdp->as_string()));
            return;
        }
    }
    if (p && candidate && candidate->is_string())
        p->add_candidate(std::string(candidate->as_string()), mid && mid->is_string() ? std::string(mid->as_string()) : "");
}

std::shared_ptr<Session> session(int number) {
    std::lock_guard hold(sessions_lock);
    auto it = sessions.find(number);
    return it == sessions.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Session>> all_sessions() {
    std::lock_guard hold(sessions_lock);
    std::vector<std::shared_ptr<Session>> list;
    for (const auto& [n, s] : sessions) list.push_back(s);
    return list;
}

void tell_all(const std::string& message) {
    // Sent outside the table's lock: the broker's frames look sessions up under it.
    for (const auto& s : all_sessions()) s->send(message, false, false);
}

std::vector<std::string> modes_offered() {
    json::object report = station_now();
    const json::value* fm = report.if_contains("fm");
    bool fm_possible = fm && *fm == true;
    std::vector<std::string> modes;
    std::lock_guard hold(settings_lock);
    for (const auto& m : settings.at("content").as_object().at("modes").as_array()) {
        std::string name(m.as_string());
        if (!fm_possible && (name == "FM" || name == "FM-W")) continue;
        modes.push_back(name);
    }
    return modes;
}

std::string station_message(const std::string& kind, bool all_modes) {
    json::object report = station_now();
    json::array coverage, decoding;
    if (const json::value* r = report.if_contains("receivers"); r && r->is_array())
        for (const auto& e : r->as_array()) {
            const json::object* o = e.if_object();
            json::value lo = o && o->if_contains("lo") ? o->at("lo") : json::value();
            json::value hi = o && o->if_contains("hi") ? o->at("hi") : json::value();
            coverage.push_back(json::array{lo, hi});
        }
    if (const json::value* d = report.if_contains("decoding"); d && d->is_array()) decoding = d->as_array();
    json::array modes;
    for (const auto& m : modes_offered())
        if (all_modes || m != "FM-W") modes.emplace_back(m);
    std::size_t listeners = 0;
    {
        std::lock_guard hold(sessions_lock);
        listeners = sessions.size();
    }
    json::value limit, station, session_minutes;
    {
        std::lock_guard hold(settings_lock);
        limit = settings.at("listeners").as_object().at("max");
        station = settings.at("station");
        session_minutes = settings.at("listeners").as_object().at("session_minutes");
    }
    json::array ice;
    for (const auto& s : peer::ice_servers()) ice.emplace_back(s);
    bool on_air = !coverage.empty();
    json::object m{{"t", kind},
                   {"on_air", on_air},
                   {"coverage", std::move(coverage)},
                   {"decoding", std::move(decoding)},
                   {"listeners", static_cast<std::uint64_t>(listeners)},
                   {"limit", limit},
                   {"modes", std::move(modes)},
                   {"bands", json::array()},
                   {"station", station},
                   {"session_minutes", session_minutes},
                   {"software", software_text()},
                   {"ice", std::move(ice)}};
    return json::serialize(m);
}

}  // namespace vellix
