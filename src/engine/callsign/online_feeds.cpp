// The two feeds of OnlineCalls: the DX cluster telnet client and the PSK Reporter MQTT
// client, with the TCP helpers they share.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "engine/callsign/callsign_online.hpp"
#include "engine/core/ascii.hpp"

namespace callsign {

namespace {

// Shared between connect_to and its detached resolver thread, and held by shared_ptr so that it
// outlives whichever side ends first. The flags and the list change only under the mutex. One side
// alone frees the address list: the resolver when it finds abandoned set, connect_to once it has
// seen done.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    bool abandoned = false;
    addrinfo* result = nullptr;
};

// Owns one socket; closes it on every way out.
struct Socket {
    int fd = -1;
    ~Socket() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::string rstrip(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// -1 poll error, 0 nothing within the limit, 1 readable.
int poll_read(int fd, int ms) {
    pollfd p{fd, POLLIN | POLLPRI, 0};
    int rc = ::poll(&p, 1, ms);
    // A signal that interrupts the wait counts as a quiet pass, not as an error. Hang-ups and
    // socket errors also come back as 1, and the recv that follows reports them.
    if (rc < 0) return errno == EINTR ? 0 : -1;
    return rc > 0 ? 1 : 0;
}

// The MQTT string form is a two-byte length, high byte first, then the bytes: "MQTT" becomes 00 04
// and its four letters. The length field can express at most 65535.
void put_string(std::string& out, const std::string& text) {
    out += static_cast<char>((text.size() >> 8) & 0xFF);
    out += static_cast<char>(text.size() & 0xFF);
    out += text;
}

// Puts the fixed header before an MQTT body: the type and flags byte, then the body length in
// groups of seven bits, lowest group first, with 0x80 set on a byte that has a successor. A length
// of 321 (2 x 128 + 65) gives 0xC1 0x02.
std::string packet(std::uint8_t first, const std::string& body) {
    std::string out(1, static_cast<char>(first));
    std::size_t length = body.size();
    // Runs at least once, so an empty body still gets its length byte of 0.
    do {
        std::uint8_t byte = length & 0x7F;
        length >>= 7;
        if (length > 0) byte |= 0x80;
        out += static_cast<char>(byte);
    } while (length > 0);
    return out + body;
}

}  // namespace

// Resolves the host, then tries its addresses in turn, waiting in slices so that the stop flag is
// noticed. On success the caller owns the non-blocking descriptor left in socket. When the address
// loop ends without success, socket is -1.
bool connect_to(int& socket, const std::string& host, int port, const std::atomic<bool>& stop) {
    auto lookup = std::make_shared<Lookup>();
    // getaddrinfo offers no way to interrupt it, so it runs detached on its own copies of host and
    // port, and a stop need not wait for the resolver.
    std::thread([lookup, host, port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) found = nullptr;
        std::lock_guard lock(lookup->mutex);
        // The waiting side has gone, so the list has to be freed here or it would leak.
        if (lookup->abandoned) {
            if (found) ::freeaddrinfo(found);
            return;
        }
        lookup->result = found;
        lookup->done = true;
        lookup->done_signal.notify_all();
    }).detach();

    addrinfo* list = nullptr;
    {
        std::unique_lock lock(lookup->mutex);
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!lookup->done) {
            // The mutex is held at this point, so the resolver cannot slip a result in between the
            // test of done and the setting of abandoned.
            if (stop.load() || std::chrono::steady_clock::now() >= give_up) {
                lookup->abandoned = true;
                return false;
            }
            // Setting the stop flag does not wake this wait, hence the 200 ms slices. The wait
            // releases the mutex, which the resolver needs to store its result.
            lookup->done_signal.wait_for(lock, std::chrono::milliseconds(200));
        }
        list = lookup->result;
        lookup->result = nullptr;
    }
    if (!list) return false;
    auto close_socket = [&] {
        if (socket >= 0) ::close(socket);
        socket = -1;
    };
    for (addrinfo* a = list; a; a = a->ai_next) {
        if (stop.load()) break;
        // Drops the descriptor of the address that failed before, which would leak once socket is
        // overwritten.
        close_socket();
        socket = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (socket < 0) continue;
        if (::connect(socket, a->ai_addr, a->ai_addrlen) == 0) {
            ::freeaddrinfo(list);
            return true;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is awaited
        // below. Other errors move on to the next address.
        if (errno != EINPROGRESS && errno != EWOULDBLOCK) continue;
        // 60 waits of 250 ms allow about 15 seconds for each address.
        for (int step = 0; step < 60 && !stop.load(); ++step) {
            pollfd p{socket, POLLOUT, 0};
            int rc = ::poll(&p, 1, 250);
            if (rc < 0 && errno != EINTR) break;
            if (rc <= 0) continue;
            int error = 0;
            socklen_t size = sizeof error;
            // A socket also turns writable when the connection attempt has failed, so SO_ERROR has
            // to decide.
            if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
                ::freeaddrinfo(list);
                return true;
            }
            break;
        }
    }
    ::freeaddrinfo(list);
    close_socket();
    return false;
}

