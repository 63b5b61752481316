#include "vellix/service/broker_link.hpp"

#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/owner.hpp"
#include "platform/thread.hpp"
#include "vellix/common/link.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

// One broker connection. Frames wait in a bounded queue that the link's own writer
// sends, so no caller (least of all the network loop) waits for the broker.
struct Link {
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // The last of the reader and the writer to let go closes the socket, so neither
    // can find it closed (or reused) under its feet.
    ~Link() {
        if (fd >= 0) os::close_socket(fd);
    }
    int fd = -1;
    bool from_owner = false;
    std::deque<std::string> out;
    std::size_t queued = 0;
    bool dead = false;
    std::condition_variable ready;
    // The listeners' saved requests have gone to this broker. They wait for its report of
    // the receivers it found, so that none is refused for a receiver not found yet.
    bool restored = false;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

constexpr std::size_t link_queue_bytes = 8 << 20;
// A broker that has not reported its receivers by then gets the listeners anyway.
constexpr auto restore_wait = std::chrono::seconds(15);
constexpr std::size_t write_batch_bytes = 64 << 10;

std::mutex broker_lock;
std::shared_ptr<Link> link;  // the current broker, none while there is none
json::object broker_station;

std::mutex spots_lock;
std::map<std::string, json::array> spots_kept;

std::mutex queries_lock;
std::condition_variable query_ready;
std::int32_t next_query = 1;
std::map<std::int64_t, json::array> query_answers;
std::set<std::int64_t> query_waiting;  // answers are kept only for a waiting asker

void restore(const std::shared_ptr<Link>& l);

void write_loop(std::shared_ptr<Link> l) {
    platform::name_this_thread("broker-write");
    for (;;) {
        std::string frame;
        {
            std::unique_lock hold(broker_lock);
            auto has_work = [&] { return l->dead || !l->out.empty(); };
            if (!l->restored) {
                if (!l->ready.wait_until(hold, l->since + restore_wait, has_work)) {
                    hold.unlock();
                    restore(l);
                    continue;
                }
            } else {
                l->ready.wait(hold, has_work);
            }
            if (l->dead) return;
            frame = std::move(l->out.front());
            l->out.pop_front();
            // Whatever else waits goes in the same write: in a burst of listeners the
            // broker then reads many requests at one wake-up.
            while (!l->out.empty() && frame.size() + l->out.front().size() <= write_batch_bytes) {
                frame += l->out.front();
                l->out.pop_front();
            }
            l->queued -= frame.size();
        }
        if (!write_frame(l->fd, frame)) {
            std::lock_guard hold(broker_lock);
            l->dead = true;
            l->out.clear();
            return;
        }
    }
}

json::value triples(const json::object& station) {
    json::array list;
    const json::value* r = station.if_contains("receivers");
    if (!r || !r->is_array()) return list;
    for (const auto& e : r->as_array()) {
        const json::object* o = e.if_object();
        if (!o) continue;
        auto get = [&](const char* k) { return o->if_contains(k) ? o->at(k) : json::value(); };
        list.push_back(json::array{get("lo"), get("hi"), get("device")});
    }
    return list;
}

bool plain_word(const json::value& v, std::size_t max, bool slash) {
    if (!v.is_string() || v.as_string().empty() || v.as_string().size() > max) return false;
    for (char c : v.as_string()) {
        bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (slash && c == '/');
        if (!fine) return false;
    }
    return true;
}

std::optional<json::array> checked_spot(const json::value& v, double now) {
    const json::array* a = v.if_array();
    if (!a || a->size() != 5) return std::nullopt;
    const auto& x = *a;
    if (!x[0].is_number() || !x[3].is_number() || !x[4].is_number()) return std::nullopt;
    double f = x[0].to_number<double>(), snr = x[3].to_number<double>(), t = x[4].to_number<double>();
    if (!(f >= 1000 && f <= 2e9) || !(snr >= -60 && snr <= 60)) return std::nullopt;
    if (!plain_word(x[1], 11, true) || !plain_word(x[2], 8, false)) return std::nullopt;
    if (!(t > now - 3600 && t < now + 120)) return std::nullopt;
    return json::array{std::round(f), x[1], x[2], static_cast<std::int64_t>(snr), static_cast<std::int64_t>(t)};
}

std::string spot_key(const json::array& spot) {
    return std::string(spot[1].as_string()) + " " + std::string(spot[2].as_string()) + " " +
           std::to_string(static_cast<long long>(spot[0].as_double() / 1000000));
}

void take_spots(const json::object& m) {
    const json::value* list = m.if_contains("spots");
    if (!list || !list->is_array() || list->as_array().size() > 400) return;
    double now = static_cast<double>(std::time(nullptr));
    json::array fresh;
    {
        std::lock_guard hold(spots_lock);
        for (const auto& e : list->as_array()) {
            auto spot = checked_spot(e, now);
            if (!spot) continue;
            std::string key = spot_key(*spot);
            auto old = spots_kept.find(key);
            if (old != spots_kept.end() && old->second[4].as_int64() >= (*spot)[4].as_int64()) continue;
            spots_kept[key] = *spot;
            fresh.push_back(*spot);
        }
        for (auto it = spots_kept.begin(); it != spots_kept.end();)
            it = static_cast<double>(it->second[4].as_int64()) < now - 900 ? spots_kept.erase(it) : std::next(it);
        while (spots_kept.size() > 1500) {
            auto oldest = spots_kept.begin();
            for (auto it = spots_kept.begin(); it != spots_kept.end(); ++it)
                if (it->second[4].as_int64() < oldest->second[4].as_int64()) oldest = it;
            spots_kept.erase(oldest);
        }
    }
    if (!fresh.empty()) tell_all(json::serialize(json::object{{"t", "spots"}, {"spots", std::move(fresh)}}));
}

void take_import(const json::object& m) {
    const json::value* offered = m.if_contains("settings");
    if (!offered || !offered->is_object()) return;
    try {
        bool taken = false;
        change_settings([&](ServiceSettings now) {
            if (!text(now, "directory", "id").empty() || !now.at("receivers").as_array().empty()) return now;
            taken = true;
            return offered->as_object();
        });
        if (!taken) return;
        send_config();
        heartbeat_soon();
        to_broker({{"t", "imported"}});
        say("settings imported from the station owner's old configuration");
    } catch (const std::exception& e) {
        say(std::string("import refused: ") + e.what());
    }
}

// Every listener and its last requests, again, to a broker that connected (once a link).
void restore(const std::shared_ptr<Link>& l) {
    {
        std::lock_guard hold(broker_lock);
        if (l->restored || l->dead || link != l) {
            l->restored = true;
            return;
        }
        l->restored = true;
    }
    for (const auto& s : all_sessions()) {
        std::lock_guard hold(s->saved_lock);
        to_broker({{"t", "join"}, {"l", s->number}});
        for (const json::object* saved : {&s->tune, &s->view, &s->listen})
            if (!saved->empty()) to_broker(*saved);
    }
}

void restore_current() {
    std::shared_ptr<Link> l;
    {
        std::lock_guard hold(broker_lock);
        if (!link || link->restored) return;
        l = link;
    }
    restore(l);
}

void broker_reader(std::shared_ptr<Link> l) {
    platform::name_this_thread("broker-read");
    send_config();
    FrameReader reader;
    std::uint8_t type = 0;
    std::string payload;
    while (reader.read(l->fd, type, payload)) broker_frame(type, payload, l->from_owner);
    bool current = false;
    {
        std::lock_guard hold(broker_lock);
        l->dead = true;
        l->ready.notify_all();
        if (link == l) {
            current = true;
            link.reset();
            broker_station = json::object();
        }
    }
    // A writer still in a send returns at once; the socket closes with the last holder.
    give_up_link(l->fd);
    if (!current) return;
    say("broker gone");
    tell_all(station_message("station", true));
    heartbeat_soon();
}

bool owner_peer(int fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    std::string owner = os::owner_account();
    return !owner.empty() && owner == std::to_string(cred.uid);
}

}  // namespace

