// Reading and writing descriptions, candidates, ICE server texts and the channel-opening
// messages: the texts a browser sends, the byte layout of the establishment protocol, and
// the filter that keeps a remote peer from aiming our checks where it likes.
#include "rtc/description.hpp"

#include <gtest/gtest.h>

#include "rtc/channel_message.hpp"
#include "rtc/configuration.hpp"

namespace {

// An offer as Chromium writes it for a page that only made data channels.
const char* const kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 127.0.0.1 46243 typ host generation 0 network-id 1\r\n"
    "a=ice-ufrag:Xk2w\r\n"
    "a=ice-pwd:qCzPeZ0nRW1LyTN6vGS3qxw5\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "a4:3F:9B:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:0d\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

// The text carries more lines than the test asks about, such as extmap-allow-mixed and
// msid-semantic, and the reader has to pass over them without throwing.
TEST(Description, ReadsABrowserOffer) {
    rtc::Description offer(kBrowserOffer, "offer");
    EXPECT_EQ(offer.typeString(), "offer");
    EXPECT_EQ(offer.mid(), "0");
    EXPECT_EQ(offer.iceUfrag(), "Xk2w");
    EXPECT_EQ(offer.icePwd(), "qCzPeZ0nRW1LyTN6vGS3qxw5");
    // The offer writes its first and last pairs as "a4" and "0d", and the reader returns them as
    // "A4" and "0D". Fingerprints are thus kept in upper case and can be compared as plain
    // strings.
    EXPECT_EQ(offer.fingerprint(),
              "A4:3F:9B:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:0D");
    EXPECT_EQ(offer.role(), rtc::Description::Role::ActPass);
    EXPECT_EQ(offer.sctpPort(), 5000);
    EXPECT_EQ(offer.maxMessageSize(), 262144u);
    // This is an ASSERT because the lines below index element 0, which must not happen on an empty
    // list.
    ASSERT_EQ(offer.candidates().size(), 1u);
    EXPECT_EQ(offer.candidates()[0].address(), "127.0.0.1");
    EXPECT_EQ(offer.candidates()[0].port(), 46243);
    // The candidate line has no mid of its own, and a=mid:0 only comes further down the text, so
    // the description has to supply it whatever the order of the lines.
    EXPECT_EQ(offer.candidates()[0].mid(), "0");
}

TEST(Description, WritesWhatItReads) {
    // 95 characters is the length of a real SHA-256 fingerprint, 32 pairs of digits plus 31
    // colons, but without a single colon it has the wrong shape.
    rtc::Description answer(rtc::Description::Type::Answer, "data", "ufrag1", "password-of-twenty-two", std::string(95, 'A'),
                            rtc::Description::Role::Active, 5000, 262144);
    const std::string text = answer;
    EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=sctp-port:5000\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=max-message-size:262144\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=mid:data\r\n"), std::string::npos);
    EXPECT_NE(text.find("a=group:BUNDLE data\r\n"), std::string::npos);
    // The fingerprint above is not hex, so the reader refuses it: writing is not checking.
    EXPECT_THROW(rtc::Description(text, "answer"), std::invalid_argument);

    // Written in upper case, because the reader returns upper case and the comparison below is
    // exact.
    const std::string fingerprint =
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF";
    // Port 5001 and size 1024 differ from the 5000 and 262144 used elsewhere, so a reader that
    // fell back to the usual values would be noticed. The one-letter ufrag and password must be
    // accepted as well.
    rtc::Description good(rtc::Description::Type::Answer, "0", "u", "p", fingerprint, rtc::Description::Role::Passive,
                          5001, 1024);
    rtc::Description read(good, "answer");
    EXPECT_EQ(read.fingerprint(), fingerprint);
    EXPECT_EQ(read.role(), rtc::Description::Role::Passive);
    EXPECT_EQ(read.sctpPort(), 5001);
    EXPECT_EQ(read.maxMessageSize(), 1024u);
}

TEST(Description, RefusesWhatIsNotADataChannelDescription) {
    const std::string offer = kBrowserOffer;
    // Works on a copy, so the cases do not affect one another, and changes the first match only.
    // If `from` is missing, the EXPECT names it and std::string::replace then throws out_of_range
    // for the npos position, so a stale pattern cannot pass as a refused description.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = offer;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Apart from the empty and the garbage text, a case differs from the readable offer in a
    // single place or in the type alone, so the refusal can be put down to that one change. For
    // example ":0d" cut to ":0" leaves the last fingerprint pair one digit short, and 70000 is
    // above the 65535 a port can hold.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "offer"},
        {"garbage", "offer"},
        {replaced("v=0", "v=1"), "offer"},
        {replaced("a=fingerprint:sha-256 a4", "a=fingerprint:sha-1 a4"), "offer"},
        {replaced(":0d\r\n", ":0\r\n"), "offer"},
        {replaced("a=ice-ufrag:Xk2w\r\n", ""), "offer"},
        {replaced("a=ice-pwd:qCzPeZ0nRW1LyTN6vGS3qxw5", "a=ice-pwd:"), "offer"},
        {replaced("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"), "offer"},
        {replaced("a=sctp-port:5000", "a=sctp-port:70000"), "offer"},
        {replaced("a=sctp-port:5000", "a=sctp-port:x"), "offer"},
        {replaced("a=max-message-size:262144", "a=max-message-size:-1"), "offer"},
        {replaced("a=setup:actpass", "a=setup:sideways"), "offer"},
        {offer, "answer"},  // an answer cannot be actpass
        {offer, "pranswer"},
        {replaced("m=application", "m=application\r\nbroken"), "offer"},
    };
    // Only std::invalid_argument passes. An out_of_range escaping from a number conversion, say
    // for the port 70000, would fail the test, so callers can rely on a single exception type for
    // bad text.
    for (const auto& [text, type] : cases)
        EXPECT_THROW(rtc::Description(text, type), std::invalid_argument) << type << ":\n" << text;
}