// Sends everything or returns false. After false, part of the data may already be out, so the feed
// loops end the connection instead of sending again.
bool send_all(int socket, const char* data, std::size_t length, const std::atomic<bool>& stop) {
    int waited_ms = 0;
    while (length > 0) {
        if (stop.load()) return false;
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default.
        ssize_t sent = ::send(socket, data, length, MSG_NOSIGNAL);
        if (sent > 0) {
            data += sent;
            length -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) return false;
        pollfd p{socket, POLLOUT, 0};
        ::poll(&p, 1, 250);
        // The sum covers the whole call and progress does not reset it; the 40th blocked pass
        // brings it to 10000 and gives up.
        waited_ms += 250;
        if (waited_ms > 9999) return false;
    }
    return true;
}

// ---- DX cluster ----

std::string cluster_login(const std::string& call) {
    std::string normal = feed_call(call);
    // An empty call stays an empty login, and next_step then sends nothing at all.
    return normal.empty() ? std::string() : normal + "-16";
}

std::optional<ClusterSpot> parse_cluster_line(const std::string& text) {
    if (text.rfind("DX de ", 0) != 0) return std::nullopt;
    std::size_t colon = text.find(':', 6);
    if (colon == std::string::npos) return std::nullopt;
    std::string spotter = text.substr(6, colon - 6);
    // Cuts the spotter at its first dash: "DX de N0CALL-#: 14025.0 ..." hands "N0CALL" to
    // feed_call.
    if (auto dash = spotter.find('-'); dash != std::string::npos) spotter.resize(dash);
    std::istringstream rest(text.substr(colon + 1));
    std::string frequency, dx;
    if (!(rest >> frequency >> dx)) return std::nullopt;
    // The frequency serves only as a test of the line's shape and is not kept in the spot.
    if (frequency.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    ClusterSpot spot{feed_call(spotter), feed_call(dx)};
    // One usable call is enough, so either field of a returned spot may be empty, but not both.
    if (spot.spotter.empty() && spot.dx.empty()) return std::nullopt;
    return spot;
}

ClusterSession::ClusterSession(std::string login) : login_(std::move(login)) {}

// Runs raw bytes through the telnet filter and the line splitter, and returns the text to send
// back, empty for none. Unfinished lines and half-read telnet commands stay in members, so a read
// may end at any byte. now counts seconds since the connection was made.
std::string ClusterSession::receive(const char* data, std::size_t length, double now) {
    bool prompt = false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        if (telnet_skip_ > 0) {
            --telnet_skip_;
        } else if (byte == 0xFF) {
            // 0xFF starts a telnet command such as IAC WILL option; it and the next two bytes are
            // kept out of the text.
            telnet_skip_ = 2;
        } else if (byte == '\n') {
            std::string text = rstrip(std::move(pending_));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // collects in it.
            pending_.clear();
            if (logged_in_ && !text.empty() && text.back() == '>') prompt = true;
            line(text);
        } else if (byte >= 0x20 && byte <= 0x7E) {
            // Carriage returns and other control bytes fall through and are dropped. The cap
            // bounds the memory used when no newline comes; what exceeds it is lost.
            if (pending_.size() < 512) pending_ += static_cast<char>(byte);
        }
    }
    // A prompt need not end in a newline, so the unfinished tail is tested as well. Before the
    // login a '>' means nothing.
    if (logged_in_) {
        std::string tail = rstrip(pending_);
        if (!tail.empty() && tail.back() == '>') prompt = true;
    }
    return next_step(now, prompt);
}

