// The station directory client and the check-ins with it.
#include <openssl/evp.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>

#include "platform/owner.hpp"
#include "platform/version.hpp"
#include "vellix/common/text.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/relay.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace vellix {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

double wall_now() { return std::floor(static_cast<double>(std::time(nullptr))); }

namespace {

const std::regex& url_form() {
    static const std::regex form(R"((https?)://([^/:]+)(?::(\d+))?(/.*)?)");
    return form;
}

using Response = http::response<http::string_body>;

// How far an exchange got when it failed.
enum class Step { connect, handshake, send, answer };

// Connect, handshake when the stream is TLS, write, read: one chain for both streams.
template <class Stream>
void exchange(asio::io_context& context, Stream& stream, beast::tcp_stream& lowest, const tcp::resolver::results_type& endpoints,
              http::request<http::string_body>& request, Response& response, beast::error_code& first, Step& step,
              bool& done) {
    constexpr bool tls = !std::is_same_v<Stream, beast::tcp_stream>;
    beast::flat_buffer buffer;
    auto read_write = [&] {
        step = Step::send;
        http::async_write(stream, request, [&](beast::error_code e, std::size_t) {
            if (e) return void(first = e);
            step = Step::answer;
            http::async_read(stream, buffer, response, [&](beast::error_code e, std::size_t) {
                if (e) return void(first = e);
                done = true;
            });
        });
    };
    step = Step::connect;
    lowest.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) {
        if (e) return void(first = e);
        if constexpr (tls) {
            step = Step::handshake;
            stream.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code e) {
                if (e) return void(first = e);
                read_write();
            });
        } else {
            read_write();
        }
    });
    context.run_for(std::chrono::seconds(32));
}

// The sentence for a failed exchange with `host`; the system's own words stay out of it.
std::string exchange_failure(const std::string& host, Step step, const beast::error_code& e) {
    if (e == beast::error::timeout || e == asio::error::timed_out) return host + " did not answer within 30 seconds";
    switch (step) {
    case Step::connect:
        if (e == asio::error::connection_refused) return host + " refused the connection";
        if (e == asio::error::network_unreachable || e == asio::error::host_unreachable)
            return "there is no way to " + host + " from this computer";
        return "cannot connect to " + host;
    case Step::handshake:
        if (e.category() == asio::error::get_ssl_category() &&
            ERR_GET_REASON(static_cast<unsigned long>(e.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED)
            return "the secure connection to " + host + " failed: its certificate does not check out";
        return "the secure connection to " + host + " failed";
    case Step::send:
    case Step::answer: break;
    }
    return "the connection to " + host + " broke off";
}

}  // namespace

std::string sign(const std::string& key, const std::string& message) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    static const unsigned char empty = 0;
    const void* k = key.empty() ? static_cast<const void*>(&empty) : key.data();
    if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
              message.size(), digest, &size))
        return "";
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

std::string post(const std::string& extra_trust, const std::string& url, const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
    std::smatch m;
    if (!std::regex_match(url, m, url_form())) throw std::runtime_error("bad directory address " + url);
    bool tls = m[1] == "https";
    std::string host = m[2], port = m[3].matched ? m[3].str() : tls ? "443" : "80";
    http::request<http::string_body> request{http::verb::post, m[4].matched ? m[4].str() : "/", 11};
    request.set(http::field::host, host);
    request.set(http::field::user_agent, std::string("Vellix/") + platform::version);
    request.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) request.set(name, value);
    request.body() = body;
    request.prepare_payload();

    asio::io_context context;
    tcp::resolver resolver(context);
    beast::error_code e;
    auto endpoints = resolver.resolve(host, port, e);
    if (e) {
        // The resolver's own words go to the log, for whoever looks into it.
        say("directory: looking up " + host + " failed: " + e.message());
        throw std::runtime_error("cannot find " + host + " (no such name, or no network)");
    }
    Response response;
    beast::error_code first;
    Step step = Step::connect;
    bool done = false;
    if (tls) {
        asio::ssl::context ssl(asio::ssl::context::tls_client);
        platform::os::load_system_roots(SSL_CTX_get_cert_store(ssl.native_handle()));
        if (!extra_trust.empty()) {
            beast::error_code unreadable;
            ssl.load_verify_file(extra_trust, unreadable);
        }
        ssl.set_verify_mode(asio::ssl::verify_peer);
        beast::ssl_stream<beast::tcp_stream> stream(context, ssl);
        if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
            throw std::runtime_error("cannot name the host " + host);
        stream.set_verify_callback(asio::ssl::host_name_verification(host));
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        exchange(context, stream, beast::get_lowest_layer(stream), endpoints, request, response, first, step, done);
    } else {
        beast::tcp_stream stream(context);
        stream.expires_after(std::chrono::seconds(30));
        exchange(context, stream, stream, endpoints, request, response, first, step, done);
    }
    if (first) throw std::runtime_error(exchange_failure(host, step, first));
    if (!done) throw std::runtime_error(host + " did not answer within 30 seconds");
    int status = static_cast<int>(response.result_int());
    if (status < 400) return response.body();
    std::string detail = response.body().substr(0, 200);
    beast::error_code parse_error;
    json::value parsed = json::parse(response.body(), parse_error);
    if (!parse_error && parsed.is_object())
        if (const json::value* error = parsed.as_object().if_contains("error"); error && error->is_string())
            detail = std::string(error->as_string());
    std::string message = "the directory answered " + std::to_string(status) + ": " + detail;
    if (status < 500) throw Refused(message, status);
    throw std::runtime_error(message);
}

