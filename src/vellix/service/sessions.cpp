/*
 * Admits listeners, carries their requests to the broker, and moves their traffic from the
 * WebSocket to a direct peer when one can be made. SessionTable decides under one lock who gets a
 * number and who gets a listener place, so counting and taking are a single step. A session joins
 * in opened(), takes its place with the first tune in handle(), and only then may signalling()
 * build a peer through PeerBudget. Messages arriving over the peer go back into the same handle(),
 * and outgoing ones try the peer before the transport. gone_now() undoes the joining once, and
 * StationTeller gathers bursts of changes into spaced announcements.
 */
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

// The rule runs with lock_ held, so that two newcomers cannot both be given the last seat. It must
// therefore not call back into this table, and anything slow should be fetched before. A refusal
// leaves the session without a number and outside the table.
SessionTable::Refusal SessionTable::admit(const std::shared_ptr<Session>& session,
                                          const std::function<Refusal(const Seats&)>& rule) {
    std::lock_guard hold(lock_);
    auto cool = cooldowns_.find(session->group);
    int same = 0;
    std::size_t places = 0;
    for (const auto& [n, s] : sessions_) {
        // The group count takes in every session, tuned or not, while places counts just those
        // that have tuned. The newcomer is in neither, as it is not in the table yet.
        if (s->group == session->group) ++same;
        if (s->tuned.load()) ++places;
    }
    Refusal refusal = rule({places, same, cool == cooldowns_.end() ? 0.0 : cool->second});
    if (!refusal.why.empty()) return refusal;
    while (sessions_.count(next_number_)) next_number_ = next_number_ % 60000 + 1;
    // Numbers run from 1 to 60000 and start over: after 59999 comes 60000, then 60000 % 60000 + 1
    // = 1. Numbers still in use are skipped by the loop above. 0 is never reached this way, which
    // matters because gone_now() and cool_down() read it as "not admitted".
    session->number = next_number_;
    next_number_ = session->number % 60000 + 1;
    sessions_[session->number] = session;
    return refusal;
}

// Counts and marks under the same lock, so two first tunes cannot share the last place. With
// places 8, a session gets in while 7 are held and is turned away at 8. One that already has its
// place gets true without being counted again.
bool SessionTable::take_place(Session& session, std::size_t places) {
    std::lock_guard hold(lock_);
    if (session.tuned.load()) return true;
    std::size_t held = 0;
    for (const auto& [n, s] : sessions_)
        if (s->tuned.load()) ++held;
    if (held >= places) return false;
    session.tuned = true;
    return true;
}

// Null for a number nobody holds. The shared pointer keeps the session alive after the lock is
// released, even if it leaves the table meanwhile.
std::shared_ptr<Session> SessionTable::find(int number) const {
    std::lock_guard hold(lock_);
    auto it = sessions_.find(number);
    return it == sessions_.end() ? nullptr : it->second;
}

// A copy, so callers can send to sessions or remove them without holding the lock. A session in
// the list may have left by the time it is used.
std::vector<std::shared_ptr<Session>> SessionTable::all() const {
    std::lock_guard hold(lock_);
    std::vector<std::shared_ptr<Session>> list;
    list.reserve(sessions_.size());
    for (const auto& [n, s] : sessions_) list.push_back(s);
    return list;
}

std::size_t SessionTable::size() const {
    std::lock_guard hold(lock_);
    return sessions_.size();
}

void SessionTable::remove(const Session& session) {
    std::lock_guard hold(lock_);
    auto it = sessions_.find(session.number);
    // Numbers are reused, so the entry must be this very session and not a later one with the same
    // number. Removing twice, or removing a session that was never admitted, does nothing.
    if (it != sessions_.end() && it->second.get() == &session) sessions_.erase(it);
}

// A later call replaces the earlier end, even with a sooner one. The time is on the same clock as
// the `now` given to prune() and compared in the rule of opened().
void SessionTable::cool(const std::string& group, double until) {
    std::lock_guard hold(lock_);
    cooldowns_[group] = until;
}

void SessionTable::prune(double now) {
    std::lock_guard hold(lock_);
    for (auto it = cooldowns_.begin(); it != cooldowns_.end();) it = it->second < now ? cooldowns_.erase(it) : std::next(it);
}

