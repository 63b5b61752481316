/*
 * Answers HTTP requests on a local socket: reading and changing the settings, registering the
 * station, switching sharing, removing listeners and setting receivers. serve_settings queues each
 * accepted connection for a pool of threads; a worker reads one request, settings_reply picks the
 * handler by method and path, and the socket is closed after the answer. Handlers that change the
 * kept document do so inside SettingsStore::change, so two requests cannot overwrite each other's
 * edits, and they call the broker link, the sessions and the check-ins after that. A handler
 * reports a fault by throwing, and settings_reply turns it into a 400 answer.
 */
#include "vellix/service/settings_api.hpp"

#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/thread.hpp"
#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"
#include "vellix/common/version.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace json = boost::json;
namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// Requests waiting for a worker and the workers busy; a request beyond `settings_threads`
// of them is closed unanswered.
struct Workers {
    // Guards both `waiting` and `busy`, which have to change together.
    std::mutex lock;
    // The `_any` kind, because its wait accepts a stop token: a stop request wakes an idle worker
    // without a separate flag.
    std::condition_variable_any ready;
    std::deque<int> waiting;
    // Counted from the moment a socket is queued until it is closed, so queued requests are
    // included. With 4 workers, 3 requests being served and 1 queued make 4, and the next
    // connection is turned away; a queued request thus always has a worker coming free for it.
    int busy = 0;
};

// A blocking stream over a local socket whose time-outs the socket itself carries.
class FdStream {
public:
    using executor_type = asio::any_io_executor;
    // Borrows the descriptor and never closes it; serve_one does that once the stream is no longer
    // used.
    explicit FdStream(int fd) : fd_(fd) {}

    // Fills only the first non-empty buffer with one receive, as a short read is allowed. Any
    // failed receive is reported as timed_out, and a successful one of 0 bytes means the other
    // side has closed, which becomes eof.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::mutable_buffer b = *it;
            if (b.size() == 0) continue;
            std::size_t got = 0;
            if (!platform::os::receive_some(fd_, static_cast<char*>(b.data()), b.size(), got)) {
                ec = asio::error::timed_out;
                return 0;
            }
            if (got == 0) ec = asio::error::eof;
            return got;
        }
        // Reached when every buffer is empty: 0 bytes and no error, so it is not mistaken for the
        // end of the stream.
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return read_some(buffers, ec); });
    }
    // Sends every buffer whole rather than a part. The count covers completed buffers only: if a
    // 100-byte buffer goes out and the following 50-byte one fails, the result is 100 with
    // broken_pipe.
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        ec = {};
        std::size_t total = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
            asio::const_buffer b = *it;
            if (!platform::os::send_all(fd_, std::string(static_cast<const char*>(b.data()), b.size()))) {
                ec = asio::error::broken_pipe;
                return total;
            }
            total += b.size();
        }
        return total;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        return or_throw([&](beast::error_code& ec) { return write_some(buffers, ec); });
    }

