// The PSK Reporter datagram: byte layout, limits, and a check by tshark's IPFIX
// dissector of what the client really sends over UDP.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "engine/report/reporter.hpp"
#include "engine/report/reporter_packet.hpp"
#include "platform/version.hpp"
#include "platform/program.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The fixed bytes between the datagram head and the receiver set. They are written out here
// instead of being taken from the packet code, so a change in that code shows up as a difference.
const Bytes templates = {
    0x00, 0x03, 0x00, 0x24, 0xB2, 0x01, 0x00, 0x03, 0x00, 0x01, 0x80, 0x02, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F,
    0x80, 0x04, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x08, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x3C, 0xB2, 0x02, 0x00, 0x07, 0x80, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x05,
    0x00, 0x04, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x0A, 0xFF, 0xFF,
    0x00, 0x00, 0x76, 0x8F, 0x80, 0x0B, 0x00, 0x01, 0x00, 0x00, 0x76, 0x8F, 0x80, 0x03, 0xFF, 0xFF, 0x00, 0x00,
    0x76, 0x8F, 0x00, 0x96, 0x00, 0x04,
};

// Reads a big-endian value. The bytes are widened to unsigned before shifting, because a byte of
// 0x80 or more shifted by 24 would overflow a plain int. The caller must make sure that four bytes
// are present at the offset.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
std::uint16_t be16(const Bytes& b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// Takes ints so that literals and computed lengths can be mixed without narrowing errors; the low
// eight bits of each are stored.
void append(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes) b.push_back(static_cast<std::uint8_t>(v));
}
// Adds the characters alone. The length byte that goes before a string in the datagram must be
// appended separately.
void append(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// The receiver set for K1ABC/FN42: its head, the two strings and the software's name (the
// version's length varies with the build), padded to a multiple of 4.
const std::string kSoftware = std::string("Morlith ") + platform::version;
// Four bytes of set head, then a length byte and text for call, locator and software name. Adding
// 3 before dividing by 4 rounds up: a 13-byte name makes 29 bytes, padded to 32.
const std::size_t kReceiverSet = (4 + 1 + 5 + 1 + 4 + 1 + kSoftware.size() + 3) / 4 * 4;
// The datagram with no reception: its head, the templates, the receiver set, an empty sender set.
const std::size_t kEmpty = 16 + templates.size() + kReceiverSet + 4;

// Every set's length is a multiple of 4 and the sets fill the datagram exactly.
void expect_well_formed(const Bytes& d) {
    // The head takes 16 bytes; the reads below would run past a shorter vector.
    ASSERT_GE(d.size(), 16u);
    EXPECT_EQ(be16(d, 0), 10);
    EXPECT_EQ(be16(d, 2), d.size());
    std::size_t at = 16;
    while (at < d.size()) {
        std::uint16_t length = be16(d, at + 2);
        EXPECT_EQ(length % 4, 0) << "set at " << at;
        // This must be an ASSERT. A length of 0 would leave the offset where it is and the loop
        // would never end.
        ASSERT_GE(length, 4);
        at += length;
    }
    // Fails if the last set claims more bytes than the datagram holds, since the offset then lands
    // beyond the end.
    EXPECT_EQ(at, d.size());
}

TEST(PskDatagram, EmptyDatagramLayout) {
    // The three numbers land in the head in this order, at offsets 4, 8 and 12. Their bytes all
    // differ, so swapped fields or a wrong byte order cannot go unnoticed.
    Bytes d = psk_packet("K1ABC", "FN42", {}, 0x01020304, 0x0A0B0C0D, 0xDEADBEEF);
    ASSERT_EQ(d.size(), kEmpty);
    Bytes want;
    // The total length goes into bytes 2 and 3, high byte first, and counts the head itself.
    append(want, {0x00, 0x0A, static_cast<int>(kEmpty >> 8), static_cast<int>(kEmpty & 0xFF), 0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B, 0x0C, 0x0D, 0xDE, 0xAD, 0xBE, 0xEF});
    want.insert(want.end(), templates.begin(), templates.end());
    append(want, {0xB2, 0x01, 0x00, static_cast<int>(kReceiverSet), 5});
    append(want, "K1ABC");
    append(want, {4});
    append(want, "FN42");
    append(want, {static_cast<int>(kSoftware.size())});
    append(want, kSoftware);
    want.resize(16 + templates.size() + kReceiverSet, 0);  // the receiver set's padding
    append(want, {0xB2, 0x02, 0x00, 0x04});     // empty sender set
    EXPECT_EQ(d, want);
    expect_well_formed(d);
}

TEST(PskDatagram, SenderRecordsInOrderWithClampedSnrAndEmptyLocator) {
    // The SNR values 200 and -300 lie outside a signed byte, and -7 lies inside. The second
    // reception has no locator.
    std::vector<Reception> rs = {
        {"W9XYZ", "EN52", 14075500, 1735732800, 200, "FT8"},
        {"DL1AB", "", 7074000, 1735732815, -300, "FT4"},
        {"G4XYZ", "IO91", 10136000, 1735732830, -7, "WSPR"},
    };
    Bytes d = psk_packet("K1ABC", "FN42", rs, 1, 2, 3);
    expect_well_formed(d);
    Bytes records;
    append(records, {5});
    append(records, "W9XYZ");
    // Frequency in four bytes, then the SNR limited from 200 to 127, then the length of the mode
    // name.
    append(records, {0x00, 0xD6, 0xC6, 0x6C, 127, 3});
    append(records, "FT8");
    append(records, {1, 4});
    append(records, "EN52");
    append(records, {0x67, 0x75, 0x2E, 0x40});
    append(records, {5});
    append(records, "DL1AB");
    // 0x80 is -128 as a signed byte, the limit for -300.
    append(records, {0x00, 0x6B, 0xF0, 0xD0, 0x80, 3});
    append(records, "FT4");
    // An empty locator still has its length byte, here 0, and the time follows directly.
    append(records, {1, 0});
    append(records, {0x67, 0x75, 0x2E, 0x4F});
    append(records, {5});
    append(records, "G4XYZ");
    append(records, {0x00, 0x9A, 0xA9, 0xC0, 0xF9, 4});
    append(records, "WSPR");
    append(records, {1, 4});
    append(records, "IO91");
    append(records, {0x67, 0x75, 0x2E, 0x5E});
    // Offset of the sender set: the empty datagram without the four-byte head of its empty sender
    // set.
    std::size_t sender_set = kEmpty - 4;  // receiver set as for K1ABC/FN42
    ASSERT_GT(d.size(), sender_set + 4);
    EXPECT_EQ(be16(d, sender_set), 0xB202);
    // Measured before the padding is added, because psk_record_bytes counts bare records. Here 25
    // + 21 + 26 = 72 bytes. If the function counted too much, the unsigned value would wrap around
    // and still differ from 0.
    std::size_t body = records.size();
    for (const Reception& r : rs) body -= psk_record_bytes(r);
    EXPECT_EQ(body, 0u) << "record bytes add up";
    while (records.size() % 4) records.push_back(0);
    EXPECT_EQ(be16(d, sender_set + 2), records.size() + 4);
    EXPECT_EQ(Bytes(d.begin() + sender_set + 4, d.end()), records);
}

TEST(PskDatagram, LimitsOnSizeAndStrings) {
    // The inner try checks the wording and throws again, as EXPECT_THROW needs to see the
    // exception itself. The call has 255 characters, one over the limit.
    EXPECT_THROW(
        {
            try {
                psk_packet("K1ABC", "FN42", {{std::string(255, 'A'), "", 1, 1, 0, "FT8"}}, 0, 0, 0);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "PSK Reporter string exceeds 254 bytes");
                throw;
            }
        },
        std::runtime_error);

    // Grow a batch one record at a time: every datagram up to 1200 bytes is built, the
    // first one past it is refused.
    std::vector<Reception> rs;
    // One such record takes 39 bytes, which is not a multiple of 4, so the padding changes as the
    // batch grows: one record fills 40 bytes, two fill 80, four exactly 156.
    Reception r{"AB1CDE", "FN42AB12", 14074000, 1, 0, "OLIVIA-8/250"};
    bool refused = false;
    // Forty records would be 1560 bytes, beyond the limit even without the head, so the refusal
    // must come before the loop runs out.
    for (int i = 0; i < 40 && !refused; ++i) {
        rs.push_back(r);
        std::size_t body = rs.size() * psk_record_bytes(r);
        std::size_t expected = kEmpty + (body + 3) / 4 * 4;  // the empty datagram plus the padded records
        try {
            Bytes d = psk_packet("K1ABC", "FN42", rs, 0, 0, 0);
            EXPECT_EQ(d.size(), expected);
            EXPECT_LE(d.size(), 1200u);
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "PSK Reporter packet exceeds 1200-byte datagram budget");
            // Proves that the refusal did not come too early: the datagram would really have been
            // larger than 1200 bytes.
            EXPECT_GT(expected, 1200u);
            refused = true;
        }
    }
    EXPECT_TRUE(refused);
}