void SessionTable::reset() {
    std::map<int, std::shared_ptr<Session>> gone;  // let go outside the lock
    // Taken after `gone` is declared, so it is released before `gone` is destroyed. The other way
    // round, session destructors would run with the table locked.
    std::lock_guard hold(lock_);
    gone.swap(sessions_);
    cooldowns_.clear();
    next_number_ = 1;
}

// Not checked here: the caller has to keep to 1..60000, the range admit() counts in.
void SessionTable::number_from(std::int32_t next) {
    std::lock_guard hold(lock_);
    next_number_ = next;
}

// Throws when a limit is reached, and passes on what `make` throws. The lock is held across the
// making, so two sessions cannot both count on the same free descriptors; `make` must not come
// back to this budget.
std::shared_ptr<peer::Peer> PeerBudget::make(double now, int pool_left, std::size_t most,
                                             const std::function<std::shared_ptr<peer::Peer>()>& make) {
    std::lock_guard hold(lock_);
    while (!made_.empty() && now - made_.front() > settling) made_.pop_front();
    // Only weak pointers are kept, so the budget never keeps a peer alive. A closed peer still
    // counts until its last owner lets go.
    std::erase_if(alive_, [](const std::weak_ptr<peer::Peer>& p) { return p.expired(); });
    if (alive_.size() >= most) throw std::runtime_error("every listener place has one");
    // Each peer made within the last `settling` seconds is reserved its full share on top of what
    // is open now, as it may not have opened everything yet. With two recent ones, the new one
    // makes it 3 * peer_descriptors. The pool's free slots and the spare are added, so a full pool
    // still finds its descriptors.
    long need = descriptors_open() + static_cast<long>(made_.size() + 1) * peer_descriptors + pool_left + spare_descriptors;
    if (need > descriptor_limit()) throw std::runtime_error("too few descriptors are left");
    auto made = make();
    // Recorded only after a success: if `make` throws, the failed try takes up no room in the next
    // count.
    made_.push_back(now);
    alive_.push_back(made);
    return made;
}

// Marks an announcement as due and returns without waiting for it. The thread is started by the
// first call, and after stop() nothing starts it again.
void StationTeller::soon() {
    std::lock_guard hold(lock_);
    if (stopped_) return;
    due_ = true;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    wake_.notify_one();
}

void StationTeller::stop() {
    {
        std::lock_guard hold(lock_);
        // Set under the lock, which is then released before the join, because run() needs it to
        // get out of its waits. From here on soon() no longer assigns thread_, so it can be read
        // below without the lock.
        stopped_ = true;
    }
    // A stop coming from inside tell_() runs on the teller's own thread, which cannot join itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
        thread_.request_stop();
        thread_.join();
    }
}

void StationTeller::run(std::stop_token stop) {
    platform::name_this_thread("station-tell");
    std::unique_lock hold(lock_);
    for (;;) {
        if (!wake_.wait(hold, stop, [this] { return due_; })) return;
        // Cleared before telling, so a change reported while tell_() runs sets it again and gets
        // its own round. The lock is let go meanwhile, so soon() never waits for a slow
        // announcement.
        due_ = false;
        hold.unlock();
        tell_();
        hold.lock();
        // The predicate is always false, so a soon() during the gap does not shorten it: ten
        // changes within one gap give one announcement after it. The wait then reports false even
        // when a stop cut it short, hence the separate test of the token.
        if (wake_.wait_for(hold, stop, gap, [] { return false; }) || stop.stop_requested()) return;
    }
}

// The address parameter is moved into its member, and the group is worked out from the member.
// Members are initialised in the order of their declaration, so address must stay declared before
// group, and started before last_heard.
Session::Session(Service& service_, std::string address_, bool relayed_, std::shared_ptr<Slot> slot_, bool local_page_)
    : service(service_),
      address(std::move(address_)),
      group(address_group(address)),
      relayed(relayed_),
      slot(std::move(slot_)),
      started(service.clock.now()),
      last_heard(started),
      local_page(local_page_) {}

Session::~Session() = default;