private:
    // Turns the error-code form of a call into the throwing form, so each pair of overloads shares
    // one body.
    template <class Step>
    static std::size_t or_throw(Step step) {
        beast::error_code ec;
        auto n = step(ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    int fd_;
};

// The request's JSON object; its faults in sentences of ours.
json::object parse_body(const Request& r) {
    // The parser's own exception is replaced because settings_reply sends the text of a plain
    // runtime_error to the user as it is.
    json::value body;
    try {
        body = parse_strict(r.body());
    } catch (const std::exception&) {
        throw std::runtime_error("the request is not a JSON document");
    }
    if (!body.is_object()) throw std::runtime_error("the request must be a JSON object");
    return body.as_object();
}

// The returned reference points into `body`, so the caller has to keep the parsed object alive
// while using it. `missing` becomes the error text the client sees.
const json::value& member(const json::object& body, const char* name, const char* missing) {
    const json::value* v = body.if_contains(name);
    if (!v) throw std::runtime_error(missing);
    return *v;
}

void end_all(Service& service, const std::string& why, const std::string& text) {
    for (const auto& s : service.sessions.all()) {
        s->stop(why, text);
    }
}

// Replaces the settings with the client's document, except for the parts a client may not set
// here. Everything is worked out against the copy that `change` hands in, so a change saved just
// before by another request is taken into account.
json::object put_settings(Service& service, const Request& r) {
    json::object body = parse_body(r);
    std::vector<std::string> notes;
    ServiceSettings saved = service.settings.change([&](ServiceSettings now) {
        json::object incoming = body;
        // Has to come before the validation and the save: otherwise the mask itself would be
        // treated as the new secret.
        unmask(incoming, now);
        notes.clear();
        ServiceSettings next = validated(incoming, &notes);
        // A receiver sent without `radio` inherits the stored one with the same serial, so a
        // client that leaves radio settings out does not erase them. A `radio` that was sent, even
        // an empty one, is left as validated.
        for (auto& e : next.at("receivers").as_array()) {
            json::object& receiver = e.as_object();
            if (receiver.if_contains("radio")) continue;
            for (const auto& old : now.at("receivers").as_array())
                if (old.as_object().at("serial") == receiver.at("serial") && old.as_object().if_contains("radio"))
                    receiver["radio"] = old.as_object().at("radio");
        }
        // These members belong to other requests: id, secret and auto_key to registration, the
        // sharing pair to post_sharing. Whatever the client sent for them is overwritten with the
        // kept value, so a body with `sharing` false does not stop sharing without the steps
        // post_sharing takes.
        next.at("directory").as_object()["id"] = now.at("directory").as_object().at("id");
        next.at("directory").as_object()["secret"] = now.at("directory").as_object().at("secret");
        next.at("relay").as_object()["auto_key"] = now.at("relay").as_object().at("auto_key");
        next["sharing"] = now.at("sharing");
        next["sharing_pending"] = now.at("sharing_pending");
        return next;
    });
    for (const auto& note : notes) say("settings: " + note);
    service.broker.send_config();
    tell_all(service, station_message(service, "station", true));
    service.checkins.soon();
    int port = static_cast<int>(std::trunc(number(saved, "network", "port")));
    // Posted so that the listener is changed in a handler of the io context, not on this worker's
    // thread. The port is captured by value because the handler may run after this function has
    // returned.
    if (port != service.listening_port.load()) asio::post(service.ioc, [&service, port] { listen_public(service, port); });
    json::object answer{{"ok", true}, {"restart", false}};
    // What the service took instead of what was sent, for the owner to see.
    if (!notes.empty()) {
        json::array said;
        for (const auto& note : notes) said.emplace_back(note);
        answer["notes"] = std::move(said);
    }
    return answer;
}

json::object post_register(Service& service, const Request& r) {
    json::object body = parse_body(r);
    std::string email;
    // A missing email, or one that is not text, counts as empty; a longer one is cut to 200 bytes.
    // The same value is sent to the directory and saved.
    if (const json::value* e = body.if_contains("email"); e && e->is_string()) email = std::string(e->as_string()).substr(0, 200);
    json::value id;
    // The exchange with the directory takes place inside `change`, so the id and secret are stored
    // in the very document whose address and names were sent. Other changes wait until the
    // directory has answered. A throw from here leaves the kept settings as they were.
    service.settings.change([&](ServiceSettings now) {
        std::string directory = text(now, "directory", "url");
        // The answer carries the station's secret: never over plain http.
        if (directory.rfind("https://", 0) != 0)
            throw std::runtime_error("registration needs an https directory address, not " + directory);
        json::object request{{"email", email},
                             {"station", text(now, "station", "name")},
                             {"callsign", text(now, "station", "callsign")}};
        json::value parsed = post_json(service.extra_trust, directory + "/register", json::serialize(request), {});
        const json::object* answer = parsed.if_object();
        const json::value* answer_id = answer ? answer->if_contains("id") : nullptr;
        const json::value* secret = answer ? answer->if_contains("secret") : nullptr;
        if (!answer_id || !answer_id->is_string() || !secret || !secret->is_string())
            throw std::runtime_error("the directory's answer has no station id and secret");
        id = *answer_id;
        now.at("directory").as_object()["id"] = *answer_id;
        now.at("directory").as_object()["secret"] = *secret;
        now.at("directory").as_object()["email"] = email;
        // The relay key is optional in the answer; without one the kept auto_key stays.
        if (const json::value* key = answer->if_contains("relay_key"); key && key->is_string())
            now.at("relay").as_object()["auto_key"] = *key;
        return now;
    });
    service.checkins.soon();
    return {{"ok", true}, {"id", id}};
}

json::object post_sharing(Service& service, const Request& r) {
    json::object body = parse_body(r);
    const json::value& on_value = member(body, "on", "on must be true or false");
    if (!on_value.is_bool()) throw std::runtime_error("on must be true or false");
    bool on = on_value.as_bool();
    bool switched = false;
    service.settings.change([&](ServiceSettings now) {
        // Either answer settles a pending question, even one that leaves `sharing` as it was. With
        // `sharing` false and pending true, a request for off saves pending as false, yet
        // `switched` stays false and nobody is disconnected.
        if (now.at("sharing_pending").as_bool()) now["sharing_pending"] = false;
        switched = now.at("sharing").as_bool() != on;
        now["sharing"] = on;
        return now;
    });
    // `switched` was worked out under the change lock, so a repeated request for the state already
    // in force ends no sessions and sends no messages.
    if (switched) {
        service.broker.send_config();
        if (!on) end_all(service, "off", "The station has stopped sharing its receivers.");
        tell_all(service, station_message(service, "station", true));
        service.checkins.soon();
        say(on ? "sharing switched on" : "sharing switched off");
    }
    return {{"ok", true}, {"sharing", on}};
}

json::object post_kick(Service& service, const Request& r) {
    json::object body = parse_body(r);
    // A fraction is dropped, so 3.7 means listener 3. A number that matches no session still gets
    // an ok answer, since the listener may have left in the meantime.
    int n = static_cast<int>(std::trunc(as_number(member(body, "number", "which listener? the request has no number"))));
    if (auto s = service.sessions.find(n)) {
        s->stop("kicked", "The station operator ended your session.");
    }
    return {{"ok", true}};
}

json::object post_ban(Service& service, const Request& r) {
    json::object body = parse_body(r);
    const json::value& address = member(body, "address", "address must be text");
    if (!address.is_string()) throw std::runtime_error("address must be text");
    try {
        // `change` validates the whole document with the new entry at the end of the list, so an
        // address that breaks a rule throws before anything is saved.
        service.settings.change([&](ServiceSettings now) {
            now.at("access").as_object().at("banned").as_array().push_back(address);
            return now;
        });
    } catch (const SettingsFault& fault) {
        throw std::runtime_error(fault.what());  // the one address asked: no place in the list to name
    }
    return {{"ok", true}};
}

json::object post_reach_check(Service& service) {
    bool relay = service.settings.now()->relay.enabled;
    ReachState& reach = service.reach;
    {
        // The reach lock covers just the test and the flag. It is released before the waiting
        // thread is notified, and on the other path before the calls below the block.
        std::unique_lock hold(reach.lock);
        if (!relay && reach.fallback && !reach.direct_in_checkins) {
            reach.check_now = true;
            hold.unlock();
            reach.wake.notify_all();
            say("reachability: asking Quandrel to reach the station directly (asked from the settings)");
            return {{"ok", true}, {"handshake", true}};
        }
    }
    reach_settings_changed(service);
    relay_settings_changed(service);
    service.checkins.soon();
    say("reachability: checking the way in again (asked from the settings)");
    return {{"ok", true}};
}

// Saves the checked values under the receiver's `radio`, then asks the broker to apply them at
// once where that is possible. The save comes first, so the values are kept whatever the broker
// replies.
json::value set_radio(Service& service, const json::object& body) {
    const json::value* serial = body.if_contains("serial");
    const json::value* set = body.if_contains("set");
    if (!serial || !serial->is_string() || !set) throw std::runtime_error("which receiver, and what to set?");
    json::object checked;
    service.settings.change([&](ServiceSettings now) {
        json::object* receiver = nullptr;
        for (auto& e : now.at("receivers").as_array())
            if (e.as_object().at("serial") == *serial) receiver = &e.as_object();
        if (!receiver) throw std::runtime_error("that receiver is not shared by Vellix");
        // The receiver's stored backend decides the check, not anything the client says about it.
        checked = check_radio(*set, std::string(receiver->at("backend").as_string()));
        if (checked.empty()) throw std::runtime_error("nothing to set");
        json::object radio = receiver->if_contains("radio") && receiver->at("radio").is_object()
                                 ? receiver->at("radio").as_object()
                                 : json::object();
        // Lays the new values over the stored ones key by key: stored a=1, b=2 with a request for
        // b=3 gives a=1, b=3.
        for (const auto& [k, v] : checked) radio[k] = v;
        (*receiver)["radio"] = radio;
        return now;
    });
    json::value answer = json::object{{"ok", true}};
    bool live = false;
    // The bias-t setting alone is not sent as a live request; it reaches the broker with
    // send_config below. One other key is enough to send the whole set.
    for (const auto& [k, v] : checked)
        if (k != "rx888-bias-t") live = true;
    if (live) {
        json::array list = service.broker.ask({{"t", "radio-set"}, {"serial", *serial}, {"set", checked}}, 6);
        // An empty list from the broker leaves the plain ok answer in place.
        if (!list.empty()) answer = list.front();
    }
    service.broker.send_config();
    return answer;
}

// Reads one request and answers it; nothing is answered to a request that cannot be read.
void serve_one(Service& service, int fd) {
    platform::os::set_timeouts(fd, 15, 15);
    FdStream stream(fd);
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    // Limits in bytes: 8 KiB of header and 256 KiB of body. Exceeding either sets `ec`, so the
    // connection is closed without an answer.
    parser.header_limit(8192);
    parser.body_limit(262144);
    beast::error_code ec;
    http::read(stream, buffer, parser, ec);
    if (!ec) {
        Answer a = settings_reply(service, parser.get());
        // One request per connection: the answer announces the close that follows. A failed write
        // needs no handling, as the socket is closed either way.
        a.keep_alive(false);
        http::write(stream, a, ec);
    }
    platform::os::close_socket(fd);
}

void work(Service& service, Workers& workers, std::stop_token stop) {
    platform::name_this_thread("settings-api");
    for (;;) {
        int fd = -1;
        {
            std::unique_lock hold(workers.lock);
            // Returns false only when a stop is requested and the queue is empty, so a worker
            // still takes the sockets already queued before it leaves.
            if (!workers.ready.wait(hold, stop, [&] { return !workers.waiting.empty(); })) return;
            fd = workers.waiting.front();
            workers.waiting.pop_front();
        }
        // Runs without the lock, so a slow client holds up this worker but neither the other
        // workers nor the accepting thread.
        serve_one(service, fd);
        std::lock_guard hold(workers.lock);
        --workers.busy;
    }
}

}  // namespace