json::value post_json(const std::string& extra_trust, const std::string& url, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string answered = post(extra_trust, url, body, headers);
    try {
        return parse_strict(answered);
    } catch (const boost::system::system_error&) {
        throw std::runtime_error("the directory's answer is not JSON");
    }
}

void set_directory_state(Service& service, json::object state) {
    service.directory.set(std::move(state));
    service.checkins.record_changed.notify_all();
}

double tests_every() {
    static const double every = [] {
        const char* v = std::getenv("VELLIX_DIRECT_EVERY");
        double n = v ? std::atof(v) : 0;
        return n > 0 ? n : 0.0;
    }();
    return every;
}

double direct_every() { return tests_every() > 0 ? tests_every() : 120.0; }
double old_direct_every() { return tests_every() > 0 ? tests_every() : 600.0; }

namespace {

double number_or(const json::object& o, const char* key, double otherwise) {
    const json::value* v = o.if_contains(key);
    if (v && v->is_number()) return v->to_number<double>();
    return otherwise;
}

json::array device_labels(const json::object& station) {
    json::array out;
    if (const json::value* r = station.if_contains("receivers"); r && r->is_array())
        for (const auto& e : r->as_array())
            if (e.is_object())
                if (const json::value* d = e.as_object().if_contains("device");
                    d && d->is_string() && !d->as_string().empty())
                    out.push_back(*d);
    return out;
}

json::array coverage(const json::object& station) {
    json::array out;
    if (const json::value* r = station.if_contains("receivers"); r && r->is_array())
        for (const auto& e : r->as_array())
            if (e.is_object()) {
                const json::object& o = e.as_object();
                const json::value* lo = o.if_contains("lo");
                const json::value* hi = o.if_contains("hi");
                out.push_back(json::array{lo ? *lo : json::value(), hi ? *hi : json::value()});
            }
    return out;
}

// Under reach.lock: is a test of the direct way due while on the relay?
bool direct_check_due(const ReachState& reach, double now) {
    return reach.fallback && reach.direct_in_checkins &&
           now - std::max(reach.fallback_since, reach.direct_asked) >= old_direct_every();
}

// The directory's answer to "probe_direct" says it reached the station directly since the fall-back.
bool direct_works(const ReachState& reach, const json::object& answer) {
    const json::value* d = answer.if_contains("direct");
    if (!d || !d->is_object()) return false;
    const json::object& direct = d->as_object();
    const json::value* reachable = direct.if_contains("reachable");
    double checked = number_or(direct, "checked", 0), asked = number_or(direct, "asked", 0);
    return reachable && reachable->is_bool() && reachable->as_bool() && checked >= reach.fallback_since - 60 &&
           checked >= asked;
}

// Under reach.lock: feeds one answer into the decision of the reachability thread.
void directory_answered(ReachState& reach, bool probed, bool reachable, bool probing, double asked, double checked,
                        bool relay_on) {
    if (probed && reach.probe) {
        reach.probe = false;
        reach.asked = asked;
    }
    if (reach.fallback || relay_on) return;
    if (reachable) {
        reach.misses = 0;
        reach.reachable = true;
        reach.unreachable = false;
        return;
    }
    reach.reachable = false;
    bool give_up = asked < 0 ? ++reach.misses > 2
                             : !reach.probe && reach.asked > 0 && !probing && checked >= reach.asked;
    if (give_up && !reach.unreachable) {
        reach.unreachable = true;
        reach.wake.notify_all();
    }
}

// The check-in interval, in seconds.
double deciding(Service& service) {
    auto now = service.settings.now();
    if (!now->sharing || now->relay.enabled || now->directory.id.empty()) return 60;
    ReachState& reach = service.reach;
    std::lock_guard hold(reach.lock);
    if (reach.fallback) return wall_now() - reach.direct_asked < 45 ? 15 : 60;
    if (reach.reachable || reach.unreachable) return 60;
    return 15;
}

}  // namespace

