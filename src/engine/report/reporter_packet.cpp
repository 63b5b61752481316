#include "engine/report/reporter_packet.hpp"

#include <stdexcept>

namespace {

using Bytes = std::vector<std::uint8_t>;

void u16(Bytes& out, std::uint32_t value) {
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

void u32(Bytes& out, std::uint32_t value) {
    u16(out, value >> 16);
    u16(out, value & 0xFFFF);
}

void text(Bytes& out, const std::string& s) {
    if (s.size() > 254) throw std::runtime_error("PSK Reporter string exceeds 254 bytes");
    out.push_back(static_cast<std::uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

void set(Bytes& out, std::uint16_t id, Bytes body) {
    while (body.size() % 4 != 0) body.push_back(0);
    u16(out, id);
    u16(out, static_cast<std::uint32_t>(body.size() + 4));
    out.insert(out.end(), body.begin(), body.end());
}

// Field specifier of an enterprise-specific element.
void field(Bytes& out, std::uint16_t element, std::uint16_t length) {
    u16(out, element);
    u16(out, length);
    u32(out, psk_enterprise);
}

}  // namespace

std::size_t psk_record_bytes(const Reception& r) { return r.sender.size() + r.locator.size() + r.mode.size() + 13; }

std::vector<std::uint8_t> psk_packet(const std::string& receiver, const std::string& locator,
                                     const std::vector<Reception>& receptions, std::uint32_t export_time,
                                     std::uint32_t sequence, std::uint32_t domain) {
    Bytes out;
    out.reserve(psk_datagram_limit);
    u16(out, 10);
    u16(out, 0);
    u32(out, export_time);
    u32(out, sequence);
    u32(out, domain);

    Bytes options;  // receiver template: call, locator, software; one scope field
    u16(options, 0xB201);
    u16(options, 3);
    u16(options, 1);
    field(options, 0x8002, 0xFFFF);
    field(options, 0x8004, 0xFFFF);
    field(options, 0x8008, 0xFFFF);
    set(out, 3, std::move(options));

    Bytes senders;  // sender template
    u16(senders, 0xB202);
    u16(senders, 7);
    field(senders, 0x8001, 0xFFFF);
    field(senders, 0x8005, 4);
    field(senders, 0x8006, 1);
    field(senders, 0x800A, 0xFFFF);
    field(senders, 0x800B, 1);
    field(senders, 0x8003, 0xFFFF);
    u16(senders, 0x0096);  // flowStartSeconds, an IANA element
    u16(senders, 4);
    set(out, 2, std::move(senders));

    Bytes station;
    text(station, receiver);
    text(station, locator);
    text(station, psk_software);
    set(out, 0xB201, std::move(station));

    Bytes records;
    for (const Reception& r : receptions) {
        text(records, r.sender);
        u32(records, r.frequency);
        int snr = r.snr < -128 ? -128 : r.snr > 127 ? 127 : r.snr;
        records.push_back(static_cast<std::uint8_t>(static_cast<std::int8_t>(snr)));
        text(records, r.mode);
        records.push_back(1);  // information source: automatically extracted
        text(records, r.locator);
        u32(records, r.flow_start);
    }
    set(out, 0xB202, std::move(records));

    if (out.size() > psk_datagram_limit)
        throw std::runtime_error("PSK Reporter packet exceeds 1200-byte datagram budget");
    out[2] = static_cast<std::uint8_t>(out.size() >> 8);
    out[3] = static_cast<std::uint8_t>(out.size() & 0xFF);
    return out;
}