// Two steps that each happen once: the login, then the commands that follow it. A single call
// performs at most one of them, and the returned text is what the caller must send.
std::string ClusterSession::next_step(double now, bool prompt) {
    if (login_.empty()) return {};
    if (!logged_in_) {
        std::string text = rstrip(ascii_upper(pending_));
        bool asks = !text.empty() && text.back() == ':' &&
                    (text.find("CALL") != std::string::npos || text.find("LOGIN") != std::string::npos);
        // Logs in on a tail such as "Please enter your call:", or from 20 seconds after connecting
        // when no such question was recognised.
        if (!asks && now < 20) return {};
        logged_in_ = true;
        // No newline ended the login question, so it would otherwise stay glued to the front of
        // the node's next line.
        pending_.clear();
        login_time_ = now;
        return login_ + "\r\n";
    }
    if (commands_sent_) return {};
    // Waits for a '>' prompt, or for 15 seconds after the login if none shows up.
    if (!prompt && now - login_time_ < 15) return {};
    // Set before the software is looked at, so a node that gets no commands counts as finished
    // too. From here on line() no longer tries to identify the software.
    commands_sent_ = true;
    if (software_ == "AR-Cluster") return {};
    if (software_ == "DXSpider") return "SET/SKIMMER\r\n";
    // Reached by CC Cluster and by nodes whose software was not recognised.
    return "SET/SKIMMER\r\nSET/FT8\r\nSET/FT4\r\n";
}

// Names the node software from the first line that mentions one, which then sticks, and collects
// spots. Spots are picked up whatever the login state.
void ClusterSession::line(const std::string& text) {
    if (software_.empty() && !commands_sent_) {
        std::string u = ascii_upper(text);
        auto has = [&](const char* name) { return u.find(name) != std::string::npos; };
        if (has("CC CLUSTER") || has("CC-CLUSTER") || has("CCCLUSTER")) software_ = "CC Cluster";
        else if (has("DXSPIDER") || has("DX SPIDER")) software_ = "DXSpider";
        else if (has("AR-CLUSTER") || has("AR CLUSTER")) software_ = "AR-Cluster";
    }
    // Other text, such as a prompt, may precede the spot on its line, while the parser insists on
    // "DX de " at the start.
    if (auto at = text.find("DX de "); at != std::string::npos)
        if (auto spot = parse_cluster_line(text.substr(at))) spots_.push_back(std::move(*spot));
}

std::vector<ClusterSpot> ClusterSession::take_spots() {
    std::vector<ClusterSpot> out;
    // The swap empties the session's list, so a spot is handed out once.
    out.swap(spots_);
    return out;
}

// Each round waits for the schedule, connects to the first node that answers, runs one session
// until it breaks off, and then chooses where the next round starts. It returns when stop is set
// or wait_for gives false.
void OnlineCalls::cluster() {
    FeedSchedule schedule(state_path(), "cluster", config_.clock, start_);
    const std::string login = cluster_login(config_.receiver_call);
    std::size_t first = 0;
    const std::size_t count = config_.clusters.size();
    while (!stop_.load()) {
        if (!wait_for(schedule)) return;
        schedule.attempt();
        const double attempt_at = steady_seconds();
        Socket socket;
        std::optional<std::size_t> used;
        for (std::size_t k = 0; k < count && !used; ++k) {
            // Goes round the list from first: with three nodes and first = 2 the order is 2, 0, 1.
            const std::size_t index = (first + k) % count;
            if (connect_to(socket.fd, config_.clusters[index].host, config_.clusters[index].port, stop_)) used = index;
            if (stop_.load()) break;
        }
        bool delivered = false;
        if (used) {
            connections_ += 1;
            const dxcluster::Node& node = config_.clusters[*used];
            const double connected_at = steady_seconds();
            double last_received = connected_at;
            bool reported_healthy = false, announced = false;
            ClusterSession session(login);
            char buffer[8192];
            while (!stop_.load()) {
                int ready = poll_read(socket.fd, 1000);
                if (ready < 0) break;
                std::string reply;
                bool got = false;
                // The session's clock starts at the connection, which is what the 20 second login
                // limit in next_step relies on.
                const double since = steady_seconds() - connected_at;
                if (ready > 0) {
                    ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
                    if (n == 0) break;
                    if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) break;
                    if (n > 0) {
                        got = true;
                        reply = session.receive(buffer, static_cast<std::size_t>(n), since);
                    } else {
                        reply = session.idle(since);
                    }
                } else {
                    reply = session.idle(since);
                }
                if (!reply.empty() && !send_all(socket.fd, reply.data(), reply.size(), stop_)) break;
                const double now = steady_seconds();
                // Received bytes alone renew last_received; after more than 300 seconds without
                // them the connection is given up.
                if (!got) {
                    if (now - last_received > 300) break;
                    continue;
                }
                // Measured from the start of the attempt and reported once per connection, on a
                // pass that brought data.
                if (!reported_healthy && now - attempt_at > 600) {
                    schedule.healthy();
                    reported_healthy = true;
                }
                for (const auto& spot : session.take_spots()) {
                    add(spot.dx);
                    add(spot.spotter);
                    cluster_spots_ += 1;
                    delivered = true;
                    if (!announced) {
                        announced = true;
                        tell("Callsign check: DX cluster " + node.host + ":" + std::to_string(node.port) + " (" +
                             (session.software().empty() ? std::string("cluster") : session.software()) +
                             ") logged in as " + login + ", spots arriving");
                    }
                }
                last_received = now;
            }
        }
        socket.close();
        schedule.closed();
        if (stop_.load()) return;
        // A node that connected but brought no spots is moved to the back for the next round,
        // while one that delivered is tried first again. If none connected, first stays as it was.
        if (!delivered) {
            failures_ += 1;
            if (used) first = (*used + 1) % count;
        } else {
            first = *used;
        }
    }
}