// Builds one answer from the masked settings and a status gathered from the broker, the sessions
// and the service's records. The parts are read one after another, each under its own locking, so
// they can be moments apart.
json::object state_document(Service& service) {
    json::object document;
    document["settings"] = masked(service.settings.current());
    json::object report = service.broker.station();
    // A list the broker's report lacks, or has with another type, becomes an empty one, so clients
    // find the key in every answer.
    auto array_of = [&](const char* key) {
        const json::value* v = report.if_contains(key);
        return v && v->is_array() ? v->as_array() : json::array();
    };
    json::array listeners;
    {
        double now = service.clock.now();
        for (const auto& s : service.sessions.all()) {
            json::object entry{{"number", s->number},
                               {"address", s->address},
                               {"seconds", std::floor(now - s->started)},
                               {"relayed", s->relayed},
                               {"path", s->path()}};
            // `listening`, `client` and `tune` are read under the session's own lock, held until
            // its entry is finished.
            std::lock_guard own(s->saved_lock);
            entry["listening"] = s->listening;
            if (!s->client.empty()) entry["client"] = s->client;
            // A session that has no tune record yet gets no `f` and `mode`; calling `at` on the
            // empty object would throw and lose the whole answer.
            if (!s->tune.empty()) {
                entry["f"] = s->tune.at("f");
                entry["mode"] = s->tune.at("mode");
            }
            listeners.push_back(std::move(entry));
        }
    }
    json::object status;
    status["receivers"] = array_of("receivers");
    status["listeners"] = std::move(listeners);
    status["started"] = array_of("started");
    bool connected = service.broker.connected();
    json::object https_copy = service.https.status(static_cast<double>(std::time(nullptr)));
    json::object directory_copy = service.directory.get(), relay_copy = service.relay_record.get(), reach_copy;
    bool sharing_now = service.settings.now()->sharing;
    {
        // Held just for the copy, so the rest of the document is put together without blocking
        // users of the reach state.
        std::lock_guard reach_hold(service.reach.lock);
        reach_copy = reach_document(service.reach);
    }
    status["directory"] = std::move(directory_copy);
    status["relay"] = std::move(relay_copy);
    status["https"] = std::move(https_copy);
    status["broker"] = connected;
    status["version"] = version;
    status["sharing"] = sharing_now;
    status["reach"] = std::move(reach_copy);
    document["status"] = std::move(status);
    return document;
}