TEST(Candidate, ReadsAndWritesTheAttribute) {
    // The leading "a=" is accepted on reading but is not part of what candidate() returns; the
    // rest, including the raddr, rport and generation tail, comes back unchanged.
    rtc::Candidate c("a=candidate:842163049 1 udp 1677729535 203.0.113.7 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0",
                     "0");
    EXPECT_EQ(c.foundation(), "842163049");
    EXPECT_EQ(c.component(), 1);
    EXPECT_EQ(c.priority(), 1677729535u);
    EXPECT_EQ(c.address(), "203.0.113.7");
    EXPECT_EQ(c.port(), 54321);
    EXPECT_EQ(c.type(), rtc::Candidate::Type::ServerReflexive);
    EXPECT_EQ(c.candidate(),
              "candidate:842163049 1 udp 1677729535 203.0.113.7 54321 typ srflx raddr 0.0.0.0 rport 0 generation 0");
    // The entries break the line one field at a time: no "typ" part, a port above 65535, a
    // component that is not a number, an unknown type, a wrong prefix, and "kind" where "typ"
    // belongs.
    for (const char* bad : {"", "candidate:", "candidate:1 1 udp 1 1.2.3.4 5", "candidate:1 1 udp 1 1.2.3.4 99999 typ host",
                            "candidate:1 x udp 1 1.2.3.4 5 typ host", "candidate:1 1 udp 1 1.2.3.4 5 typ weird",
                            "foo:1 1 udp 1 1.2.3.4 5 typ host", "candidate:1 1 udp 1 1.2.3.4 5 kind host"})
        EXPECT_THROW(rtc::Candidate(bad, ""), std::invalid_argument) << bad;
}

// Reading and filtering are separate steps: the constructor accepts every row of this table, and
// usable() then decides. Its argument says whether loopback addresses may pass.
TEST(Candidate, OnlyUdpUnicastAddressesAreUsable) {
    struct Case {
        const char* address;
        const char* transport;
        int component;
        bool usable, with_loopback;
    };
    const Case cases[] = {
        {"192.0.2.10", "udp", 1, true, true},
        {"192.0.2.10", "UDP", 1, true, true},
        {"2001:db8::5", "udp", 1, true, true},
        {"192.0.2.10", "tcp", 1, false, false},
        {"192.0.2.10", "udp", 2, false, false},
        {"127.0.0.1", "udp", 1, false, true},
        {"127.8.9.10", "udp", 1, false, true},
        {"::1", "udp", 1, false, true},
        {"::ffff:127.0.0.1", "udp", 1, false, true},
        {"169.254.1.2", "udp", 1, false, false},
        {"fe80::1", "udp", 1, false, false},
        {"224.0.0.251", "udp", 1, false, false},
        {"239.255.255.250", "udp", 1, false, false},
        {"ff02::fb", "udp", 1, false, false},
        {"0.0.0.0", "udp", 1, false, false},
        {"::", "udp", 1, false, false},
        {"255.255.255.255", "udp", 1, false, false},
        {"::ffff:169.254.0.1", "udp", 1, false, false},
        {"4f7a1a2c-95e7-4fa0-86f4-ee4d6d42b9a1.local", "udp", 1, false, false},
        {"example.org", "udp", 1, false, false},
    };
    for (const auto& c : cases) {
        const rtc::Candidate candidate(std::string("candidate:1 ") + std::to_string(c.component) + " " + c.transport +
                                           " 2122260223 " + c.address + " 40000 typ host",
                                       "0");
        EXPECT_EQ(candidate.usable(false), c.usable) << c.address << " " << c.transport;
        EXPECT_EQ(candidate.usable(true), c.with_loopback) << c.address << " " << c.transport << " with loopback";
    }
    // Port 0 can be read but not sent to, so the candidate is unusable even with an ordinary
    // address and loopback allowed.
    EXPECT_FALSE(rtc::Candidate("candidate:1 1 udp 1 192.0.2.10 0 typ host").usable(true));
}

