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

portmap::Mapper* port_mapper = nullptr;
bool portmap_switched_off = false;

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

RouterMapping shown(const portmap::State& st) {
    return {st.state, st.method, st.external_ip, st.external_port, st.error, st.expires};
}

// POST /relay-key: the directory's automatic key, stored in the settings; empty on failure.
std::string fallback_key(const json::object& settings, const std::string& why, const std::string& router_ip,
                         std::string& failure) {
    try {
        json::object body{{"id", text(settings, "directory", "id")}, {"ts", wall_now()}, {"why", why}};
        if (why == "cgnat") body["router_ip"] = router_ip;
        std::string sent = json::serialize(body);
        json::value answer = json::parse(post(text(settings, "directory", "url") + "/relay-key", sent,
                                              {{"X-Vellix-Signature", sign(text(settings, "directory", "secret"), sent)}}));
        const json::value* key = answer.is_object() ? answer.as_object().if_contains("relay_key") : nullptr;
        if (!key || !key->is_string()) throw std::runtime_error("the directory's answer has no relay key");
        json::object next = current();
        next.at("relay").as_object()["auto_key"] = *key;
        save_settings(validated(next));
        say("relay: Quandrel gave this station its automatic relay key");
        return text(current(), "relay", "auto_key");
    } catch (const std::exception& e) {
        failure = e.what();
        return "";
    }
}

}  // namespace

// Leaving the relay by asking the directory for a direct test is not in this version;
// the station leaves it when the check-ins report the direct way works.
bool leave_relay(bool) {
    std::lock_guard hold(reach.lock);
    reach.direct_in_checkins = true;
    reach.leave_note = "this version leaves the relay only when a check-in finds the direct way works";
    return false;
}

void reachability() {
    std::int64_t last = -1;
    for (;;) {
        json::object settings = current();
        bool wanted = settings.at("sharing").as_bool() && !text(settings, "directory", "id").empty() &&
                      !flag(settings, "relay", "enabled");
        bool map = flag(settings, "network", "upnp") && !portmap_switched_off;
        bool may_fall_back = flag(settings, "relay", "fallback");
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
                if (leave_relay(map)) continue;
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
            if (map && port_mapper) st = port_mapper->ensure(listening_port.load(), steady_seconds());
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
                std::string key = text(settings, "relay", "key");
                if (key.empty()) key = text(settings, "relay", "auto_key");
                if (key.empty()) key = fallback_key(settings, why, st.external_ip, failure);
                if (!key.empty()) {
                    if (port_mapper) port_mapper->remove();
                    {
                        std::lock_guard hold(reach.lock);
                        reach.fallback = true;
                        reach.fallback_since = wall_now();
                        reach.why = reason;
                        reach.failed = {st.state, st.error, st.external_ip, listening_port.load()};
                        reach.port = 0;
                        reach.router = RouterMapping{};
                    }
                    say("relay: " + reason + "; listeners now come through the Quandrel relay");
                    relay_settings_changed();
                    switched = true;
                } else {
                    std::lock_guard hold(reach.lock);
                    reach.why = "the station cannot be reached directly, and Quandrel gave it no relay key: " + failure;
                }
            }
            if (changed || switched) heartbeat_soon();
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
        reach.wake.wait_for(hold, std::chrono::duration<double>(limit), [&] {
            return reach.changes != generation || (reach.check_now && reach.fallback && wanted) ||
                   (!long_wait && reach.unreachable && !reach.fallback && may_fall_back);
        });
    }
}

}  // namespace vellix