void broker_frame(std::uint8_t type, const std::string& payload, bool from_owner) {
    if (type == frame_data) {
        auto d = listener_data(payload);
        if (!d) return;
        auto s = session(static_cast<int>(d->listener));
        if (!s) return;
        std::string message;
        message.reserve(d->data.size() + 1);
        message.push_back(static_cast<char>(d->kind));
        message.append(d->data);
        s->send(message, true, d->kind == data_row);
        return;
    }
    if (type != frame_text) return;
    auto parsed = message_of(payload);
    if (!parsed) return;
    json::object& m = *parsed;
    std::string kind(m.at("t").as_string());
    if (kind == "station") {
        bool moved = false;
        {
            std::lock_guard hold(broker_lock);
            moved = triples(m) != triples(broker_station);
            broker_station = m;
        }
        tell_all(station_message("station", true));
        if (moved) heartbeat_soon();
        // A broker of ours says when its receivers are all found; one that does not say
        // has them with its first report.
        const json::value* ready = m.if_contains("ready");
        if (!ready || *ready == true) restore_current();
    } else if (kind == "spots") {
        take_spots(m);
    } else if (kind == "devices" || kind == "radio" || kind == "radio-set") {
        const json::value* q = m.if_contains("q");
        const json::value* list = m.if_contains("list");
        if (!q || !q->is_number() || !list || !list->is_array()) return;
        auto number = static_cast<std::int64_t>(q->to_number<double>());
        std::lock_guard hold(queries_lock);
        if (!query_waiting.count(number)) return;  // nobody asks any more
        query_answers[number] = list->as_array();
        query_ready.notify_all();
    } else if (kind == "import") {
        if (from_owner) take_import(m);
    } else if (kind == "hello") {
        const json::value* v = m.if_contains("version");
        say("broker connected (" + (v && v->is_string() ? std::string(v->as_string()) : std::string("?")) + ")");
    } else if (kind == "state" || kind == "refused") {
        const json::value* l = m.if_contains("l");
        if (!l || !l->is_number()) return;
        auto s = session(static_cast<int>(l->to_number<double>()));
        if (!s) return;
        if (kind == "state") timing("service-state", s->number);
        m.erase("l");
        s->send(json::serialize(m), false, false);
    }
}

