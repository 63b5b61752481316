#pragma once
// Session descriptions and ICE candidates of a WebRTC peer that carries data channels only:
// one `m=application … UDP/DTLS/SCTP webrtc-datachannel` section, read from and written as
// SDP text. Reading throws std::invalid_argument on any text that is not such a description.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

// One ICE candidate as its SDP attribute text ("candidate:…", with or without "a=") and the
// media-stream identification it belongs to.
class Candidate {
public:
    enum class Type { Host, ServerReflexive, PeerReflexive, Relayed };

    // Reads the text; throws std::invalid_argument when it is not a candidate attribute.
    Candidate(std::string candidate, std::string mid = {});

    std::string candidate() const;  // "candidate:…" without "a="
    std::string mid() const { return mid_; }
    operator std::string() const { return candidate(); }

    std::string foundation() const { return foundation_; }
    int component() const { return component_; }
    std::string transport() const { return transport_; }  // as written, e.g. "UDP" or "udp"
    std::uint32_t priority() const { return priority_; }
    std::string address() const { return address_; }  // an IP address or a host name
    std::uint16_t port() const { return port_; }
    Type type() const { return type_; }

    // Whether a remote peer may make us send checks to this candidate: UDP, component 1, a
    // numeric unicast address that is not unspecified, link-local, multicast or broadcast,
    // and loopback only when `allow_loopback`. Host names (mDNS ".local" included) never pass.
    bool usable(bool allow_loopback) const;

private:
    std::string foundation_;
    int component_ = 0;
    std::string transport_;
    std::uint32_t priority_ = 0;
    std::string address_;
    std::uint16_t port_ = 0;
    Type type_ = Type::Host;
    std::string tail_;  // everything after the type, kept for writing back
    std::string mid_;
};

class Description {
public:
    enum class Type { Offer, Answer };
    enum class Role { ActPass, Active, Passive };  // a=setup

    // Reads SDP text of the given type ("offer" or "answer"); throws std::invalid_argument.
    Description(const std::string& sdp, const std::string& type);
    // A description of ours, filled in by the peer connection.
    Description(Type type, std::string mid, std::string ice_ufrag, std::string ice_pwd,
                std::string fingerprint, Role role, std::uint16_t sctp_port, std::size_t max_message_size);

    Type type() const { return type_; }
    std::string typeString() const { return type_ == Type::Offer ? "offer" : "answer"; }
    std::string generateSdp() const;
    operator std::string() const { return generateSdp(); }

    std::string mid() const { return mid_; }
    std::string iceUfrag() const { return ice_ufrag_; }
    std::string icePwd() const { return ice_pwd_; }
    std::string fingerprint() const { return fingerprint_; }  // sha-256, "AB:CD:…" upper case
    Role role() const { return role_; }
    std::uint16_t sctpPort() const { return sctp_port_; }
    std::size_t maxMessageSize() const { return max_message_size_; }
    // The candidates written in the description itself (not trickled), in order; lines that
    // are not readable candidates are left out.
    const std::vector<Candidate>& candidates() const { return candidates_; }
    bool endOfCandidates() const { return end_of_candidates_; }

private:
    Type type_ = Type::Offer;
    std::string session_id_;
    std::string mid_ = "0";
    std::string ice_ufrag_, ice_pwd_, fingerprint_;
    Role role_ = Role::ActPass;
    std::uint16_t sctp_port_ = 5000;
    std::size_t max_message_size_ = 65536;  // what a description without the attribute allows
    std::vector<Candidate> candidates_;
    bool end_of_candidates_ = false;
};

}  // namespace rtc