// The time runs from the join or from the station coming on air, whichever is later, so nobody is
// blamed for time with nothing to tune. Joined at 100, on air since 150, 60 seconds allowed: true
// from 210. With on_air_since at 0 it is always false.
bool Session::untuned_for(double seconds, double now, double on_air_since) const {
    return !tuned.load() && on_air_since > 0 && now - std::max(started, on_air_since) >= seconds;
}

// The path of this moment: it falls back from "direct" when the peer closes, unlike went_direct,
// which stays set.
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
        // One receiver without a number makes the whole sum unknown, as a partial sum would turn
        // listeners away wrongly. Places of 4 and 6 give 10; 4 and a missing one give -1. Negative
        // counts are taken as 0.
        if (!p || !p->is_number()) return -1;
        places += std::max(0L, static_cast<long>(p->to_number<double>()));
    }
    return places;
}

}  // namespace

namespace {

// How many listener places the station has: as many as the settings allow, and no more than
// the receivers take (-1 places: the broker has not said).
std::size_t place_limit(double max, long places) {
    // A maximum of 20 with 8 places gives 8, and with -1 it gives 20. Zero also gives 20: opened()
    // turns others away at zero places by a rule of its own, so this serves the station's own
    // page, which that rule lets by.
    return static_cast<std::size_t>(places > 0 ? std::min(static_cast<long>(max), places) : static_cast<long>(max));
}

std::string all_taken_text(std::size_t limit) {
    return "All " + std::to_string(limit) + " listener places are taken. Try again in a little while.";
}

}  // namespace

// Everything the rule needs is read first, because admit() runs it under the table's lock. Only
// after admission does the session have the number that the log, the broker and the greeting
// depend on.
void Session::opened() {
    auto settings = service.settings.now();
    const double max = settings->listeners.max, per_address = settings->listeners.per_address;
    const long places = receiver_places(service.broker.station());
    const bool refused_address = settings->is_banned(address);
    const double now = service.clock.now();
    // The first rule that applies gives the reason the listener is told, so the order matters. The
    // station's own page is let past the sharing switch and the lack of receiver room, but not
    // past a ban, the place limit or the limit per address.
    auto rule = [&](const SessionTable::Seats& seats) -> SessionTable::Refusal {
        if (!settings->sharing && !local_page)
            return {"off", "This station is not sharing its receivers right now."};
        if (refused_address) return {"banned", "This station is not available to your address."};
        if (seats.cooled_until > now)
            return {"time",
                    "Your session time is used up. You can listen again in " + minutes((seats.cooled_until - now) / 60) + "."};
        if (places == 0 && !local_page)
            return {"full", "The station's receivers have no room for listeners right now. Try again in a little while."};
        // Only listeners that have tuned hold places; the rest take theirs when they tune.
        if (seats.taken >= place_limit(max, places)) return {"full", all_taken_text(place_limit(max, places))};
        // The newcomer is not part of the count: with per_address 2, two sessions are let in and
        // the third is refused.
        if (seats.same_group >= per_address)
            return {"address",
                    "This address is already listening " + std::to_string(static_cast<long>(per_address)) + " times."};
        return {"", ""};
    };
    const auto [why, text] = service.sessions.admit(shared_from_this(), rule);
    if (!why.empty()) {
        // Not admitted, so number is still 0 and a later gone_now() has nothing to take back from
        // the table or the broker.
        stop(why, text);
        return;
    }
    service.outside_log.say(group,
                            "listener " + std::to_string(number) + " joined from " + address +
                                (relayed ? " through the relay" : local_page ? " (the station's own page)" : ""),
                            now);
    service.broker.send({{"t", "join"}, {"l", number}});
    timing("service-hello", number);
    send(station_message(service, "hello", true), false, false);
    json::array spots = service.broker.spots();
    // At most 300 spots go in one message, to keep each of moderate size: 700 spots make messages
    // of 300, 300 and 100, and an empty list sends none.
    for (std::size_t at = 0; at < spots.size(); at += 300) {
        json::array part(spots.begin() + static_cast<std::ptrdiff_t>(at),
                         spots.begin() + static_cast<std::ptrdiff_t>(std::min(spots.size(), at + 300)));
        send(json::serialize(json::object{{"t", "spots"}, {"spots", std::move(part)}}), false, false);
    }
    service.teller.soon();
    service.checkins.soon();
    admitted();
}