// A pcap file of IPv4/UDP packets to the IPFIX port, for tshark.
void write_pcap(const std::filesystem::path& path, const std::vector<Bytes>& datagrams) {
    std::ofstream out(path, std::ios::binary);
    // Writes the bytes one by one, lowest first, so the file is the same on a host of either byte
    // order.
    auto le32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    // The pcap magic number; the order of its bytes tells the reader that the header fields are
    // little-endian. Format version 2.4 follows.
    le32(0xA1B2C3D4);
    out.put(2), out.put(0), out.put(4), out.put(0);
    le32(0), le32(0), le32(65535), le32(101);  // raw IP
    for (const Bytes& d : datagrams) {
        // 8 bytes of UDP header and 20 of IPv4 header, which is why the payload is copied in at
        // offset 28.
        std::size_t udp = 8 + d.size(), total = 20 + udp;
        Bytes p(total, 0);
        // Version 4 with a five-word header, the total length, a time to live of 64 and protocol
        // 17 for UDP.
        p[0] = 0x45, p[2] = total >> 8, p[3] = total & 0xFF, p[8] = 64, p[9] = 17;
        p[12] = 127, p[15] = 1, p[16] = 127, p[19] = 1;
        // The IPv4 header checksum: the sum of the 16-bit words with carries folded back in, then
        // inverted. Bytes 10 and 11 must still be zero while summing, so they are filled in
        // afterwards.
        std::uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        sum = ~sum & 0xFFFF;
        p[10] = sum >> 8, p[11] = sum & 0xFF;
        // The destination port 4739 is what makes tshark choose its IPFIX dissector. The UDP
        // checksum stays 0, which over IPv4 means that none was computed.
        p[20] = 0xC3, p[21] = 0x50, p[22] = 4739 >> 8, p[23] = 4739 & 0xFF, p[24] = udp >> 8, p[25] = udp & 0xFF;
        std::copy(d.begin(), d.end(), p.begin() + 28);
        // The record header: seconds, microseconds, captured length and original length. The last
        // two are equal because nothing is cut off.
        le32(1735732900), le32(0), le32(static_cast<std::uint32_t>(total)), le32(static_cast<std::uint32_t>(total));
        out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
    }
}