Answer settings_reply(Service& service, const Request& r) {
    static const char* unexpected = "the request lacks a member or has one of the wrong kind";
    std::string target(r.target());
    auto method = r.method();
    // The whole target is compared, so a query string such as /api/state?x=1 finds no route and
    // ends in the 404, as does a known path with the wrong method.
    auto route = [&](http::verb v, const char* t) { return method == v && target == t; };
    // The order of the handlers below matters: boost's system_error and SettingsFault both derive
    // from std::runtime_error, so they have to be caught before it. Otherwise library wording
    // would reach the user and a list fault would lose its listing.
    try {
        if (route(http::verb::get, "/api/state")) return json_reply(r, state_document(service));
        if (route(http::verb::put, "/api/settings")) return json_reply(r, put_settings(service, r));
        if (route(http::verb::post, "/api/register")) return json_reply(r, post_register(service, r));
        if (route(http::verb::post, "/api/sharing")) return json_reply(r, post_sharing(service, r));
        if (route(http::verb::post, "/api/kick")) return json_reply(r, post_kick(service, r));
        if (route(http::verb::post, "/api/ban")) return json_reply(r, post_ban(service, r));
        if (route(http::verb::post, "/api/reach/check")) return json_reply(r, post_reach_check(service));
        if (route(http::verb::get, "/api/devices")) return json_reply(r, service.broker.ask({{"t", "devices"}}, 30));
        if (route(http::verb::get, "/api/radio")) return json_reply(r, service.broker.ask({{"t", "radio"}}, 4));
        if (route(http::verb::post, "/api/radio")) return json_reply(r, set_radio(service, parse_body(r)));
    } catch (const boost::system::system_error& e) {
        // A library's own words (with its source location) go to the log, not to the user.
        say(std::string("settings API: ") + target + ": " + e.what());
        return json_reply(r, json::object{{"ok", false}, {"error", unexpected}}, http::status::bad_request);
    } catch (const SettingsFault& e) {
        return json_reply(r, json::object{{"ok", false}, {"error", e.listing()}}, http::status::bad_request);
    } catch (const std::runtime_error& e) {
        return json_reply(r, json::object{{"ok", false}, {"error", e.what()}}, http::status::bad_request);
    } catch (const std::exception& e) {
        say(std::string("settings API: ") + target + ": " + e.what());
        return json_reply(r, json::object{{"ok", false}, {"error", unexpected}}, http::status::bad_request);
    }
    return reply(r, http::status::not_found, "Not found\n", "text/plain");
}

