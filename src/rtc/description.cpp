/*
 * Parses and writes the texts two peers exchange to connect: candidate lines, STUN server URLs and
 * whole session descriptions. Each constructor that takes such text checks it field by field and
 * throws std::invalid_argument on the first thing it cannot accept, so an object that exists has
 * passed those checks. A parsed description builds its candidates through the Candidate
 * constructor, and generateSdp() writes them back through candidate(). Whether an address may be
 * contacted is a separate question, answered by usable() and not by parsing.
 */
#include "rtc/description.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <random>
#include <sstream>
#include <stdexcept>

#include "rtc/configuration.hpp"

namespace rtc {

namespace {

// The exception type matters: the description parser catches exactly std::invalid_argument to skip
// one unreadable candidate.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument(what); }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Splits at runs of spaces and tabs; leading, trailing and doubled blanks give no empty words, so
// callers can count fields by index.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t') ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Succeeds only when the whole text is one number that fits T: "12x", an empty text and, for an
// unsigned T, "-1" all fail.
template <typename T>
bool number(std::string_view text, T& value) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

// ICE credentials and tokens: printable, no spaces; bounded so a hostile text stays small.
bool token(std::string_view text, std::size_t most) {
    if (text.empty() || text.size() > most) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 127; });
}

// Returns the digest in upper case, so equal digests written in different case give equal text.
// Throws on any other shape.
std::string normal_fingerprint(std::string_view text) {
    // 32 bytes as hex pairs separated by colons.
    if (text.size() != 32 * 3 - 1) bad("fingerprint is not a sha-256 digest");
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        char& c = out[i];
        // Each byte takes three characters, so indexes 2, 5, 8 and so on must be colons and all
        // others hex digits.
        if (i % 3 == 2) {
            if (c != ':') bad("fingerprint is not a sha-256 digest");
        } else {
            if (!std::isxdigit(static_cast<unsigned char>(c))) bad("fingerprint is not a sha-256 digest");
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
    }
    return out;
}

}  // namespace

// ---- candidates

Candidate::Candidate(std::string text, std::string mid) : mid_(std::move(mid)) {
    // The view points into the by-value parameter, which lives until the constructor ends; what is
    // kept is copied out through words().
    std::string_view view(text);
    while (!view.empty() && (view.back() == '\r' || view.back() == '\n' || view.back() == ' ')) view.remove_suffix(1);
    if (starts_with(view, "a=")) view.remove_prefix(2);
    if (!starts_with(view, "candidate:")) bad("not a candidate");
    view.remove_prefix(10);
    const auto w = words(view);
    // The fixed fields are foundation, component, transport, priority, address, port, "typ" and
    // the type, so w[0] to w[7] exist after this check.
    if (w.size() < 8 || w[6] != "typ") bad("candidate has too few fields");
    if (!token(w[0], 32)) bad("bad candidate foundation");
    foundation_ = w[0];
    if (!number(w[1], component_) || component_ < 1 || component_ > 256) bad("bad candidate component");
    if (!token(w[2], 16)) bad("bad candidate transport");
    transport_ = w[2];
    if (!number(w[3], priority_)) bad("bad candidate priority");
    if (!token(w[4], 255)) bad("bad candidate address");
    address_ = w[4];
    // Port 0 passes here and is turned down later by usable().
    unsigned port = 0;
    if (!number(w[5], port) || port > 65535) bad("bad candidate port");
    port_ = static_cast<std::uint16_t>(port);
    if (w[7] == "host") type_ = Type::Host;
    else if (w[7] == "srflx") type_ = Type::ServerReflexive;
    else if (w[7] == "prflx") type_ = Type::PeerReflexive;
    else if (w[7] == "relay") type_ = Type::Relayed;
    else bad("bad candidate type");
    // Extra fields such as a related address are not interpreted, only kept with single spaces
    // between them, so that candidate() can write them back.
    for (std::size_t i = 8; i < w.size(); ++i) {
        if (!token(w[i], 255)) bad("bad candidate field");
        tail_ += ' ';
        tail_ += w[i];
    }
}