// Empty parts between two separators are kept, so column numbers stay right, but a separator at
// the very end does not add an empty part.
std::vector<std::string> split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);) parts.push_back(part);
    return parts;
}

TEST(PskDatagram, ClientSendsOverUdpWhatTsharkReadsAsIpfix) {
    testing_support::TempDir dir;
    loopback::UdpListener collector;
    testing_support::ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    const long long now = 1735732900;
    PskReportPolicy policy;
    policy.path = (dir / "psk-dedup.sqlite3").string();
    // A fixed clock makes the export time in the datagram predictable and keeps the receptions
    // recent relative to it.
    policy.now = [] { return 1735732900LL; };
    std::vector<Reception> rs = {
        {"W9XYZ", "EN52", 14075500, 1735732800, -12, "FT8"},
        {"DL1AB", "", 7074000, 1735732815, 5, "PSK31"},
    };
    {
        // Call and locator are passed in lower case; the comparison below expects them in upper
        // case. No send callback is given, so the datagram goes out over UDP to the listener.
        PskReporter client("k1abc", "fn42", {}, std::chrono::minutes(5), {}, policy);
        for (const Reception& r : rs) client.submit(r);
        client.finish();
    }
    auto datagram = collector.receive();
    ASSERT_TRUE(datagram);
    // The client picks this number itself, so it is read back from the datagram. With it the
    // remaining bytes can be compared exactly, including a sequence number of 0 for the first
    // datagram.
    std::uint32_t domain = be32(*datagram, 12);
    EXPECT_EQ(*datagram, psk_packet("K1ABC", "FN42", rs, static_cast<std::uint32_t>(now), 0, domain));

    auto capture = dir / "reports.pcap";
    write_pcap(capture, {*datagram});
    platform::Child::Options quiet;
    // The columns come out in the order of the -e options. A field that occurs several times is
    // joined with a bar, so one packet gives one line.
    auto run = platform::run_captured(
        {"/usr/bin/tshark", "-n", "-r", capture.string(), "-T", "fields", "-E", "occurrence=a", "-E", "aggregator=|",
         "-e", "cflow.version", "-e", "cflow.len", "-e", "cflow.exporttime", "-e", "cflow.sequence", "-e", "cflow.od_id",
         "-e", "cflow.flowset_id", "-e", "cflow.flowset_length", "-e", "cflow.template_id", "-e",
         "cflow.template_ipfix_field_type_enterprise", "-e", "cflow.template_ipfix_field_type", "-e",
         "cflow.template_field_length", "-e", "cflow.template_ipfix_field_pen", "-e", "cflow.enterprise_private_entry",
         "-e", "cflow.abstimestart"},
        quiet, 60, nullptr, 1 << 20);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    auto fields = split(split(run.output, '\n').at(0), '\t');
    ASSERT_EQ(fields.size(), 14u) << run.output;
    EXPECT_EQ(fields[0], "10");
    EXPECT_EQ(fields[1], std::to_string(datagram->size()));
    EXPECT_EQ(fields[2], "1735732900");
    EXPECT_EQ(fields[3], "0");
    EXPECT_EQ(fields[4], std::to_string(domain));
    // Wireshark 4.0 reads no record of an options template with variable-length fields, so
    // the receiver set shows only as a set of the right id and length; its bytes are
    // checked above against the layout.
    EXPECT_EQ(fields[5], "3|2|45569|45570");  // options template, template, receiver set, sender set
    // The sender set's length is whatever the datagram has beyond the empty one, plus the set's
    // own head. The records take 25 + 23 = 48 bytes, which makes 52.
    EXPECT_EQ(fields[6], "36|60|" + std::to_string(kReceiverSet) + "|" + std::to_string(datagram->size() - kEmpty + 4));
    EXPECT_EQ(fields[7], "45569|45570");
    EXPECT_EQ(fields[8], "2|4|8|1|5|6|10|11|3");  // enterprise elements in template order
    EXPECT_EQ(fields[9], "150");                  // flowStartSeconds
    // 65535 marks a variable length in IPFIX. There is one entry more than in the enterprise list
    // above, the last one being the four-byte start time.
    EXPECT_EQ(fields[10], "65535|65535|65535|65535|4|1|65535|1|65535|4");
    EXPECT_EQ(fields[11], "30351|30351|30351|30351|30351|30351|30351|30351|30351");
    // Sender records: call, frequency, SNR, mode, source, locator (none when empty).
    EXPECT_EQ(fields[12], "573958595a|00d6c66c|f4|465438|01|454e3532|444c314142|006bf0d0|05|50534b3331|01");
    // The start times of the two receptions, 15 s apart, not the export time.
    EXPECT_EQ(fields[13], "Jan  1, 2025 12:00:00.000000000 UTC|Jan  1, 2025 12:00:15.000000000 UTC");
}

}  // namespace
