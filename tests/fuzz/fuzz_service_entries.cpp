// The fuzz entries of the web SDR's outward faces: the public port's request reader and
// answers, a listener's messages, the router answers the port mapper reads and the relay's
// frames. In a library of their own, over the service's libraries only.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_entries.hpp"
#include "vellix/portmap/portmap.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/peer.hpp"
#include "vellix/service/relay.hpp"
#include "vellix/service/rtc_peer.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/state.hpp"

namespace fuzz {

namespace {

namespace http = boost::beast::http;
namespace fs = std::filesystem;

// The service's state once per process: default settings saved into a folder of its own, a
// page folder with a few files, and beside it a file no answer may ever carry.
struct Station {
    vellix::Service service;
    fs::path folder = fs::temp_directory_path() / ("vellix-fuzz-" + std::to_string(::getpid()));
    std::map<std::string, std::string> page{{"/index.html", "<!doctype html><title>page</title>\n"},
                                            {"/app.js", "let page = 1;\n"},
                                            {"/style.css", "body{}\n"},
                                            {"/img/logo.svg", "<svg/>"}};
    std::string outside = "the station's secret, outside the page folder\n";
    double clock = 1000;

    Station() {
        fs::create_directories(folder / "www" / "img");
        for (const auto& [path, text] : page) std::ofstream(folder / "www" / path.substr(1)) << text;
        std::ofstream(folder / "vellix.json") << outside;
        std::ofstream(folder / "www.secret") << outside;
        service.paths.www = (folder / "www").string();
        service.settings.open((folder / "vellix.json").string(),
                              vellix::validated(boost::json::parse(
                                  R"({"directory":{"id":"st-1","secret":"hush"},"network":{"ice":[]},"listeners":{"max":200,"per_address":20}})")));
        // Time moves on with every message, so the listener's rate limit lets inputs through.
        service.clock.set([this] { return clock; });
    }
    ~Station() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Station& station() {
    static Station s;
    return s;
}

// A listener whose carrier keeps nothing: the station's answers go nowhere.
struct Listener : vellix::Session {
    explicit Listener(std::string address) : Session(station().service, std::move(address), false, nullptr, false) {}
    void transport(std::string message, bool, bool) override { sent += message.size(); }
    void end() override { gone_now(); }
    std::size_t sent = 0;
};

std::vector<std::string> lines(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out;
    std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    while (at <= text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

}  // namespace

void public_request(const std::uint8_t* data, std::size_t size) {
    Station& s = station();
    if (size == 0) return;
    boost::beast::flat_buffer buffer;
    auto room = buffer.prepare(size);
    std::memcpy(room.data(), data, size);
    buffer.commit(size);
    // As a connection reads them: one request after another, within the same limits.
    for (int requests = 0; requests < 8 && buffer.size() > 0; ++requests) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(8192);
        parser.body_limit(4096);
        parser.eager(true);
        boost::beast::error_code ec;
        std::size_t used = 0;
        while (!ec && !parser.is_done() && buffer.size() > 0) {
            std::size_t n = parser.put(buffer.data(), ec);
            if (ec == http::error::need_more) {
                ec = {};
                if (n == 0) break;
            }
            buffer.consume(n);
            used += n;
        }
        if (ec || !parser.is_done()) return;
        const vellix::Request& request = parser.get();
        s.clock += 0.01;
        vellix::same_origin(request);
        vellix::content_policy(request);
        vellix::Answer a = vellix::public_reply(station().service, request, "192.0.2.1");
        std::string target(request.target());
        bool probe = target.rfind("/vellix/probe", 0) == 0;
        const std::string& body = a.body();
        if (body.find("secret") != std::string::npos || body.find("hush") != std::string::npos) std::abort();
        if (a.result() == http::status::ok && !probe) {
            bool from_page = false;
            for (const auto& [path, text] : s.page) from_page = from_page || body == text;
            if (!from_page) std::abort();  // a body from outside the page folder
        }
        if (used == 0) return;
    }
}

void listener_messages(const std::uint8_t* data, std::size_t size) {
    Station& s = station();
    if (size == 0) return;
    // The first byte: a listener from loopback or from afar, and whether offers make real peers.
    station().service.make_peer = data[0] & 1 ? vellix::peer::make_rtc : vellix::peer::Maker{};
    auto listener = std::make_shared<Listener>(data[0] & 2 ? "127.0.0.1" : "192.0.2.9");
    listener->opened();
    for (const auto& message : lines(data + 1, size - 1)) {
        s.clock += 0.05;
        listener->handle(message);
    }
    listener->close_peer();
    listener->gone_now();
}

void router_replies(const std::uint8_t* data, std::size_t size) {
    namespace pm = vellix::portmap;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    if (auto reply = pm::parse_http(bytes); reply && reply->body.size() > bytes.size()) std::abort();
    pm::header(bytes, "Location");
    if (auto location = pm::ssdp_location(bytes)) {
        pm::lan_location(*location, "192.168.1.1", "192.168.1.1");
        pm::resolve(*location, "control");
        pm::find_control(bytes, *location);
    }
    pm::find_control(bytes, "http://192.168.1.1:5000/rootDesc.xml");
    pm::soap_values(bytes);
    pm::soap_error(bytes);
    pm::parse_url(bytes);
    pm::resolve("http://192.168.1.1:5000/a/b.xml", bytes);
    if (auto pcp = pm::pcp_reply(bytes); pcp && (pcp->internal_port > 65535 || pcp->external_port > 65535)) std::abort();
    if (auto nat = pm::natpmp_reply(bytes); nat && (nat->internal_port > 65535 || nat->external_port > 65535)) std::abort();
}

void relay_frames(const std::uint8_t* data, std::size_t size) {
    Station& s = station();
    auto tunnel = std::make_shared<vellix::Tunnel>(station().service, "hush", "ABCD", "st-1", "relay.invalid", "443", "/websdr/relay");
    // Frames: [flags: bit 0 binary][u16 LE length][the message].
    std::size_t at = 0;
    while (at + 3 <= size) {
        bool binary = data[at] & 1;
        std::size_t length = data[at + 1] | static_cast<std::size_t>(data[at + 2]) << 8;
        at += 3;
        length = std::min(length, size - at);
        s.clock += 0.05;
        tunnel->received(std::string(reinterpret_cast<const char*>(data) + at, length), binary);
        at += length;
    }
    if (tunnel->channels.size() > 65535) std::abort();
    for (auto& [channel, session] : tunnel->channels) session->gone_now();
    tunnel->channels.clear();
}

}  // namespace fuzz
