#pragma once
// The fuzzed entry points: each takes any bytes and must neither crash nor hang. The
// libFuzzer programs (fuzz_*.cpp, built by scripts/fuzz.sh) and the corpus replay test
// call the same functions.
#include <cstddef>
#include <cstdint>

namespace fuzz {

// Decoder output, read as every mode's decoder lines (the first byte picks the period).
void decoder_lines(const std::uint8_t* data, std::size_t size);
// A configuration file of these bytes, read with and without the desktop profile keys.
void configuration(const std::uint8_t* data, std::size_t size);
// The radio catalog text radios.conf, parsed and queried.
void catalog(const std::uint8_t* data, std::size_t size);
// A session description (the first byte picks offer or answer), its candidate lines and ICE
// server texts; what is read must be written and read again to the same values.
void sdp(const std::uint8_t* data, std::size_t size);
// A data-channel control message; what is read must be written back to the same bytes.
void channel_message(const std::uint8_t* data, std::size_t size);
// One control-socket request, dispatched and read as audio and analysis channel lists.
void control_request(const std::uint8_t* data, std::size_t size);
// Bytes from a DX cluster's telnet session, and each line as a spot.
void cluster_lines(const std::uint8_t* data, std::size_t size);
// Bytes from the PSK Reporter MQTT broker: packets, publishes and their calls.
void mqtt(const std::uint8_t* data, std::size_t size);
// A cty.dat country file, parsed and asked about calls taken from the input.
void cty(const std::uint8_t* data, std::size_t size);
// A MASTER.SCP file.
void master_scp(const std::uint8_t* data, std::size_t size);
// A period WAV file as tovrek reads it.
void tovrek_wav(const std::uint8_t* data, std::size_t size);

// Requests on the web SDR's public port (one after another, within the port's limits) and
// their answers: no answer may carry a byte from outside the page folder.
void public_request(const std::uint8_t* data, std::size_t size);
// A listener's messages, one a line (the first byte: from loopback or afar, and whether
// offers make real WebRTC peers).
void listener_messages(const std::uint8_t* data, std::size_t size);
// Answers of a home router as the port mapper reads them: HTTP, SSDP, the device
// description, SOAP, PCP and NAT-PMP.
void router_replies(const std::uint8_t* data, std::size_t size);
// Frames from the relay: [flags, bit 0 binary][u16 LE length][message], one after another.
void relay_frames(const std::uint8_t* data, std::size_t size);

}  // namespace fuzz