std::string Candidate::candidate() const {
    // Indexed by the value of type_, so the order must match the enumerators of Type.
    static const char* const names[] = {"host", "srflx", "prflx", "relay"};
    std::ostringstream out;
    out << "candidate:" << foundation_ << ' ' << component_ << ' ' << transport_ << ' ' << priority_ << ' '
        << address_ << ' ' << port_ << " typ " << names[static_cast<int>(type_)] << tail_;
    return out.str();
}

// Says whether connectivity checks may go to this candidate: UDP, component 1, a real port and a
// literal unicast address that is not link-local. Loopback depends on the argument. Names are
// never resolved here.
bool Candidate::usable(bool allow_loopback) const {
    if (!iequals(transport_, "udp") || component_ != 1 || port_ == 0) return false;
    unsigned char v6[16];
    in_addr v4{};
    if (inet_pton(AF_INET, address_.c_str(), &v4) == 1) {
        const std::uint32_t a = ntohl(v4.s_addr);
        if (a == 0 || a == 0xFFFFFFFFu) return false;                 // unspecified, broadcast
        if ((a >> 28) == 0xE) return false;                          // 224.0.0.0/4 multicast
        if ((a >> 16) == 0xA9FE) return false;                       // 169.254.0.0/16 link-local
        if ((a >> 24) == 0) return false;                            // 0.0.0.0/8 "this network"
        if ((a >> 24) == 127) return allow_loopback;
        return true;
    }
    if (inet_pton(AF_INET6, address_.c_str(), v6) == 1) {
        static const unsigned char zero[16] = {};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(v6, zero, 16) == 0) return false;  // ::
        // Must come before the IPv4-compatible check below, which also matches ::1 and would
        // refuse it even when loopback is allowed.
        if (std::memcmp(v6, zero, 15) == 0 && v6[15] == 1) return allow_loopback;  // ::1
        if (std::memcmp(v6, mapped, 12) == 0) {
            // An IPv4 address in IPv6 form gets the IPv4 rules.
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, v6 + 12, text, sizeof text);
            Candidate copy = *this;
            copy.address_ = text;
            return copy.usable(allow_loopback);
        }
        if (std::memcmp(v6, zero, 12) == 0) return false;     // IPv4-compatible, deprecated
        if (v6[0] == 0xFF) return false;                      // multicast
        // The mask keeps the top two bits of the second byte, so fe80 through febf match.
        if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;  // fe80::/10 link-local
        return true;
    }
    return false;  // a host name (mDNS ".local" included) or garbage
}

// ---- ICE servers

IceServer::IceServer(const std::string& url) {
    // Both branches below leave the bare host in `host` and either nothing or ":port" in `rest`,
    // so the port is read in one place.
    std::string_view rest(url);
    if (starts_with(rest, "stun:")) rest.remove_prefix(5);
    else bad("unsupported ICE server \"" + url + "\"");
    std::string_view host = rest;
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
        const auto close = rest.find(']');
        if (close == std::string_view::npos) bad("bad ICE server \"" + url + "\"");
        host = rest.substr(1, close - 1);
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':') bad("bad ICE server \"" + url + "\"");
    } else {
        // Without a colon, npos makes substr take the whole text as host. "example.org:3479"
        // splits into "example.org" and ":3479".
        const auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
    }
    // An empty rest keeps the default port, but a colon with nothing after it is an error, since
    // number() refuses empty text.
    if (!rest.empty()) {
        unsigned value = 0;
        if (!number(rest.substr(1), value) || value == 0 || value > 65535) bad("bad ICE server port in \"" + url + "\"");
        port = static_cast<std::uint16_t>(value);
    }
    // The refused characters would mean a path, query, fragment or user part, none of which
    // belongs in a host.
    if (host.empty() || host.size() > 253 || host.find_first_of(" /?#@") != std::string_view::npos)
        bad("bad ICE server host in \"" + url + "\"");
    hostname = std::string(host);
}

// ---- descriptions

