/*
 * Every five seconds, until told to stop, goes over the listeners' sessions and warns, questions
 * or ends those past a limit, then sees to freed memory and the outside log. A round judges all
 * its sessions by one reading of the settings and the clock. What must outlast a round, such as a
 * notice given or a question asked, is kept in the session itself.
 */
#include "vellix/service/watcher.hpp"

#include <boost/json.hpp>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/thread.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

std::string whole(double minutes) { return std::to_string(static_cast<long long>(minutes)); }

}  // namespace

void watch_round(Service& service) {
    auto settings = service.settings.now();
    double idle = settings->listeners.idle_minutes * 60;
    double session = settings->listeners.session_minutes * 60;
    double now = service.clock.now();
    const double on_air_since = service.broker.on_air_since();
    // These are shared pointers, so a session that pruning drops stays alive until the loop is
    // done.
    std::vector<std::shared_ptr<Session>> list = service.sessions.all();
    service.sessions.prune(now);
    for (const auto& s : list) {
        // Stands apart from the chain below, which takes at most one branch a session: the order
        // of its tests decides.
        if (s->peer_late(now)) s->close_peer();
        if (settings->is_banned(s->address)) {
            s->stop("banned", "This station is not available to your address.");
        } else if (s->untuned_for(tune_seconds, now, on_air_since)) {
            s->stop("idle", untuned_text);
        } else if (session > 0 && !s->local_page && now - s->started > session) {
            s->stop("time", "Your " + whole(session / 60) + "-minute session has ended." + s->cool_down());
        } else if (session > 60 && !s->local_page && !s->warned && now - s->started > session - 60) {
            // With 30 minutes, the notice is due after 1740 s and the end after 1800 s; the flag
            // keeps later rounds from repeating the notice.
            s->warned = true;
            s->send(json::serialize(json::object{
                        {"t", "notice"}, {"text", "One minute left of your " + whole(session / 60) + "-minute session."}}),
                    false, false);
        } else if (s->asked.load() == 0 && now - s->last_heard.load() > idle) {
            // The time of asking also marks the question as open; 0 means none is. Asked at 1000,
            // a silent listener is left in at 1060 and stopped at 1065.
            s->asked.store(now);
            s->send(json::serialize(json::object{{"t", "ask"}, {"seconds", 60}}), false, false);
        } else if (s->asked.load() > 0 && now - s->asked.load() > 60) {
            // Nobody there: the place is not taken again at once.
            s->cool_down();
            s->stop("idle", "Stopped: nobody answered “Still listening?”. Reload the page to listen again.");
        }
    }
}

void give_back_memory(Service& service) {
    // The allocator keeps the pages a crowd's connections and peers freed, scattered among
    // what lives on, until it is told to look: once the crowd has gone, it is.
    if (service.slots.emptied()) ::malloc_trim(0);
}

void watch_listeners(Service& service, std::stop_token stop) {
    platform::name_this_thread("listener-watch");
    std::mutex own;
    std::condition_variable_any tick;
    for (;;) {
        {
            std::unique_lock hold(own);
            // The predicate is never true, so only the timeout or a stop request ends the wait,
            // and the second test tells which.
            if (tick.wait_for(hold, stop, std::chrono::seconds(5), [] { return false; }) || stop.stop_requested()) return;
        }
        try {
            watch_round(service);
            give_back_memory(service);
            service.outside_log.say_due(service.clock.now());
        } catch (const std::exception&) {
            // A round that fails is tried again five seconds later.
        }
    }
}

}  // namespace vellix