// The pointer is copied under the lock and used outside it, so a close_peer() at the same time
// neither waits for the send nor frees the peer under it. False means there is no peer or it did
// not take the message.
bool Session::send_by_peer(const std::string& message, bool binary, bool droppable) {
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        p = peer;
    }
    return p && p->send(message, binary, droppable);
}

void Session::send(const std::string& message, bool binary, bool droppable) {
    if (!send_by_peer(message, binary, droppable)) transport(message, binary, droppable);
}

void Session::refuse(const std::string& why, const std::string& text) {
    send(json::serialize(json::object{{"t", "refused"}, {"why", why}, {"text", text}}), false, false);
}

// The peer is closed first, so send() finds none and the refusal goes over the transport, ahead of
// end().
void Session::stop(const std::string& why, const std::string& text) {
    close_peer();
    refuse(why, text);
    end();
}

void Session::close_peer() {
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        // Swapped out under the lock and closed outside it, so other threads are not held up by
        // the closing. A second call finds null and does nothing more.
        p.swap(peer);
    }
    // Cleared here as well, without waiting for the peer's closed callback.
    direct = false;
    if (p) p->close();
}

// True when a peer was offered at least connect_seconds ago, has never opened and is still held. A
// zero offer time means none was made, and after close_peer() the answer is false again, so the
// same peer is not reported twice.
bool Session::peer_late(double now) {
    double offered = peer_offered.load();
    if (offered == 0 || went_direct.load() || now - offered < peer::connect_seconds) return false;
    std::lock_guard hold(peer_lock);
    return peer != nullptr;
}

void Session::gone_now() {
    // The exchange lets exactly one caller through, however many ways the end is noticed. Without
    // it the leave message and the path counters would be doubled.
    if (gone.exchange(true)) return;
    if (number == 0) return;
    close_peer();
    (went_direct.load() ? service.paths_p2p : relayed ? service.paths_tunnel : service.paths_direct).fetch_add(1);
    // The path counter above goes by went_direct, since close_peer() has just cleared direct: a
    // session that was ever direct counts as such.
    service.sessions.remove(*this);
    service.outside_log.say(group, "listener " + std::to_string(number) + " left", service.clock.now());
    service.broker.send({{"t", "leave"}, {"l", number}});
    service.teller.soon();
    service.checkins.soon();
}

// Gives a sentence with a leading space, meant to be put after another one, or nothing where no
// cooldown applies. The pause is for the whole address group, not just this session. Part minutes
// are rounded up: 1.5 minutes is 90 s and reads "2 minutes".
std::string Session::cool_down() {
    const double cooldown = service.settings.now()->listeners.cooldown_minutes * 60;
    if (cooldown <= 0 || local_page || number == 0) return "";
    service.sessions.cool(group, service.clock.now() + cooldown);
    auto n = static_cast<long long>(std::ceil(cooldown / 60));
    return " You can listen again in " + std::to_string(n) + (n == 1 ? " minute" : " minutes") + ".";
}

// Answers the page from the saved requests when the broker link did not take one. Nothing is sent
// before the first tune, as there is no state to tell. The text is built under saved_lock and sent
// after its release.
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

// Saves the request as the latest of its kind and hands it to the broker. The copy is kept even
// when the link does not take it, and false then tells the caller so. Callers must not hold
// saved_lock, which is taken here.
bool Session::forward(json::object request, Saved saved) {
    request.erase("l");
    request["l"] = number;
    std::lock_guard hold(saved_lock);  // before the link's lock: saved and new requests keep their order
    (saved == Saved::tune ? tune : saved == Saved::view ? view : listen) = request;
    return service.broker.send(request);
}

