// The service's messages to the broker: the receiver list, questions answered on threads
// of their own, the legacy settings' move, and the listener messages.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "vellix/broker/broker.hpp"
#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"
#include "vellix/common/version.hpp"

namespace vellix::broker {

namespace {

// The cap on the receiver list; it also bounds the socket numbers and ports engine_command derives
// from a receiver's position, 0 to 7.
constexpr std::size_t max_receivers = 8;
constexpr std::size_t max_listeners = 300;

// Copies just the known keys of each entry, so nothing else the service sends reaches an engine's
// command line. An entry whose check throws is logged and skipped, and the entries after it move
// up one position; a missing list gives an empty one, which makes apply_receivers stop the running
// engines.
json::array accepted_receivers(const json::value* list) {
    json::array kept;
    if (!list || !list->is_array()) return kept;
    for (const json::value& element : list->as_array()) {
        if (!element.is_object() || kept.size() >= max_receivers) break;
        const json::object& given = element.as_object();
        try {
            check_receiver(given);
            json::object entry;
            for (const char* key : {"backend", "serial", "lo", "hi"}) entry[key] = given.at(key);
            // A model that is not text, or is longer than 60 characters, is left out while the
            // receiver itself is kept.
            if (auto* model = given.if_contains("model"); model && model->is_string() && model->as_string().size() <= 60)
                entry["model"] = *model;
            if (auto* radio = given.if_contains("radio"))
                entry["radio"] = check_radio(*radio, std::string(given.at("backend").as_string()));
            kept.push_back(std::move(entry));
        } catch (const std::exception& fault) {
            say(std::string("configuration: ") + fault.what());
        }
    }
    return kept;
}

// A question without a numeric q is still answered, under 0.
double query_number(const json::object& message) {
    auto* q = message.if_contains("q");
    if (!q || !q->is_number()) return 0;
    return as_number(*q);
}

// The new tune is complete before the lock is taken, so a message that throws part-way leaves the
// listener's earlier tune as it was.
void on_tune(Listener& listener, const json::object& message) {
    if (!is_mode(message.if_contains("mode"))) return;
    json::object tune;
    tune["f"] = clamped(message, "f", 1000, 2e9);
    tune["mode"] = message.at("mode");
    tune["bw"] = clamped(message, "bw", 200, 250000);
    // The fallback is 0.0 rather than 0 because Listener::apply reads the value with as_double,
    // which throws on an integer.
    tune["low"] = message.contains("low") ? clamped(message, "low", 0, 12000) : 0.0;
    {
        std::lock_guard lock(listener.state_lock);
        listener.tune = std::move(tune);
    }
    // Posted after state_lock is released, since the posted apply takes that lock itself. Several
    // changes that arrive before the apply runs are served by one run, which reads the latest
    // state.
    listener.post_apply();
}

void on_listen(Listener& listener, const json::object& message) {
    auto* on = message.if_contains("on");
    bool listening = on && on->is_bool() && on->as_bool();
    // Any codec other than opus or adpcm, or none at all, means pcm.
    std::string codec = "pcm";
    if (auto* c = message.if_contains("codec"); c && c->is_string() && (c->as_string() == "opus" || c->as_string() == "adpcm"))
        codec = std::string(c->as_string());
    {
        std::lock_guard lock(listener.state_lock);
        listener.listening = listening;
        listener.codec = codec;
    }
    listener.post_apply();
}

void on_view(Listener& listener, const json::object& message) {
    if (auto* off = message.if_contains("off"); off && off->is_bool() && off->as_bool()) {
        std::lock_guard lock(listener.state_lock);
        // An empty object stands for no view; the tune and the audio are not touched.
        listener.view = json::object();
        return;
    }
    json::object view;
    view["lo"] = clamped(message, "lo", 0, 2e9);
    view["hi"] = clamped(message, "hi", 0, 2e9);
    // Whole bins only, though still held as a double: 100.7 becomes 100.
    view["bins"] = std::floor(clamped(message, "bins", 16, 1024));
    view["rate"] = clamped(message, "rate", 1, 20);
    {
        std::lock_guard lock(listener.state_lock);
        listener.view = std::move(view);
    }
    // The exchange lets just the first view of a listener start its rows; later views only replace
    // the state.
    if (!listener.rows_started.exchange(true)) listener.start_rows();
}

}  // namespace

// Returns true once a thread has the work, and false when the limit is reached or no thread could
// be made. The lock is held until slot.thread is assigned, so no other call can remove an entry
// that is still being filled in.
bool Questions::ask(std::function<void()> work) {
    std::lock_guard hold(lock_);
    running_.remove_if([](const Running& r) { return r.done.load(); });  // each joined as it goes
    if (running_.size() >= limit) return false;
    // The thread keeps a reference to its slot, which holds because a std::list never moves its
    // elements when others come or go.
    Running& slot = running_.emplace_back();
    try {
        slot.thread = std::jthread([&slot, work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& fault) {
                say(std::string("question: ") + fault.what());
            }
            // Set after the catch, so work that threw frees its slot as well. It is the thread's
            // last step, which keeps the join in the next ask short.
            slot.done = true;
        });
    } catch (const std::system_error&) {
        running_.pop_back();  // no thread left: the question goes unanswered, its slot free again
        return false;
    }
    return true;
}

