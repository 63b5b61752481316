// How listeners reach the station: directly on a port the router forwards, or through
// the relay when the directory cannot come in.
#include <chrono>
#include <cmath>
#include <ctime>

#include "vellix/common/text.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RouterMapping shown(const portmap::State& st) {
    return {st.state, st.method, st.external_ip, st.external_port, st.error, st.expires};
}

// POST /relay-key: the directory's automatic key, stored in the settings; empty on failure.
std::string fallback_key(Service& service, const Settings* settings, const std::string& why,
                         const std::string& router_ip, std::string& failure) {
    try {
        json::object body{{"id", settings->directory.id}, {"ts", wall_now()}, {"why", why}};
        if (why == "cgnat") body["router_ip"] = router_ip;
        std::string sent = json::serialize(body);
        json::value answer = post_json(service.extra_trust, settings->directory.url + "/relay-key", sent,
                                       {{"X-Vellix-Signature", sign(settings->directory.secret, sent)}});
        const json::value* key = answer.is_object() ? answer.as_object().if_contains("relay_key") : nullptr;
        if (!key || !key->is_string()) throw std::runtime_error("the directory's answer has no relay key");
        ServiceSettings saved = service.settings.change([&](ServiceSettings next) {
            next.at("relay").as_object()["auto_key"] = *key;
            return next;
        });
        say("relay: Quandrel gave this station its automatic relay key");
        return text(saved, "relay", "auto_key");
    } catch (const std::exception& e) {
        failure = e.what();
        return "";
    }
}

}  // namespace

// While on the relay: asks the directory to reach the station directly and, when it can
// and lists the station there, leaves the relay.
bool leave_relay(Service& service, bool map) {
    ReachState& reach = service.reach;
    portmap::Mapper* port_mapper = service.port_mapper;
    auto settings = service.settings.now();
    std::string url = settings->directory.url, id = settings->directory.id,
                secret = settings->directory.secret;
    std::int64_t port = service.listening_port.load();
    portmap::State st;
    if (map && port_mapper) {
        port_mapper->remove();
        st = port_mapper->ensure(static_cast<int>(port), steady_seconds());
    }
    std::int64_t external = 0;
    if (st.state == "mapped") {
        external = st.external_port;
        if (external > 0) port = external;
    }
    auto ask = [&](const char* step) {
        std::string body = json::serialize(json::object{{"id", id}, {"ts", wall_now()}, {"step", step}, {"port", port}});
        std::string got = post(service.extra_trust, url + "/relay-leave", body, {{"X-Vellix-Signature", sign(secret, body)}});
        boost::system::error_code unreadable;
        json::value answer = json::parse(got, unreadable);
        if (unreadable || !answer.is_object()) throw std::runtime_error("Quandrel's answer was not understood");
        return answer.as_object();
    };
    auto stay = [&](const std::string& note) {
        if (map && port_mapper) port_mapper->remove();
        {
            std::lock_guard hold(reach.lock);
            reach.leave_note = note;
        }
        say("relay: staying on the relay: " + note);
        return false;
    };
    bool reachable = false;
    std::unique_lock<std::mutex> checkin(service.checkins.whole, std::defer_lock);
    try {
        json::object answer = ask("check");
        const json::value* r = answer.if_contains("reachable");
        reachable = r && r->is_bool() && r->as_bool();
        if (!reachable) {
            std::string suffix;
            if (map) {
                suffix = st.state == "mapped" ? " (the router opened it)"
                                              : " (the router did not open it: " + (st.error.empty() ? st.state : st.error) + ")";
            }
            return stay("Quandrel could not reach port " + std::to_string(port) + " directly" + suffix);
        }
        checkin.lock();
        answer = ask("leave");
        const json::value* leave = answer.if_contains("leave");
        if (!leave || !leave->is_bool() || !leave->as_bool()) {
            checkin.unlock();
            const json::value* e = answer.if_contains("error");
            return stay(e && e->is_string() ? std::string(e->as_string()) : "Quandrel did not switch the list");
        }
        {
            std::lock_guard hold(reach.lock);
            reach.fallback = false;
            reach.why.clear();
            reach.failed = {};
            reach.port = external;
            reach.router = map ? shown(st) : RouterMapping{};
            reach.probe = false;
            reach.asked = 0;
            reach.misses = 0;
            reach.reachable = true;
            reach.unreachable = false;
            reach.left_relay_at = wall_now();
            reach.leave_note.clear();
        }
        checkin.unlock();
    } catch (const Refused& refused) {
        if (checkin.owns_lock()) checkin.unlock();
        if (refused.status == 404) {
            {
                std::lock_guard hold(reach.lock);
                reach.direct_in_checkins = true;
            }
            return stay("Quandrel has no relay handshake yet; the station asks in its check-ins instead");
        }
        if (reachable) service.checkins.soon();
        return stay(refused.what());
    } catch (const std::exception& failure) {
        if (checkin.owns_lock()) checkin.unlock();
        if (reachable) service.checkins.soon();
        return stay(std::string("Quandrel did not answer: ") + failure.what());
    }
    say("relay: Quandrel reached the station directly on port " + std::to_string(port) +
        " and lists it there now; leaving the relay");
    relay_settings_changed(service);
    try {
        ask("left");
    } catch (const std::exception& e) {
        say(std::string("relay: Quandrel did not acknowledge leaving the relay: ") + e.what());
    }
    service.checkins.soon();
    return true;
}

