/*
 * Keeps one current broker connection on a local socket and carries frames between it and the
 * listeners' sessions. serve accepts a socket, retires the previous link and starts a writer and a
 * reader thread for the new one. Outgoing messages pass through send into the link's queue and
 * leave in write_loop; incoming frames go from read_loop through take to sessions, station state,
 * spots or a caller blocked in ask. lock_ guards the current link, its queue and the station
 * report, while queries, spots and the thread list have locks of their own. A link is ended by
 * marking it dead, waking its writer and shutting the socket down, after which its threads can be
 * joined.
 */
#include "vellix/service/broker_link.hpp"

#include <sys/socket.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <list>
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

// One broker connection. Frames wait in a bounded queue that the link's own writer
// sends, so no caller (least of all the network loop) waits for the broker.
struct BrokerLink::Link {
    Link() = default;
    // Not copyable, because the destructor closes fd and a second copy would close the same number
    // again.
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    // The last of the reader and the writer to let go closes the socket, so neither
    // can find it closed (or reused) under its feet.
    ~Link() {
        if (fd >= 0) platform::os::close_socket(fd);
    }
    int fd = -1;
    // Set before the link's threads start and not changed after, so the reader uses it without a
    // lock.
    bool from_owner = false;
    std::deque<std::string> out;
    // Bytes waiting in out while the link lives: send adds a frame's size, write_loop subtracts
    // what it takes. Guarded by lock_, like out, dead and restored.
    std::size_t queued = 0;
    // Goes from false to true and never back; a new connection gets a new Link.
    bool dead = false;
    std::condition_variable ready;
    // The listeners' saved requests have gone to this broker. They wait for its report of
    // the receivers it found, so that none is refused for a receiver not found yet.
    bool restored = false;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    // The link's writer and reader count themselves out here as they end.
    std::atomic<int> ended{0};
};

// A link's two threads; joined once both have ended (or at the socket's end).
struct BrokerLink::LinkThreads {
    std::shared_ptr<Link> link;
    // Destroying a jthread joins it, and these bodies take no stop token. So the link must be dead
    // and its socket shut down before an entry is dropped, or the join waits on a blocked thread.
    std::jthread writer, reader;
};

namespace {

// A broker that has not reported its receivers by then gets the listeners anyway.
constexpr auto restore_wait = std::chrono::seconds(15);

// Counts a link's thread out however its body ends.
struct Ending {
    BrokerLink::Link& link;
    ~Ending() { ++link.ended; }
};

// Reduces a station report to [lo, hi, device] for each receiver, so that take can tell whether
// the receivers themselves changed. A report that differs in other fields gives an equal list; a
// missing key becomes null, and no receivers at all gives an empty list.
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

// Accepts exactly [f, word, word, snr, t] and returns it in fixed types: f stays a double and t
// becomes an int64, which the later as_double and as_int64 calls depend on. [14074000.6, "A1B",
// "C2", -7.8, t] becomes [14074001.0, "A1B", "C2", -7, t], as the cast cuts toward zero. The
// ranges are written as negated conditions, so a value that compares false with everything is
// refused too.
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

// The first number is cut to whole millions: 14074000 and 14095000 both give 14 and share a key
// when the words match, while 7074000 gives 7. plain_word admits no space, so the separators
// cannot be confused with the words.
std::string spot_key(const json::array& spot) {
    return std::string(spot[1].as_string()) + " " + std::string(spot[2].as_string()) + " " +
           std::to_string(static_cast<long long>(spot[0].as_double() / 1000000));
}

// The kernel reports the uid of the process at the other end, so the peer cannot claim another by
// what it sends. An unknown owner or a failed lookup counts as not the owner.
bool owner_peer(int fd) {
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
    std::string owner = platform::os::owner_account();
    return !owner.empty() && owner == std::to_string(cred.uid);
}

}  // namespace