void Questions::finish() {
    // The entries are swapped out and joined without the lock. The swap moves no element, so the
    // references held by running threads stay valid.
    std::list<Running> all;
    {
        std::lock_guard hold(lock_);
        all.swap(running_);
    }
    for (Running& r : all)
        if (r.thread.joinable()) r.thread.join();
}

// Hands out a shared pointer, so the listener outlives a leave that happens while the caller still
// uses it. Null for an unknown number.
ListenerPtr Broker::find_listener(int l) {
    std::lock_guard lock(listeners_lock);
    auto it = listeners.find(l);
    return it == listeners.end() ? nullptr : it->second;
}

void Broker::join(int l) {
    std::lock_guard lock(listeners_lock);
    // A number already in use keeps its listener, and one beyond the limit is ignored; neither
    // gets an answer.
    if (listeners.size() >= max_listeners || listeners.count(l)) return;
    auto listener = std::make_shared<Listener>(*this, l);
    listeners[l] = listener;
}

// Called from the link's reading thread, so the questions, which may take long, go to threads of
// their own. Kinds that concern the whole broker come first; the rest need a listener number in l.
void Broker::handle(const json::object& message) {
    auto* kind_value = message.if_contains("t");
    if (!kind_value || !kind_value->is_string()) return;
    const std::string kind(kind_value->as_string());
    if (kind == "config") {
        json::array list = accepted_receivers(message.if_contains("receivers"));
        auto* a = message.if_contains("attach");
        bool attach_now = a && a->is_bool() && a->as_bool();
        {
            std::lock_guard lock(config_lock);
            configured = std::move(list);
            attach = attach_now;
        }
        // Must come after the block above, because apply_receivers locks config_lock itself.
        apply_receivers();
        ++configs;
        rediscover = true;
        return;
    }
    if (kind == "devices" || kind == "radio" || kind == "radio-set") {
        const double q = query_number(message);
        std::function<void()> work;
        if (kind == "devices") work = [this, q] { list_devices(q); };
        else if (kind == "radio") work = [this, q] { radio_report(q); };
        else work = [this, q, message] { set_radio(q, message); };
        if (!questions_.ask(std::move(work)))
            say("question " + kind + " not answered: " + std::to_string(Questions::limit) + " are being answered");
        return;
    }
    if (kind == "imported") {
        std::error_code error;
        // The error_code form keeps a failed rename from throwing. The file then stays in place,
        // and introduce offers it again on the next link.
        std::filesystem::rename(legacy_settings_file(), legacy_settings_file() + ".migrated", error);
        say("settings moved to the Vellix service");
        return;
    }
    auto* number = message.if_contains("l");
    if (!number || !number->is_number()) return;
    double value = as_number(*number);
    // Numbers fit the 16 bits a data frame has for them. Written as a negation so that NaN is
    // turned away too; 65535 passes and 65536 does not.
    if (!(value >= 1 && value < 65536)) return;
    const int l = static_cast<int>(value);
    if (kind == "join" || kind == "tune" || kind == "listen") timing(kind == "join" ? "broker-join" : kind == "tune" ? "broker-tune" : "broker-listen", l);
    if (kind == "join") return join(l);
    if (kind == "leave") return leave(l);
    if (kind != "tune" && kind != "listen" && kind != "view") return;
    ListenerPtr listener = find_listener(l);
    if (!listener) return;
    // A malformed message is dropped here, so that it does not end the link's reading loop.
    try {
        if (kind == "tune") on_tune(*listener, message);
        else if (kind == "listen") on_listen(*listener, message);
        else on_view(*listener, message);
    } catch (const std::exception&) {
    }
}