void heartbeat_once(Service& service) {
    ReachState& reach = service.reach;
    std::lock_guard whole(service.checkins.whole);
    auto settings = service.settings.now();
    std::string id = settings->directory.id, secret = settings->directory.secret;
    if (id.empty() || secret.empty()) return set_directory_state(service, {{"state", "not registered"}});
    try {
        json::object station = service.broker.station();
        std::int64_t port = 0;
        {
            std::lock_guard hold(reach.lock);
            port = reach.port;
        }
        if (port < 1) port = service.listening_port.load();
        if (port < 1) port = static_cast<std::int64_t>(settings->network.port);
        auto listeners = static_cast<std::int64_t>(service.sessions.size());
        double most = settings->listeners.max;
        bool relay_on = relay_active(service);
        if (relay_on) {
            double carried = number_or(service.relay_record.get(), "listeners", 0);
            if (carried > 0) most = std::min(most, carried);
        }
        auto https = service.https.certificate();
        bool https_on = https.in_use && https.context && https.not_after > static_cast<double>(std::time(nullptr));
        json::array modes;
        for (const auto& m : modes_offered(service)) modes.push_back(json::string(m));
        json::object body{
            {"id", id},
            {"ts", wall_now()},
            {"port", port},
            {"listed", settings->directory.listed && settings->sharing},
            {"station", settings->station},
            {"coverage", coverage(station)},
            {"modes", std::move(modes)},
            {"devices", device_labels(station)},
            {"listeners", listeners},
            {"max", most},
            {"session_minutes", settings->listeners.session_minutes},
            {"blocked",
             {{"fm", settings->content.block_fm_broadcast},
              {"am", settings->content.block_am_broadcast}}},
            {"relay", relay_on},
            {"https", https_on},
            {"software", software_text()},
            {"paths",
             {{"direct", service.paths_direct.load()},
              {"p2p", service.paths_p2p.load()},
              {"tunnel", service.paths_tunnel.load()}}},
        };
        bool probed = false;
        {
            std::lock_guard hold(reach.lock);
            probed = reach.probe;
        }
        if (probed) body["probe"] = true;
        if (!service.settings.now()->relay.enabled) {
            std::lock_guard hold(reach.lock);
            if (direct_check_due(reach, wall_now())) {
                reach.direct_asked = wall_now();
                body["probe_direct"] = true;
            }
        }
        std::string text_body = json::serialize(body);
        json::value parsed = post_json(service.extra_trust, settings->directory.url + "/heartbeat", text_body,
                                       {{"X-Vellix-Signature", sign(secret, text_body)}});
        if (!parsed.is_object()) throw std::runtime_error("the directory's answer is not a JSON object");
        json::object answer = parsed.as_object();
        json::object record = answer;
        record["state"] = "checked in";
        record["at"] = wall_now();
        set_directory_state(service, std::move(record));

        bool relay_on_now = service.settings.now()->relay.enabled;
        if (!relay_on_now) {
            std::unique_lock hold(reach.lock);
            if (reach.fallback && reach.direct_in_checkins && direct_works(reach, answer)) {
                hold.unlock();
                say("relay: Quandrel reached the station directly; leaving the relay");
                {
                    std::lock_guard again(reach.lock);
                    reach.left_relay_at = wall_now();
                }
                reach_settings_changed(service);
                relay_settings_changed(service);
                service.checkins.soon();
                return;
            }
        }
        const json::value* r = answer.if_contains("reachable");
        const json::value* p = answer.if_contains("probing");
        bool reachable = r && r->is_bool() && r->as_bool();
        bool probing = p && p->is_bool() && p->as_bool();
        double asked = number_or(answer, "asked", -1), checked = number_or(answer, "checked", -1);
        std::lock_guard hold(reach.lock);
        directory_answered(reach, probed, reachable, probing, asked, checked, service.settings.now()->relay.enabled);
    } catch (const std::exception& failure) {
        set_directory_state(service, {{"state", "check-in failed"}, {"error", failure.what()}, {"at", wall_now()}});
    }
}

void heartbeats(Service& service, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    // Sleeps that end early only for the stop; false then.
    auto pause = [&](clock::duration length) {
        std::mutex own;
        std::condition_variable_any never;
        std::unique_lock hold(own);
        never.wait_for(hold, stop, length, [] { return false; });
        return !stop.stop_requested();
    };
    if (!pause(std::chrono::seconds(8))) return;
    auto previous = clock::now() - std::chrono::hours(1);
    while (!stop.stop_requested()) {
        auto since = clock::now() - previous;
        if (since < std::chrono::seconds(5) && !pause(std::chrono::seconds(5) - since)) return;
        service.checkins.clear();
        previous = clock::now();
        heartbeat_once(service);
        double interval = 60;
        try {
            interval = deciding(service);
        } catch (const std::exception&) {
        }
        service.checkins.wait(interval, stop);
    }
}

}  // namespace vellix