bool Session::listeners_act(const std::string& kind, const json::object& m) {
    // The page's own connection set-up is not the listener, nor is a request the page says
    // it made by itself (its view moved off a receiver that went, say).
    if (kind == "rtc") return false;
    // The mark "by": "page" is the page's own word, and a message without it counts as the
    // listener's.
    if (const json::value* by = m.if_contains("by"); by && *by == "page") return false;
    if (kind != "view") return true;
    // A page whose display changed size asks the same span again in more or fewer values:
    // nobody moved it.
    const json::value* lo = m.if_contains("lo");
    const json::value* hi = m.if_contains("hi");
    // A view without a numeric span, such as one that switches the waterfall off, counts as an
    // act.
    if (!lo || !hi || !lo->is_number() || !hi->is_number()) return true;
    std::lock_guard hold(saved_lock);
    const json::value* was_lo = view.if_contains("lo");
    const json::value* was_hi = view.if_contains("hi");
    // The saved span went through the limits 0 and 2e9, so the new one must too before comparing.
    // A page asking for lo = -5 twice has 0 saved and gets 0 here, which is no move; compared raw,
    // it would seem to move each time. This works only while handle() asks before forward()
    // replaces the saved view.
    return !(was_lo && was_hi && was_lo->to_number<double>() == std::clamp(lo->to_number<double>(), 0.0, 2e9) &&
             was_hi->to_number<double>() == std::clamp(hi->to_number<double>(), 0.0, 2e9));
}