// The order matters: out of the map first, so that later messages no longer find the listener,
// then gone, so that an apply still queued returns early, then the two tasks that remove its
// channel and end its queue.
void Broker::leave(int l) {
    ListenerPtr listener;
    {
        std::lock_guard lock(listeners_lock);
        auto it = listeners.find(l);
        if (it == listeners.end()) return;
        listener = it->second;
        listeners.erase(it);
    }
    listener->gone = true;
    // The task holds the listener by shared pointer, as the map no longer keeps it alive.
    listener->post([listener] {
        std::lock_guard lock(listener->apply_lock);
        listener->drop_channel();
    });
    // An empty task marks the end: the pool sets ended, clears the queue, and later posts are
    // ignored. Posted before the removal, it would discard it.
    listener->post(nullptr);
}

void Broker::leave_all() {
    // The numbers are copied first, because leave takes listeners_lock and changes the map.
    std::vector<int> numbers;
    {
        std::lock_guard lock(listeners_lock);
        for (const auto& [l, listener] : listeners) numbers.push_back(l);
    }
    for (int l : numbers) leave(l);
}

json::object Broker::station_report() {
    const bool ready = receivers_settled();
    if (!ready) unsettled_reported = true;
    auto list = all_receivers();
    json::array receivers_out, decoding, started;
    // FM is reported for the station only if there is a receiver and every one of them has it; an
    // empty list gives false.
    bool fm = !list.empty();
    for (const auto& r : list) {
        fm = fm && r->fm.load();
        // A receiver counts as attached when its socket path does not begin with the broker's own
        // control folder. Places leaves out channels held by others but not the broker's own, and
        // stops at zero: a limit of 24 with 25 others gives 0.
        receivers_out.push_back(json::object{{"lo", r->lo.load()},
                                             {"hi", r->hi.load()},
                                             {"fm", r->fm.load()},
                                             {"device", r->device},
                                             {"attached", r->socket.rfind(paths.control, 0) != 0},
                                             {"places", std::max(0, r->channel_limit - r->others)}});
        auto decoders = r->decoders.load();
        for (double f : *decoders) decoding.push_back(f);
    }
    {
        // Taken here, so callers must not hold spawned_lock themselves.
        std::lock_guard lock(spawned_lock);
        for (const Spawned& s : spawned) {
            const json::value* serial = s.config.if_contains("serial");
            // A receiver configured without a serial is reported with null.
            started.push_back(json::object{{"serial", serial ? *serial : json::value()},
                                           {"running", s.process != nullptr},
                                           {"log", s.log}});
        }
    }
    return json::object{{"t", "station"}, {"receivers", receivers_out}, {"decoding", decoding}, {"fm", fm},
                        {"started", started}, {"version", version},         {"ready", ready}};
}

void Broker::notify_station() { send_text(station_report()); }

}  // namespace vellix::broker