// ---- MQTT ----

std::string mqtt_connect(const std::string& client_id, int keep_alive) {
    std::string body;
    put_string(body, "MQTT");
    // Protocol level 4 is MQTT 3.1.1. The flag 0x02 on its own asks for a clean session, with no
    // user name, password or will.
    body += static_cast<char>(4);
    body += static_cast<char>(0x02);
    body += static_cast<char>((keep_alive >> 8) & 0xFF);
    body += static_cast<char>(keep_alive & 0xFF);
    put_string(body, client_id);
    return packet(0x10, body);
}

std::string mqtt_subscribe(int packet_id, const std::vector<std::string>& topics) {
    std::string body;
    body += static_cast<char>((packet_id >> 8) & 0xFF);
    body += static_cast<char>(packet_id & 0xFF);
    for (const auto& topic : topics) {
        put_string(body, topic);
        // Requests QoS 0, the only level mqtt_publish accepts.
        body += static_cast<char>(0);
    }
    return packet(0x82, body);
}

std::string mqtt_pingreq() { return std::string("\xC0\x00", 2); }
std::string mqtt_disconnect() { return std::string("\xE0\x00", 2); }

// In an MQTT filter + matches exactly one topic level and # matches everything below, so each
// filter fixes the mode alone.
std::vector<std::string> pskreporter_topics() {
    std::vector<std::string> topics;
    for (const char* mode : {"PSK31", "PSK63", "RTTY", "OLIVIA", "CW"})
        topics.push_back(std::string("pskr/filter/v2/+/") + mode + "/#");
    return topics;
}