// Runs until accepting ends, by a stop or an exception, then winds up the pool. Both ways out pass
// through the same cleanup at the end.
void serve_settings(Service& service, const std::string& socket_path, std::stop_token stop) {
    platform::name_this_thread("settings-socket");
    // Declared before the pool, so it is destroyed after it: the threads hold a reference to it.
    Workers workers;
    std::vector<std::jthread> pool;
    try {
        int listening = platform::os::local_server(socket_path);
        try {
            // If the system refuses a thread, the ones already started carry on and the service
            // runs with fewer.
            for (int i = 0; i < settings_threads; ++i) pool.emplace_back([&service, &workers](std::stop_token s) { work(service, workers, s); });
        } catch (const std::system_error& e) {
            say(std::string("settings API: ") + std::to_string(pool.size()) + " workers only (" + e.what() + ")");
        }
        // The limit is the number of threads that really started. With none, every connection is
        // closed instead of waiting in a queue nobody empties.
        const int workers_now = static_cast<int>(pool.size());
        accept_trusted(listening, [&](int fd) {
            std::lock_guard hold(workers.lock);
            if (workers.busy >= workers_now) {
                platform::os::close_socket(fd);  // every worker is busy: the newcomer goes unanswered
                return;
            }
            // Counted here rather than by the worker, so a burst of connections cannot pass the
            // check above before a worker wakes.
            ++workers.busy;
            workers.waiting.push_back(fd);
            workers.ready.notify_one();
        }, stop);
    } catch (const std::exception& e) {
        say(std::string("settings socket: ") + e.what());
    }
    // All are asked to stop before any is joined, so they finish side by side rather than one
    // after another.
    for (auto& t : pool) t.request_stop();
    // Destroying each jthread joins it, which may wait for a request still being served. After
    // this no other thread uses the queue, so it is read below without the lock.
    pool.clear();
    for (int fd : workers.waiting) platform::os::close_socket(fd);
}

}  // namespace vellix
