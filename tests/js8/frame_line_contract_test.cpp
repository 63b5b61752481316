// tovrek's frame lines: the filter, the exact fields, and the contract that every line
// it prints is one the engine's JS8 line reader takes, with the same fields.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/decode/decode.hpp"
#include "js8/codec/callsign.hpp"
#include "js8/codec/data_pack.hpp"
#include "js8/codec/message_pack.hpp"
#include "js8/codec/varicode.hpp"
#include "js8/tovrek/shell.hpp"

namespace {

using tovrek::DecodedFrame;

constexpr double period_start = 1735732815;  // 2025-01-01 12:00:15 UTC

DecodedFrame decoded(const std::string& frame, int type, float frequency = 1234.5f) {
    DecodedFrame d;
    d.frame = frame;
    d.snr = -12;
    d.frequency = frequency;
    d.dt = 0.3f;
    d.mode = 0;
    d.quality = 0.5f;
    d.type = type;
    return d;
}

std::string line(const DecodedFrame& d) { return tovrek::frame_line(d, 0, "120015", "A"); }

std::string directed(std::uint32_t from, std::uint32_t to, int command) {
    js8::BitVector b = js8::int_to_bits(3, 3);
    b = js8::append_bits(b, js8::int_to_bits(from, 28));
    b = js8::append_bits(b, js8::int_to_bits(to, 28));
    b = js8::append_bits(b, js8::int_to_bits(static_cast<std::uint64_t>(command), 5));
    return js8::pack_72bits(js8::bits_to_int(b), 0);
}

// Splits a printed line into its nine header fields and its text.
std::pair<std::vector<std::string>, std::string> fields_of(const std::string& printed) {
    const auto tab = printed.find('\t');
    std::vector<std::string> header;
    std::size_t at = 0;
    const std::string head = printed.substr(0, tab);
    while (at <= head.size()) {
        const auto blank = head.find(' ', at);
        header.push_back(head.substr(at, blank == std::string::npos ? std::string::npos : blank - at));
        if (blank == std::string::npos) break;
        at = blank + 1;
    }
    return {header, printed.substr(tab + 1, printed.size() - tab - 2)};
}

// The engine must read the line back with the fields tovrek wrote.
void expect_engine_reads(const std::string& printed) {
    ASSERT_FALSE(printed.empty());
    ASSERT_EQ(printed.back(), '\n');
    const std::string without_end = printed.substr(0, printed.size() - 1);
    const auto d = parse_decode(without_end, period_start, DigitalMode::JS8, 14078000);
    ASSERT_TRUE(d) << printed;
    const auto [header, text] = fields_of(printed);
    ASSERT_EQ(header.size(), 9u) << printed;
    EXPECT_EQ(d->frame, header[6]);
    EXPECT_EQ(d->flags, std::stoi(header[5]));
    EXPECT_EQ(d->sender, header[7] == "-" ? "" : header[7]);
    EXPECT_EQ(d->grid, header[8] == "-" ? "" : header[8]);
    EXPECT_EQ(d->message, text);
}

}  // namespace

TEST(TovrekFrameLine, FieldsOfDirectedAndHeartbeatFrames) {
    const std::string frame = directed(260246383, 189387584, 14);
    EXPECT_EQ(line(decoded(frame, 3)), "120015 -12 0.300 1235 A 3 " + frame + " Q1XYZ -\tQ1XYZ: 3XQ1XY ACK \n");
    EXPECT_EQ(line(decoded(frame, 3, -2.5f)).substr(0, 20), "120015 -12 0.300 -3 ");
    int consumed = 0;
    const std::string hb = js8::pack_heartbeat_message("CQ CQ CQ FN42", "Q1XYZ", consumed);
    EXPECT_EQ(line(decoded(hb, 3)), "120015 -12 0.300 1235 A 3 " + hb + " Q1XYZ FN42\tQ1XYZ: @ALLCALL CQ CQ CQ FN42 \n");
    expect_engine_reads(line(decoded(frame, 3)));
    expect_engine_reads(line(decoded(hb, 3)));
}

TEST(TovrekFrameLine, FilterAndCleaning) {
    const std::string frame = directed(260246383, 189387584, 14);
    auto other_mode = decoded(frame, 3);
    other_mode.mode = 1;
    EXPECT_EQ(line(other_mode), "");
    auto unsure = decoded(frame, 3);
    unsure.quality = 0.16f;
    EXPECT_EQ(line(unsure), "");
    unsure.quality = std::nanf("");
    EXPECT_NE(line(unsure), "");
    EXPECT_EQ(line(decoded(frame.substr(0, 11), 3)), "");
    EXPECT_EQ(line(decoded(std::string(12, '+'), 4)), "");  // says nothing readable
    // A control character of the text (the dictionary's line feed) prints as a blank.
    int consumed = 0;
    const std::string fast = js8::pack_fast_data_message("A\nB", consumed);
    const std::string printed = line(decoded(fast, 4 | 3));
    EXPECT_EQ(printed.substr(printed.find('\t')), "\tA B\n");
    expect_engine_reads(printed);
}

TEST(TovrekFrameLine, SenderTheReaderWouldRefusePrintsAsDash) {
    // The sender "AB1 CD" (a blank inside) and a group as a heartbeat's call.
    const std::uint32_t ab1_cd = ((((10u * 36 + 11) * 10 + 1) * 27 + 26) * 27 + 2) * 27 + 3;
    EXPECT_EQ(js8::unpack_callsign(ab1_cd, false), "AB1 CD");
    const std::string printed = line(decoded(directed(ab1_cd, 189387584, 14), 3));
    EXPECT_NE(printed.find(" - -\tAB1 CD: 3XQ1XY ACK \n"), std::string::npos) << printed;
    expect_engine_reads(printed);
    int consumed = 0;
    const std::string group = line(decoded(js8::pack_heartbeat_message("HB", "@HB", consumed), 3));
    EXPECT_NE(group.find(" - -\t@HB: @HB HEARTBEAT  \n"), std::string::npos) << group;
    expect_engine_reads(group);
}

TEST(TovrekFrameLine, EveryPrintedLineIsOneTheEngineReads) {
    std::vector<std::pair<std::string, int>> frames;
    for (const char* text : {"CQ CQ CQ FN42", "QQ1XY SNR?", "QQ1XY HELLO WORLD", "QQ1XY MSG THIS IS A TEST",
                             "@ALLCALL SNR?", "HB FN42", "Q1XYZ/P ACK"})
        for (const auto& f : js8::build_message_frames("Q1XYZ", "FN42", "", text, false, false, false))
            frames.emplace_back(f.frame, f.type_bits);
    for (const auto& f : js8::build_message_frames("QQ3/Q1XYZ", "FN42", "", "QQ1XY SNR -12", false, false, false))
        frames.emplace_back(f.frame, f.type_bits);
    std::mt19937_64 random(11);
    for (int i = 0; i < 4000; ++i)
        frames.emplace_back(js8::pack_72bits(random(), static_cast<std::uint8_t>(random())), static_cast<int>(i % 8));
    int printed_count = 0;
    for (const auto& [frame, type] : frames) {
        const std::string printed = line(decoded(frame, type));
        if (printed.empty()) continue;
        ++printed_count;
        expect_engine_reads(printed);
        if (HasFailure()) break;
    }
    EXPECT_GT(printed_count, 3000);
}