void reachability(Service& service, std::stop_token stop) {
    ReachState& reach = service.reach;
    portmap::Mapper* port_mapper = service.port_mapper;
    const bool portmap_switched_off = service.portmap_switched_off;
    std::int64_t last = -1;
    while (!stop.stop_requested()) {
        auto settings = service.settings.now();
        bool wanted = settings->sharing && !settings->directory.id.empty() &&
                      !settings->relay.enabled;
        bool map = settings->network.upnp && !portmap_switched_off;
        bool may_fall_back = settings->relay.fallback;
        std::uint32_t generation = 0;
        bool on_relay = false;
        {
            std::lock_guard hold(reach.lock);
            generation = reach.changes;
            if (static_cast<std::int64_t>(generation) != last) {
                reach.fallback = false;
                reach.why.clear();
                reach.failed = {};
                reach.port = -1;
                reach.direct_in_checkins = false;
                reach.leave_note.clear();
            }
            on_relay = reach.fallback;
        }
        last = generation;
        if (on_relay && wanted) {
            std::unique_lock hold(reach.lock);
            bool due = !reach.direct_in_checkins &&
                       (reach.check_now || wall_now() - std::max(reach.fallback_since, reach.leave_at) >= direct_every());
            if (due) {
                reach.check_now = false;
                reach.leave_at = wall_now();
                hold.unlock();
                if (leave_relay(service, map)) continue;
            }
        }
        bool due = !on_relay && wanted;
        if (!(due && map)) {
            if (port_mapper) port_mapper->remove();
            std::lock_guard hold(reach.lock);
            reach.router = RouterMapping{};
            if (portmap_switched_off) reach.router.error = "switched off for this run (--portmap off)";
            if (!wanted) {
                reach.port = -1;
                reach.reachable = reach.unreachable = false;
            }
        }
        portmap::State st;
        bool switched = false;
        if (due) {
            if (map && port_mapper) st = port_mapper->ensure(service.listening_port.load(), steady_seconds());
            bool changed = false;
            std::string reason, why;
            {
                std::lock_guard hold(reach.lock);
                if (map) reach.router = shown(st);
                std::int64_t port = st.state == "mapped" ? st.external_port : 0;
                if (port != reach.port) {
                    reach.misses = 0;
                    reach.asked = 0;
                    reach.reachable = reach.unreachable = false;
                    reach.probe = true;
                    reach.port = port;
                    changed = true;
                }
                if (may_fall_back) {
                    if (st.state == "cgnat" && wall_now() - reach.left_relay_at > 3600) {
                        reason = "your internet connection has no public address of its own (carrier-grade NAT" +
                                 (st.external_ip.empty() ? std::string() : ", " + st.external_ip) + ")";
                        why = "cgnat";
                    } else if (reach.unreachable) {
                        reason = "Quandrel could not reach the station directly";
                        why = "unreachable";
                    }
                }
            }
            if (!reason.empty()) {
                std::string failure;
                std::string key = settings->relay.key;
                if (key.empty()) key = settings->relay.auto_key;
                if (key.empty()) key = fallback_key(service, settings.get(), why, st.external_ip, failure);
                if (!key.empty()) {
                    if (port_mapper) port_mapper->remove();
                    {
                        std::lock_guard hold(reach.lock);
                        reach.fallback = true;
                        reach.fallback_since = wall_now();
                        reach.why = reason;
                        reach.failed = {st.state, st.error, st.external_ip, service.listening_port.load()};
                        reach.port = 0;
                        reach.router = RouterMapping{};
                    }
                    say("relay: " + reason + "; listeners now come through the Quandrel relay");
                    relay_settings_changed(service);
                    switched = true;
                } else {
                    std::lock_guard hold(reach.lock);
                    reach.why = "the station cannot be reached directly, and Quandrel gave it no relay key: " + failure;
                }
            }
            if (changed || switched) service.checkins.soon();
        }
        std::unique_lock hold(reach.lock);
        bool pending = !reach.fallback && !reach.why.empty();
        double limit = 3600;
        bool long_wait = false;
        if (reach.fallback && !reach.direct_in_checkins && wanted) {
            limit = std::trunc(direct_every()) + 1;
        } else if (!on_relay && wanted && !switched) {
            long_wait = pending;
            limit = pending ? 120 : st.state == "mapped" ? 60 : 30;
        }
        if (reach.changes != generation) continue;
        reach.wake.wait_for(hold, stop, std::chrono::duration<double>(limit), [&] {
            return reach.changes != generation || (reach.check_now && reach.fallback && wanted) ||
                   (!long_wait && reach.unreachable && !reach.fallback && may_fall_back);
        });
    }
}

}  // namespace vellix