// Takes one message from the page, whether it came by the peer or by the other path. Messages that
// are too many, too long or malformed are dropped without an answer. handle_lock runs them one at
// a time, and it also covers the rate count and the held signals.
void Session::handle(const std::string& message) {
    std::lock_guard handling(handle_lock);
    double now = service.clock.now();
    // Messages are counted per whole second of the clock: 12.9 falls in second 12, and 13.0 starts
    // a new count at 1. Those over the limit are dropped before parsing and do not refresh
    // last_heard.
    auto second = static_cast<std::int64_t>(std::floor(now));
    if (second == rate_second) {
        if (++rate_count > messages_per_second) return;
    } else {
        rate_second = second;
        rate_count = 1;
    }
    // Connection set-up may be longer than other messages because an offer carries a whole session
    // description. The test is on the raw text, so what is too long is never parsed.
    if (message.size() > message_bytes &&
        (message.size() > signalling_bytes || message.find("\"rtc\"") == std::string::npos))
        return;
    json::error_code ec;
    json::value parsed = json::parse(message, ec);
    if (ec || !parsed.is_object()) return;
    json::object& m = parsed.as_object();
    const json::value* t = m.if_contains("t");
    if (!t || !t->is_string()) return;
    std::string kind(t->as_string());
    // Judged before the request is carried out, while `view` still holds the previous span.
    if (listeners_act(kind, m)) {
        last_heard.store(now);
        asked.store(0);
    }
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
                // Sent again for this client with all_modes off, which leaves FM-W out of the list
                // the hello had.
                send(station_message(service, "station", false), false, false);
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
            auto offered = modes_offered(service);
            // Checked before a place is taken, so a tune to a mode that is not offered costs
            // nobody a seat.
            if (std::find(offered.begin(), offered.end(), mode_name) == offered.end()) {
                refuse("mode", mode_name + " is not available on this station.");
                return;
            }
            bool on = false;
            {
                std::lock_guard hold(saved_lock);
                on = listening;
            }
            std::string reason = service.settings.now()->blocked_reason(request, relayed);
            // A listener who tunes onto a blocked frequency has the sound switched off first, and
            // the tune is then forwarded all the same, so the display can follow.
            if (on && !reason.empty()) {
                {
                    std::lock_guard hold(saved_lock);
                    listening = false;
                }
                forward({{"t", "listen"}, {"on", false}}, Saved::listen);
                refuse("blocked", reason);
            }
            const bool placed = !tuned.load();
            if (placed) {
                // The first tune takes a listener place, if one is left.
                const std::size_t limit = place_limit(service.settings.now()->listeners.max,
                                                      receiver_places(service.broker.station()));
                // The limit is worked out afresh, as settings and receivers may have changed since
                // the join. The join held no place, so others may have taken the last one
                // meanwhile, and then the session ends here.
                if (!service.sessions.take_place(*this, limit)) {
                    stop("full", all_taken_text(limit));
                    return;
                }
            }
            if (!forward(std::move(request), Saved::tune)) tell_state();
            // With its place the page's direct path may be made: what it offered meanwhile.
            if (placed) {
                // Replayed in the order they came, the offer before its candidates. tuned is set
                // by now, so signalling() acts on them and does not hold them again.
                std::vector<json::object> held;
                held.swap(held_signals);
                for (const auto& signal : held) signalling(signal);
            }
        } else if (kind == "listen") {
            timing("service-listen", number);
            const json::value* on_value = m.if_contains("on");
            // Anything but a plain true means off, and a codec other than the two named becomes
            // "pcm".
            bool on = on_value && on_value->is_bool() && on_value->as_bool();
            const json::value* c = m.if_contains("codec");
            std::string codec = c && (*c == "opus" || *c == "adpcm") ? std::string(c->as_string()) : "pcm";
            json::object saved_tune;
            {
                // Copied so that the lock is free again below: forward() takes it itself.
                std::lock_guard hold(saved_lock);
                saved_tune = tune;
            }
            std::string reason = service.settings.now()->blocked_reason(saved_tune, relayed);
            if (on && !reason.empty()) {
                refuse("blocked", reason);
                // The refused request still goes on as a switch-off, so the broker and the saved
                // state agree that there is no sound.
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
                // Every value is brought into range before it is saved: bins to a whole number
                // from 16 to 1024 (300.7 becomes 300), rate to 1..20. The span limits must stay
                // the same as those in listeners_act().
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

// Keeps the latest offer and the candidates that follow it, for a listener without a place. The
// offer is always first and counts in the size, so the test with <= leaves room for exactly
// held_candidates candidates. Candidates without an offer before them are dropped.
void Session::hold_signal(const json::object& m) {
    const json::value* type = m.if_contains("type");
    if (type && *type == "offer" && m.contains("sdp")) {
        held_signals.assign({m});  // a new offer starts the exchange again
    } else if (!held_signals.empty() && held_signals.size() <= held_candidates && m.contains("candidate")) {
        held_signals.push_back(m);
    }
}

void Session::signalling(const json::object& m) {
    // A peer is for a listener who holds a place: until its first tune takes one, a page's
    // offer costs no thread and no descriptor.
    if (!tuned.load()) {
        hold_signal(m);
        return;
    }
    const json::value* sdp = m.if_contains("sdp");
    const json::value* type = m.if_contains("type");
    const json::value* candidate = m.if_contains("candidate");
    const json::value* mid = m.if_contains("mid");
    std::shared_ptr<peer::Peer> p;
    {
        std::lock_guard hold(peer_lock);
        p = peer;
    }
    // An offer goes to the peer in place, or makes one if there is none. Any other description
    // without a peer is ignored.
    if (sdp && type && sdp->is_string() && type->is_string()) {
        bool offer = *type == "offer";
        if (p) {
            if (offer) {
                p->offer(std::string(sdp->as_string()));
                return;
            }
        } else {
            if (offer) make_peer(std::string(sdp->as_string()));
            return;
        }
    }
    if (p && candidate && candidate->is_string())
        p->add_candidate(std::string(candidate->as_string()), mid && mid->is_string() ? std::string(mid->as_string()) : "");
}

// Reached through signalling(), with handle_lock held and a place taken. Any failure leaves the
// listener on the WebSocket with a notice; it never ends the session.
void Session::make_peer(const std::string& offer) {
    {
        std::lock_guard hold(peer_lock);
        if (peer_made || !service.make_peer) return;  // one peer per session; none without a WebRTC layer
        // Set before trying, so a failed attempt is final too and repeated offers do not start new
        // ones.
        peer_made = true;
    }
    // The session owns the peer and the peer owns these callbacks. A strong pointer here would
    // close the circle and neither would ever be freed; with a weak one, a late callback finds
    // nothing and does nothing.
    std::weak_ptr<Session> weak = weak_from_this();
    peer::Callbacks callbacks;
    // Goes straight to the transport, not through send(): the answer and the candidates are needed
    // before the peer can carry anything.
    callbacks.signal = [weak](const json::object& o) {
        if (auto s = weak.lock()) s->transport(json::serialize(o), false, false);
    };
    // Same entry as for other messages, so both paths share one rate count.
    callbacks.message = [weak](const std::string& text) {
        if (auto s = weak.lock()) s->handle(text);
    };
    callbacks.opened = [weak] {
        if (auto s = weak.lock()) {
            s->went_direct = true;
            s->direct = true;
            s->service.outside_log.say(s->group, "listener " + std::to_string(s->number) + " connected directly",
                                       s->service.clock.now());
        }
    };
    callbacks.closed = [weak] {
        if (auto s = weak.lock()) {
            s->direct = false;
            s->service.outside_log.say(s->group, "listener " + std::to_string(s->number) + " is back on the WebSocket",
                                       s->service.clock.now());
        }
    };
    std::shared_ptr<peer::Peer> made;
    std::string failure;
    try {
        // Slots still free in the public pool will want descriptors later, so the budget sets them
        // aside. The floor of 0 covers a pool holding more than its capacity.
        int pool_left = std::max(0, service.slots.capacity() - service.slots.in_use());
        const std::size_t places =
            place_limit(service.settings.now()->listeners.max, receiver_places(service.broker.station()));
        // Peers made per second, whatever closes them again: a session that reconnects at once
        // and offers again makes no more of them than its group's budget.
        if (!service.budget.peer(group, service.clock.now())) throw std::runtime_error("too many made lately");
        made = service.peers.make(service.clock.now(), pool_left, places, [&] {
            return service.make_peer(service.settings.now()->network.ice, address, std::move(callbacks));
        });
    } catch (const std::exception& e) {
        failure = e.what();  // out of descriptors, memory or threads
    }
    // Also covers a maker that returned null without throwing; the reason in the log is then
    // empty.
    if (!made) {
        service.outside_log.say(group,
                                "listener " + std::to_string(number) +
                                    " stays on the WebSocket: no direct connection (" + failure + ")",
                                service.clock.now());
        refuse("direct", "The station cannot open a direct connection now; you go on listening over this one.");
        return;
    }
    {
        // Stored before the offer is handed over, so a session ending meanwhile can already find
        // the peer and close it.
        std::lock_guard hold(peer_lock);
        peer = made;
    }
    // Starts the time that peer_late() measures.
    peer_offered.store(service.clock.now());
    made->offer(offer);
}

void tell_all(Service& service, const std::string& message) {
    // Sent outside the table's lock: the broker's frames look sessions up under it.
    for (const auto& s : service.sessions.all()) s->send(message, false, false);
}

// Used both for the list the page is shown and for the check on each tune, so the two agree. FM
// and FM-W need a report with "fm" true; with no report they are left out, whatever the settings
// allow.
std::vector<std::string> modes_offered(Service& service) {
    json::object report = service.broker.station();
    const json::value* fm = report.if_contains("fm");
    bool fm_possible = fm && *fm == true;
    std::vector<std::string> modes;
    // Held for the loop: a save meanwhile must not free the list being read.
    auto settings = service.settings.now();
    for (const auto& name : settings->content.modes) {
        if (!fm_possible && (name == "FM" || name == "FM-W")) continue;
        modes.push_back(name);
    }
    return modes;
}

// Describes the station as the broker's last report and the settings of now have it. `kind`
// becomes the message's type; all_modes false leaves out FM-W.
std::string station_message(Service& service, const std::string& kind, bool all_modes) {
    json::object report = service.broker.station();
    json::array coverage, decoding;
    if (const json::value* r = report.if_contains("receivers"); r && r->is_array())
        for (const auto& e : r->as_array()) {
            const json::object* o = e.if_object();
            // A missing edge becomes null, so coverage keeps one entry for each receiver in the
            // report.
            json::value lo = o && o->if_contains("lo") ? o->at("lo") : json::value();
            json::value hi = o && o->if_contains("hi") ? o->at("hi") : json::value();
            coverage.push_back(json::array{lo, hi});
        }
    if (const json::value* d = report.if_contains("decoding"); d && d->is_array()) decoding = d->as_array();
    json::array modes;
    for (const auto& m : modes_offered(service))
        if (all_modes || m != "FM-W") modes.emplace_back(m);
    // Counts every admitted session, including those that have not tuned and hold no place.
    std::size_t listeners = service.sessions.size();
    auto settings = service.settings.now();
    json::value limit = settings->listeners.max, station = settings->station,
                session_minutes = settings->listeners.session_minutes;
    json::array ice;
    for (const auto& s : settings->network.ice) ice.emplace_back(s);
    // Has to be read here: coverage is moved into the message below and is empty afterwards.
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