Description::Description(Type type, std::string mid, std::string ice_ufrag, std::string ice_pwd,
                         std::string fingerprint, Role role, std::uint16_t sctp_port, std::size_t max_message_size)
    : type_(type), mid_(std::move(mid)), ice_ufrag_(std::move(ice_ufrag)), ice_pwd_(std::move(ice_pwd)),
      fingerprint_(std::move(fingerprint)), role_(role), sctp_port_(sctp_port), max_message_size_(max_message_size) {
    // Two random draws are mixed and masked, which keeps the decimal session id well within a
    // signed 64-bit integer.
    std::random_device random;
    session_id_ = std::to_string((std::uint64_t(random()) << 20 ^ random()) & 0x3FFFFFFFFFFFFFull);
}

// Reads the text in one pass, line by line, and settles what depends on several lines only after
// the loop: which level's value wins, the default role and the candidates' mid.
Description::Description(const std::string& sdp, const std::string& type) {
    if (type == "offer") type_ = Type::Offer;
    else if (type == "answer") type_ = Type::Answer;
    else bad("description type \"" + type + "\" is not offer or answer");
    if (sdp.size() > 65536) bad("description too long");

    // Attributes at session level, then those of our media section, which win.
    std::string session_ufrag, session_pwd, session_fingerprint, session_setup;
    std::string ufrag, pwd, fingerprint, setup;
    bool seen_version = false, in_media = false, ours = false, found = false;
    std::size_t start = 0;
    while (start < sdp.size()) {
        // A last line without a newline still counts; start then moves past the end and stops the
        // loop.
        std::size_t end = sdp.find('\n', start);
        if (end == std::string::npos) end = sdp.size();
        std::string_view line(sdp.data() + start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=') bad("bad description line");
        // The first non-empty line must be the version line; everything else is looked at only
        // after it.
        if (!seen_version) {
            if (line != "v=0") bad("description does not start with v=0");
            seen_version = true;
            continue;
        }
        if (line[0] == 'o') {
            const auto w = words(line.substr(2));
            // An unsuitable session id is ignored rather than refused, because nothing else in the
            // parsing depends on it.
            if (w.size() >= 2 && token(w[1], 32)) session_id_ = w[1];
            continue;
        }
        if (line[0] == 'm') {
            const auto w = words(line.substr(2));
            if (w.size() < 4) bad("bad media line");
            in_media = true;
            // Cleared for every media line, so the attributes of a second data section cannot
            // overwrite those of the first.
            ours = false;
            // Checked before `found`, so an audio or video section is refused even after a data
            // section was accepted.
            if (w[0] != "application") bad("only data channels are supported");
            if (found) continue;  // a second data section is left unanswered
            if ((w[2] == "UDP/DTLS/SCTP" || w[2] == "DTLS/SCTP") && w[3] == "webrtc-datachannel") {
                ours = found = true;
            } else {
                bad("media section is not a data channel");
            }
            continue;
        }
        if (line[0] != 'a') continue;
        std::string_view attribute = line.substr(2), value;
        // An attribute without a colon, such as end-of-candidates, keeps its whole text as name
        // and an empty value.
        if (const auto colon = attribute.find(':'); colon != std::string_view::npos) {
            value = attribute.substr(colon + 1);
            attribute = attribute.substr(0, colon);
        }
        // From here on, an attribute is either at session level or in our own section.
        if (in_media && !ours) continue;
        const bool media = in_media;
        if (attribute == "ice-ufrag") {
            if (!token(value, 256)) bad("bad ice-ufrag");
            (media ? ufrag : session_ufrag) = value;
        } else if (attribute == "ice-pwd") {
            if (!token(value, 256)) bad("bad ice-pwd");
            (media ? pwd : session_pwd) = value;
        } else if (attribute == "fingerprint") {
            const auto w = words(value);
            // Digests of other hash kinds are passed over, so a description may list several; one
            // with no sha-256 digest fails after the loop. A malformed sha-256 digest throws at
            // once.
            if (w.size() == 2 && iequals(w[0], "sha-256")) (media ? fingerprint : session_fingerprint) = normal_fingerprint(w[1]);
        } else if (attribute == "setup") {
            (media ? setup : session_setup) = value;
        } else if (attribute == "mid" && media) {
            if (!token(value, 32)) bad("bad mid");
            mid_ = value;
        } else if (attribute == "sctp-port" && media) {
            unsigned port = 0;
            if (!number(value, port) || port == 0 || port > 65535) bad("bad sctp-port");
            sctp_port_ = static_cast<std::uint16_t>(port);
        } else if (attribute == "max-message-size" && media) {
            std::size_t size = 0;
            if (!number(value, size)) bad("bad max-message-size");
            max_message_size_ = size;
        } else if (attribute == "candidate" && media) {
            // Candidates past the 64th are dropped silently, which bounds the memory and work one
            // description can cause.
            if (candidates_.size() < 64) {
                try {
                    // The split at the colon took the prefix off, and Candidate requires it. mid_
                    // may not be known yet at this point; the last step of this constructor
                    // corrects that.
                    candidates_.emplace_back(std::string("candidate:") + std::string(value), mid_);
                } catch (const std::invalid_argument&) {
                    // an unreadable candidate line costs only itself
                }
            }
        } else if (attribute == "end-of-candidates") {
            end_of_candidates_ = true;
        }
    }
    if (!found) bad("description has no data channel section");
    // Each value falls back on its own: a section may give its own ufrag and password yet take the
    // fingerprint from session level.
    ice_ufrag_ = ufrag.empty() ? session_ufrag : ufrag;
    ice_pwd_ = pwd.empty() ? session_pwd : pwd;
    fingerprint_ = fingerprint.empty() ? session_fingerprint : fingerprint;
    if (ice_ufrag_.empty() || ice_pwd_.empty()) bad("description has no ICE credentials");
    if (fingerprint_.empty()) bad("description has no sha-256 fingerprint");
    const std::string& role = setup.empty() ? session_setup : setup;
    // A missing setup line means actpass in an offer and active in an answer.
    if (role == "actpass") role_ = Role::ActPass;
    else if (role == "active") role_ = Role::Active;
    else if (role == "passive") role_ = Role::Passive;
    else if (role.empty()) role_ = type_ == Type::Offer ? Role::ActPass : Role::Active;
    else bad("bad setup \"" + role + "\"");
    // An offer may leave the DTLS role open, but the answer has to settle it, or neither side
    // would know who starts the handshake.
    if (type_ == Type::Answer && role_ == Role::ActPass) bad("an answer cannot be actpass");
    // The mid line may follow candidate lines, so each candidate is rebuilt from its own text with
    // the final mid_. This relies on candidate() writing only what the constructor accepts.
    for (auto& candidate : candidates_) candidate = Candidate(candidate.candidate(), mid_);
}

std::string Description::generateSdp() const {
    // Indexed by the value of role_, so the order must match the enumerators of Role.
    static const char* const roles[] = {"actpass", "active", "passive"};
    std::ostringstream out;
    out << "v=0\r\n"
        << "o=- " << (session_id_.empty() ? "0" : session_id_) << " 2 IN IP4 127.0.0.1\r\n"
        << "s=-\r\n"
        << "t=0 0\r\n"
        << "a=group:BUNDLE " << mid_ << "\r\n"
        << "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        << "c=IN IP4 0.0.0.0\r\n"
        << "a=mid:" << mid_ << "\r\n"
        << "a=ice-ufrag:" << ice_ufrag_ << "\r\n"
        << "a=ice-pwd:" << ice_pwd_ << "\r\n"
        << "a=ice-options:trickle\r\n"
        << "a=fingerprint:sha-256 " << fingerprint_ << "\r\n"
        << "a=setup:" << roles[static_cast<int>(role_)] << "\r\n"
        << "a=sctp-port:" << sctp_port_ << "\r\n"
        << "a=max-message-size:" << max_message_size_ << "\r\n";
    // candidate() already begins with "candidate:", so only "a=" is added. These lines belong to
    // the media section and must stay after its m= line.
    for (const auto& candidate : candidates_) out << "a=" << candidate.candidate() << "\r\n";
    if (end_of_candidates_) out << "a=end-of-candidates\r\n";
    return out.str();
}

}  // namespace rtc