TEST(IceServer, ReadsStunUrls) {
    rtc::IceServer a("stun:stun.example.org:19302");
    EXPECT_EQ(a.hostname, "stun.example.org");
    EXPECT_EQ(a.port, 19302);
    // Without a port the server gets 3478, the standard STUN port.
    rtc::IceServer b("stun:192.0.2.1");
    EXPECT_EQ(b.hostname, "192.0.2.1");
    EXPECT_EQ(b.port, 3478);
    // The brackets keep the colons of the IPv6 address apart from the one before the port, and
    // they are stripped from hostname.
    rtc::IceServer c("stun:[2001:db8::1]:3479");
    EXPECT_EQ(c.hostname, "2001:db8::1");
    EXPECT_EQ(c.port, 3479);
    // The braces in the check below matter: rtc::IceServer(bad) standing as a statement would
    // declare a variable called bad instead of reading the text. Port 0 is refused here, although
    // a candidate may be read with it.
    for (const char* bad : {"", "stun:", "stun::3478", "stun:host:0", "stun:host:70000", "stun:host:x",
                            "http://host", "turn:host:3478", "host:3478", "stun:a b:1", "stun:[::1"})
        EXPECT_THROW(rtc::IceServer{bad}, std::invalid_argument) << bad;
}

using rtc::detail::read_channel_message;

TEST(ChannelMessage, OpenAndAckHaveTheProtocolLayout) {
    rtc::detail::ChannelOpen open;
    open.label = "vellix";
    // The numbers are big-endian. After the message type and the channel type come two bytes of
    // priority, four of reliability, then the lengths of label and protocol, two bytes each. Here
    // 0x00 0x06 is the length of "vellix", and the protocol is empty.
    const std::vector<std::uint8_t> expected = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0x00, 0x06, 0x00, 0x00, 'v',  'e',  'l',  'l',  'i', 'x'};
    EXPECT_EQ(rtc::detail::write_channel_open(open), expected);
    EXPECT_EQ(rtc::detail::write_channel_ack(), std::vector<std::uint8_t>{0x02});

    // Unordered, partial reliability by retransmissions (3), priority 256, protocol "p".
    const std::vector<std::uint8_t> browser = {0x03, 0x81, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03,
                                               0x00, 0x04, 0x00, 0x01, 'r',  'o',  'w',  's',  'p'};
    const auto read = read_channel_message(browser.data(), browser.size());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->kind, rtc::detail::ChannelMessage::Kind::Open);
    EXPECT_EQ(read->open.label, "rows");
    EXPECT_EQ(read->open.protocol, "p");
    EXPECT_TRUE(read->open.unordered());
    // The bytes 0x01 0x00 give 256; read in the wrong byte order they would give 1.
    EXPECT_EQ(read->open.priority, 256);
    EXPECT_EQ(read->open.reliability, 3u);
    // Writing the parsed message back has to give the same bytes, so the unordered bit and the
    // reliability kind in 0x81 both survive the trip.
    EXPECT_EQ(rtc::detail::write_channel_open(read->open), browser);
}

TEST(ChannelMessage, RefusesMalformedMessages) {
    // The two length fields must account for the message exactly: a label length of 6 with one
    // byte behind it is refused, and so is one byte left over when both lengths are 0.
    const std::vector<std::vector<std::uint8_t>> bad = {
        {},
        {0x02, 0x00},                                                      // ack with a tail
        {0x04},                                                            // unknown type
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00},  // short header
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 'v'},  // label cut short
        {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 'x'},  // bytes past the end
        {0x03, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},       // unknown channel type
    };
    for (const auto& bytes : bad) EXPECT_FALSE(read_channel_message(bytes.data(), bytes.size())) << bytes.size();
    // A null pointer with a non-zero size must be refused before any byte is read.
    EXPECT_FALSE(read_channel_message(nullptr, 5));
}

}  // namespace