void BrokerLink::write_loop(std::shared_ptr<Link> l) {
    platform::name_this_thread("broker-write");
    Ending ending{*l};
    for (;;) {
        std::string frame;
        {
            std::unique_lock hold(lock_);
            auto has_work = [&] { return l->dead || !l->out.empty(); };
            if (!l->restored) {
                // A false return means the time ran out with nothing queued. The lock is then
                // released, since restore and the send calls inside it take lock_ themselves;
                // restore sets restored on every path, so this branch is not entered again.
                if (!l->ready.wait_until(hold, l->since + restore_wait, has_work)) {
                    hold.unlock();
                    restore(l);
                    continue;
                }
            } else {
                l->ready.wait(hold, has_work);
            }
            if (l->dead) return;
            // The first frame is taken whatever its size; the batch limit applies only to what is
            // joined to it. The bytes leave queued before they are written, so the limit in send
            // counts waiting frames and not the one being sent.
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
        // Written without lock_, so a slow broker holds up this thread and not the callers of
        // send.
        if (!write_frame(l->fd, frame)) {
            std::lock_guard hold(lock_);
            l->dead = true;
            l->out.clear();
            return;
        }
    }
}

// A list over the limit is dropped whole, but a bad entry in an accepted list is skipped alone.
// What is new is collected under spots_lock_ and told to the listeners after it is released.
void BrokerLink::take_spots(const json::object& m) {
    const json::value* list = m.if_contains("spots");
    if (!list || !list->is_array() || list->as_array().size() > spots_per_report) return;
    double now = static_cast<double>(std::time(nullptr));
    json::array fresh;
    {
        std::lock_guard hold(spots_lock_);
        for (const auto& e : list->as_array()) {
            auto spot = checked_spot(e, now);
            if (!spot) continue;
            std::string key = spot_key(*spot);
            auto old = spots_.find(key);
            // An equal time counts as old, so a broker repeating its report causes no second
            // message.
            if (old != spots_.end() && old->second[4].as_int64() >= (*spot)[4].as_int64()) continue;
            spots_[key] = *spot;
            fresh.push_back(*spot);
        }
        for (auto it = spots_.begin(); it != spots_.end();)
            it = static_cast<double>(it->second[4].as_int64()) < now - spot_seconds ? spots_.erase(it) : std::next(it);
        while (spots_.size() > spots_kept_most) {
            auto oldest = spots_.begin();
            for (auto it = spots_.begin(); it != spots_.end(); ++it)
                if (it->second[4].as_int64() < oldest->second[4].as_int64()) oldest = it;
            spots_.erase(oldest);
        }
    }
    if (!fresh.empty()) tell_all(service_, json::serialize(json::object{{"t", "spots"}, {"spots", std::move(fresh)}}));
}

// Runs on the link's reader thread, where an escaping exception would end the process; hence the
// catch around the whole change.
void BrokerLink::take_import(const json::object& m) {
    const json::value* offered = m.if_contains("settings");
    if (!offered || !offered->is_object()) return;
    try {
        bool taken = false;
        service_.settings.change([&](ServiceSettings now) {
            // Settings with a directory id or any receiver are returned unchanged, so an import
            // fills only a station not set up yet. The test sits inside the callback to judge the
            // very value it would replace.
            if (!text(now, "directory", "id").empty() || !now.at("receivers").as_array().empty()) return now;
            taken = true;
            return offered->as_object();
        });
        if (!taken) return;
        send_config();
        service_.checkins.soon();
        send({{"t", "imported"}});
        say("settings imported from the station owner's old configuration");
    } catch (const std::exception& e) {
        say(std::string("import refused: ") + e.what());
    }
}

// Every listener and its last requests, again, to a broker that connected (once a link).
void BrokerLink::restore(const std::shared_ptr<Link>& l) {
    {
        std::lock_guard hold(lock_);
        // A link that is dead or replaced is marked as well, so its writer stops using the timed
        // wait.
        if (l->restored || l->dead || link_ != l) {
            l->restored = true;
            return;
        }
        // Set before anything is sent and under the lock: the writer's timeout and the reader's
        // report may both get here, and only the first sends the requests.
        l->restored = true;
    }
    for (const auto& s : service_.sessions.all()) {
        // Held across the sends, so saved_lock comes before lock_. Code that holds lock_ must not
        // go on to take a saved_lock, or the two threads could block each other.
        std::lock_guard hold(s->saved_lock);
        send({{"t", "join"}, {"l", s->number}});
        for (const json::object* saved : {&s->tune, &s->view, &s->listen})
            if (!saved->empty()) send(*saved);
    }
}

void BrokerLink::restore_current() {
    std::shared_ptr<Link> l;
    {
        std::lock_guard hold(lock_);
        if (!link_ || link_->restored) return;
        l = link_;
    }
    restore(l);
}

void BrokerLink::read_loop(std::shared_ptr<Link> l) {
    platform::name_this_thread("broker-read");
    Ending ending{*l};
    // Every link begins with the configuration, so a send_config that found no broker earlier is
    // made up for here.
    send_config();
    FrameReader reader;
    std::uint8_t type = 0;
    std::string payload;
    // The listener data of one receive goes to the network loop together: one task and at
    // most one wake-up of it for all the frames a receive brought.
    std::vector<Delivery> batch;
    while (reader.read(l->fd, type, payload)) {
        take(type, payload, l->from_owner, &batch);
        // While the reader still holds a frame the batch grows; it is handed over before the next
        // read could block.
        if (!reader.holds_frame()) deliver(batch);
    }
    deliver(batch);
    bool current = false;
    {
        std::lock_guard hold(lock_);
        l->dead = true;
        l->ready.notify_all();
        // A link replaced by serve must leave the new broker's link and station alone, so only the
        // current one clears them and announces the loss.
        if (link_ == l) {
            current = true;
            link_.reset();
            station_ = json::object();
            on_air_since_ = 0;
        }
    }
    // A writer still in a send returns at once; the socket closes with the last holder.
    give_up_link(l->fd);
    if (!current) return;
    say("broker gone");
    tell_all(service_, station_message(service_, "station", true));
    service_.checkins.soon();
}

void BrokerLink::deliver(std::vector<Delivery>& batch) {
    if (batch.empty()) return;
    boost::asio::post(service_.ioc, [ready = std::move(batch)]() mutable {
        for (Delivery& d : ready) d.session->transport(std::move(d.message), true, d.droppable);
    });
    batch.clear();
}

void BrokerLink::frame(std::uint8_t type, const std::string& payload, bool from_owner) {
    take(type, payload, from_owner, nullptr);
}

// With a batch, data that send_by_peer does not take is collected for the network loop; with none,
// it goes straight to the session. Each data message is the kind byte followed by the data, so 100
// bytes become 101.
void BrokerLink::take(std::uint8_t type, const std::string& payload, bool from_owner, std::vector<Delivery>* batch) {
    if (type == frame_data) {
        auto d = listener_data(payload);
        if (!d) return;
        auto s = service_.sessions.find(static_cast<int>(d->listener));
        if (!s) return;
        std::string message;
        message.reserve(d->data.size() + 1);
        message.push_back(static_cast<char>(d->kind));
        message.append(d->data);
        const bool droppable = d->kind == data_row;
        if (!batch) s->send(message, true, droppable);
        else if (!s->send_by_peer(message, true, droppable)) batch->push_back({std::move(s), std::move(message), droppable});
        return;
    }
    // A listener's messages keep their order: the data before this frame goes first.
    if (batch) deliver(*batch);
    if (type != frame_text) return;
    auto parsed = message_of(payload);
    if (!parsed) return;
    json::object& m = *parsed;
    std::string kind(m.at("t").as_string());
    if (kind == "station") {
        bool moved = false;
        {
            std::lock_guard hold(lock_);
            // Compared before station_ is overwritten, as the old report is needed for it.
            moved = triples(m) != triples(station_);
            station_ = m;
            const json::value* listed = m.if_contains("receivers");
            // The start time is kept across reports: receivers listed at 100 and again at 160
            // leave it at 100, and an empty or missing list sets it back to 0.
            const bool on_air = listed && listed->is_array() && !listed->as_array().empty();
            if (!on_air) on_air_since_ = 0;
            else if (on_air_since_ == 0) on_air_since_ = service_.clock.now();
        }
        tell_all(service_, station_message(service_, "station", true));
        if (moved) service_.checkins.soon();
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
        std::lock_guard hold(queries_lock_);
        // Without this check, an answer that comes after ask gave up would stay in answers_ with
        // nobody to erase it.
        if (!waiting_.count(number)) return;  // nobody asks any more
        answers_[number] = list->as_array();
        query_ready_.notify_all();
    } else if (kind == "import") {
        if (from_owner) take_import(m);
    } else if (kind == "hello") {
        const json::value* v = m.if_contains("version");
        say("broker connected (" + (v && v->is_string() ? std::string(v->as_string()) : std::string("?")) + ")");
    } else if (kind == "state" || kind == "refused") {
        const json::value* l = m.if_contains("l");
        if (!l || !l->is_number()) return;
        auto s = service_.sessions.find(static_cast<int>(l->to_number<double>()));
        if (!s) return;
        if (kind == "state") timing("service-state", s->number);
        // The number served to find the session; the listener gets the message without it.
        m.erase("l");
        s->send(json::serialize(m), false, false);
    }
}

BrokerLink::BrokerLink(Service& service) : service_(service) {}

BrokerLink::~BrokerLink() {
    // Must come before the clear, which joins the threads. Neither loop takes threads_lock_, so
    // joining under it cannot deadlock.
    end_current();
    std::lock_guard hold(threads_lock_);
    threads_.clear();
}

// Lets go of the current broker: its writer returns, its reader's read fails.
void BrokerLink::end_current() {
    // link_ stays set here; the reader clears it when its read fails.
    std::lock_guard hold(lock_);
    if (!link_) return;
    link_->dead = true;
    link_->ready.notify_all();
    platform::os::shutdown_socket(link_->fd);
}

void BrokerLink::serve(const std::string& socket_path, std::stop_token stop) {
    platform::name_this_thread("broker-socket");
    std::stop_callback ending(stop, [this] { end_current(); });
    try {
        accept_trusted(platform::os::local_server(socket_path), [this](int fd) {
            platform::os::set_timeouts(fd, 3, 0);
            auto l = std::make_shared<Link>();
            l->fd = fd;
            l->from_owner = owner_peer(fd);
            {
                std::lock_guard hold(lock_);
                // The newest broker wins: the old link is ended and its station forgotten in the
                // same locked step that installs the new one.
                if (link_) {
                    link_->dead = true;
                    link_->ready.notify_all();
                    platform::os::shutdown_socket(link_->fd);
                }
                link_ = l;
                station_ = json::object();
                on_air_since_ = 0;
            }
            std::lock_guard hold(threads_lock_);
            // A count of 2 means both bodies are over, so these joins do not hold up the accept
            // loop.
            threads_.remove_if([](const LinkThreads& t) { return t.link->ended.load() == 2; });
            LinkThreads& threads = threads_.emplace_back();
            threads.link = l;
            threads.writer = std::jthread([this, l] { write_loop(l); });
            threads.reader = std::jthread([this, l] { read_loop(l); });
        }, stop);
    } catch (const std::exception& e) {
        say(std::string("broker socket: ") + e.what());
    }
    end_current();
    // Swapped out so that the joins happen when this list goes out of scope, with threads_lock_
    // already released.
    std::list<LinkThreads> ending_threads;
    {
        std::lock_guard hold(threads_lock_);
        ending_threads.swap(threads_);
    }
}

// Queues the message without waiting for the socket; true means queued, not delivered. Must not be
// called with lock_ held.
bool BrokerLink::send(const json::object& message) {
    std::lock_guard hold(lock_);
    if (!link_ || link_->dead) return false;
    auto frame = text_frame(message);
    if (!frame || link_->queued + frame->size() > queue_bytes) {
        // Too large for a frame, or a broker that stopped reading: the link is given up.
        link_->dead = true;
        link_->ready.notify_all();
        give_up_link(link_->fd);
        return false;
    }
    link_->queued += frame->size();
    link_->out.push_back(std::move(*frame));
    link_->ready.notify_all();
    return true;
}

void BrokerLink::send_config() {
    auto s = service_.settings.now();
    json::array list;
    // With sharing off, an empty list is still sent, which tells the broker that no receivers are
    // configured. An entry needs enabled to be exactly true; a missing key leaves it out.
    if (s->sharing)
        for (const auto& r : s->receivers)
            if (const json::value* on = r.as_object().if_contains("enabled"); on && *on == true) list.push_back(r);
    send({{"t", "config"}, {"receivers", std::move(list)}, {"attach", s->attach}});
}

json::object BrokerLink::station() const {
    std::lock_guard hold(lock_);
    return station_;
}

double BrokerLink::on_air_since() const {
    std::lock_guard hold(lock_);
    return on_air_since_;
}

bool BrokerLink::connected() const {
    std::lock_guard hold(lock_);
    return link_ && !link_->dead;
}

// Blocks for up to the given seconds after the send, then throws. It must not run on a link's
// reader thread, which is the one that brings the answer.
json::array BrokerLink::ask(json::object message, int seconds) {
    std::int64_t number = 0;
    {
        std::lock_guard hold(queries_lock_);
        number = next_query_;
        next_query_ = next_query_ == INT32_MAX ? 1 : next_query_ + 1;
        // Registered before the send, because the answer may arrive before this thread starts to
        // wait, and take drops answers to unregistered numbers.
        waiting_.insert(number);
    }
    auto forget = [&] {
        std::lock_guard hold(queries_lock_);
        waiting_.erase(number);
        answers_.erase(number);
    };
    message.erase("q");
    message["q"] = number;
    if (!send(message)) {
        forget();
        throw std::runtime_error("the receiver broker is not running");
    }
    std::unique_lock hold(queries_lock_);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    if (!query_ready_.wait_until(hold, deadline, [&] { return answers_.count(number) > 0; })) {
        // Erased directly and not through forget, which would lock queries_lock_ a second time on
        // this thread.
        waiting_.erase(number);
        throw std::runtime_error("the receiver broker did not answer");
    }
    json::array answer = std::move(answers_[number]);
    answers_.erase(number);
    waiting_.erase(number);
    return answer;
}

json::array BrokerLink::spots() const {
    std::lock_guard hold(spots_lock_);
    json::array list;
    for (const auto& [key, spot] : spots_) list.push_back(spot);
    return list;
}

}  // namespace vellix