void serve_broker(std::string socket_path) {
    platform::name_this_thread("broker-socket");
    try {
        accept_trusted(os::local_server(socket_path), [](int fd) {
            os::set_timeouts(fd, 3, 0);
            auto l = std::make_shared<Link>();
            l->fd = fd;
            l->from_owner = owner_peer(fd);
            {
                std::lock_guard hold(broker_lock);
                if (link) {
                    link->dead = true;
                    link->ready.notify_all();
                    os::shutdown_socket(link->fd);
                }
                link = l;
                broker_station = json::object();
            }
            std::thread(write_loop, l).detach();
            std::thread(broker_reader, l).detach();
        });
    } catch (const std::exception& e) {
        say(std::string("broker socket: ") + e.what());
    }
}

bool to_broker(const json::object& message) {
    std::lock_guard hold(broker_lock);
    if (!link || link->dead) return false;
    auto frame = text_frame(message);
    if (!frame || link->queued + frame->size() > link_queue_bytes) {
        // Too large for a frame, or a broker that stopped reading: the link is given up.
        link->dead = true;
        link->ready.notify_all();
        give_up_link(link->fd);
        return false;
    }
    link->queued += frame->size();
    link->out.push_back(std::move(*frame));
    link->ready.notify_all();
    return true;
}

void send_config() {
    ServiceSettings s = current();
    json::array list;
    if (s.at("sharing").as_bool())
        for (const auto& r : s.at("receivers").as_array())
            if (const json::value* on = r.as_object().if_contains("enabled"); on && *on == true) list.push_back(r);
    to_broker({{"t", "config"}, {"receivers", std::move(list)}, {"attach", s.at("attach")}});
}

json::object station_now() {
    std::lock_guard hold(broker_lock);
    return broker_station;
}

bool broker_connected() {
    std::lock_guard hold(broker_lock);
    return link && !link->dead;
}

json::array ask_broker(json::object message, int seconds) {
    std::int64_t number = 0;
    {
        std::lock_guard hold(queries_lock);
        number = next_query;
        next_query = next_query == INT32_MAX ? 1 : next_query + 1;
        query_waiting.insert(number);
    }
    auto forget = [&] {
        std::lock_guard hold(queries_lock);
        query_waiting.erase(number);
        query_answers.erase(number);
    };
    message.erase("q");
    message["q"] = number;
    if (!to_broker(message)) {
        forget();
        throw std::runtime_error("the receiver broker is not running");
    }
    std::unique_lock hold(queries_lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (!query_ready.wait_until(hold, deadline, [&] { return query_answers.count(number) > 0; })) {
        query_waiting.erase(number);
        throw std::runtime_error("the receiver broker did not answer");
    }
    json::array answer = std::move(query_answers[number]);
    query_answers.erase(number);
    query_waiting.erase(number);
    return answer;
}

json::array spots_now() {
    std::lock_guard hold(spots_lock);
    json::array list;
    for (const auto& [key, spot] : spots_kept) list.push_back(spot);
    return list;
}

}  // namespace vellix