// Takes one complete packet off the front of the buffer. While the header or body is incomplete it
// returns nothing and consumes nothing, so the next call parses again from the first byte. Once
// failed_ is set no more packets come out.
std::optional<MqttPacket> MqttReader::next() {
    if (failed_ || buffer_.size() < 2) return std::nullopt;
    std::size_t length = 0, at = 1;
    for (int shift = 0;; shift += 7) {
        if (at >= buffer_.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(buffer_[at++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (!(byte & 0x80)) break;
        // at - 1 is the number of length bytes read. MQTT allows four, so a fourth that announces
        // another is malformed.
        if (at - 1 >= 4) {
            failed_ = true;
            return std::nullopt;
        }
    }
    // Two length bytes reach only 16383, so the 1 MiB limit matters from three on. Testing it
    // before the body arrives avoids buffering an oversized packet.
    if (at - 1 >= 3 && length > 1048576) {
        failed_ = true;
        return std::nullopt;
    }
    if (buffer_.size() < at + length) return std::nullopt;
    MqttPacket p;
    const auto first = static_cast<unsigned char>(buffer_[0]);
    p.type = first >> 4;
    p.flags = first & 0x0F;
    p.body = buffer_.substr(at, length);
    buffer_.erase(0, at + length);
    return p;
}

std::optional<std::pair<std::string, std::string>> mqtt_publish(const MqttPacket& packet) {
    // Type 3 is PUBLISH and the bits 0x06 are its QoS. At QoS 0 no packet identifier follows the
    // topic, so the payload starts right at 2 + length.
    if (packet.type != 3 || (packet.flags & 0x06) != 0 || packet.body.size() < 2) return std::nullopt;
    const std::size_t length = (static_cast<unsigned char>(packet.body[0]) << 8) | static_cast<unsigned char>(packet.body[1]);
    if (packet.body.size() < length + 2) return std::nullopt;
    return std::make_pair(packet.body.substr(2, length), packet.body.substr(2 + length));
}

// Scans the text for the two keys rather than parsing JSON. Each key yields at most one call, from
// its first occurrence that is followed by a colon and a quoted string; the "sc" call comes first.
std::vector<std::string> pskreporter_calls(const std::string& payload) {
    std::vector<std::string> calls;
    for (const char* key : {"\"sc\"", "\"rc\""}) {
        std::size_t from = 0;
        for (;;) {
            std::size_t at = payload.find(key, from);
            if (at == std::string::npos) break;
            // Lets the search go on behind a match that turns out to be a value, or a key without
            // a string.
            from = at + 1;
            std::size_t i = at + 4;
            auto skip = [&] {
                while (i < payload.size() && std::isspace(static_cast<unsigned char>(payload[i]))) ++i;
            };
            skip();
            if (i >= payload.size() || payload[i] != ':') continue;
            ++i;
            skip();
            if (i >= payload.size() || payload[i] != '"') continue;
            std::size_t close = payload.find('"', i + 1);
            if (close == std::string::npos) break;
            std::string call = feed_call(payload.substr(i + 1, close - i - 1));
            if (!call.empty()) calls.push_back(call);
            break;
        }
    }
    return calls;
}

// Each round makes one connection and goes through CONNECT, the broker's acceptance, SUBSCRIBE and
// then the stream of reports. Leaving the inner loops for whatever reason leads to
// schedule.closed() and the next wait.
void OnlineCalls::mqtt() {
    FeedSchedule schedule(state_path(), "mqtt", config_.clock, start_);
    std::mt19937 generator(std::random_device{}());
    while (!stop_.load()) {
        if (!wait_for(schedule)) return;
        schedule.attempt();
        const double attempt_at = steady_seconds();
        Socket socket;
        bool got_message = false;
        if (connect_to(socket.fd, config_.mqtt_host, config_.mqtt_port, stop_)) {
            connections_ += 1;
            char id[32];
            // A broker drops an existing client when another connects under the same identifier,
            // so the random part keeps instances apart. Eight fixed characters, eight hex digits
            // and the final zero fit in id.
            std::snprintf(id, sizeof id, "morlith-%08x", static_cast<unsigned>(generator()));
            const std::string hello = mqtt_connect(id, 120);
            if (send_all(socket.fd, hello.data(), hello.size(), stop_)) {
                double last_packet = steady_seconds(), last_ping = last_packet;
                bool subscribed = false, reported_healthy = false;
                MqttReader reader;
                char buffer[16384];
                auto send = [&](const std::string& bytes) { return send_all(socket.fd, bytes.data(), bytes.size(), stop_); };
                bool ended = false;
                while (!stop_.load() && !reader.failed() && !ended) {
                    int ready = poll_read(socket.fd, 1000);
                    if (ready < 0) break;
                    if (ready > 0) {
                        ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
                        if (n == 0) break;
                        if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != EINTR) break;
                        if (n > 0) reader.feed(buffer, static_cast<std::size_t>(n));
                    }
                    const double now = steady_seconds();
                    if (subscribed && !reported_healthy && now - attempt_at > 600) {
                        schedule.healthy();
                        reported_healthy = true;
                    }
                    // One read can hold several packets or only part of one. Any complete packet,
                    // ping answers included, renews last_packet.
                    while (auto p = reader.next()) {
                        last_packet = now;
                        if (p->type == 2) {
                            // Type 2 is CONNACK, whose second byte is 0 when the broker accepts.
                            // Subscribing waits for that answer, and a refusal ends the
                            // connection.
                            if (p->body.size() < 2 || p->body[1] != 0 || !send(mqtt_subscribe(1, pskreporter_topics()))) {
                                ended = true;
                                break;
                            }
                            subscribed = true;
                        } else if (auto message = mqtt_publish(*p)) {
                            for (const auto& call : pskreporter_calls(message->second)) add(call);
                            mqtt_spots_ += 1;
                            got_message = true;
                        }
                    }
                    if (ended) break;
                    // Pinging after 60 seconds stays well inside the 120 second keep-alive
                    // promised in CONNECT.
                    if (now - last_ping > 60) {
                        if (!send(mqtt_pingreq())) break;
                        last_ping = now;
                    }
                    // After 180 seconds without a packet, pings have gone unanswered too. The 30
                    // seconds for reaching the subscription include the time spent connecting.
                    if (now - last_packet > 180 || (!subscribed && now - attempt_at > 30)) break;
                }
                if (stop_.load()) {
                    // The goodbye goes out even though the stop flag is up.
                    const std::atomic<bool> never{false};
                    const std::string bye = mqtt_disconnect();
                    send_all(socket.fd, bye.data(), bye.size(), never);
                }
            }
        }
        schedule.closed();
        if (stop_.load()) return;
        if (!got_message) failures_ += 1;
    }
}

}  // namespace callsign
