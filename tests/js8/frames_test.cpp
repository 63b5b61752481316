// Frame unpackers, data packers, the message packers, message building and the
// interpretation of frames, including build -> interpret round trips.
#include <gtest/gtest.h>

#include "js8/codec/callsign.hpp"
#include "js8/codec/data_pack.hpp"
#include "js8/codec/dictionary.hpp"
#include "js8/codec/interpretation.hpp"
#include "js8/codec/message_pack.hpp"
#include "js8/codec/unpack.hpp"
#include "js8/codec/varicode.hpp"

using namespace js8;

namespace {

using Parts = std::vector<std::string>;

// A frame from its 72 bits, written as a text of "0" and "1".
std::string frame_of(const std::string& bits72) {
    const BitVector b = bits_from_text(bits72);
    return pack_72bits(bits_to_int(b, 0, 64), static_cast<std::uint8_t>(bits_to_int(b, 64, 72)));
}

std::string directed_frame(std::uint32_t from, std::uint32_t to, int command, int remainder) {
    BitVector b = int_to_bits(3, 3);
    b = append_bits(b, int_to_bits(from, 28));
    b = append_bits(b, int_to_bits(to, 28));
    b = append_bits(b, int_to_bits(static_cast<std::uint64_t>(command), 5));
    return pack_72bits(bits_to_int(b), static_cast<std::uint8_t>(remainder));
}

constexpr std::uint32_t q1xyz = 260246383, qq1xy = 189387584;

// The text a list of frames says, each frame interpreted alone and the texts joined.
std::string interpret_all(const std::vector<MessageFrame>& frames) {
    std::string text;
    for (const auto& f : frames) text += FrameInterpretation(f.frame, f.type_bits & 4, 0).message;
    return text;
}

}  // namespace

TEST(Js8Unpack, DirectedFrames) {
    // A call of Q and a letter comes back with 3X in place of the Q.
    EXPECT_EQ(unpack_directed_message(directed_frame(q1xyz, qq1xy, 25, 0), nullptr),
              (Parts{"Q1XYZ", "3XQ1XY", " SNR"}));
    struct Case {
        int command, number;
        const char* last;
    };
    for (const Case c : {Case{25, 31, "+00"}, Case{29, 31, "+00"}, Case{14, 31, "0"}, Case{25, 62, "+31"},
                         Case{14, 62, "31"}, Case{25, 1, "-30"}}) {
        const auto parts = unpack_directed_message(directed_frame(q1xyz, qq1xy, c.command, c.number), nullptr);
        ASSERT_EQ(parts.size(), 4u);
        EXPECT_EQ(parts[3], c.last) << c.command << " " << c.number;
    }
    EXPECT_EQ(unpack_directed_message(directed_frame(q1xyz, qq1xy, 0, 0), nullptr)[2], " SNR?");
    EXPECT_EQ(unpack_directed_message(directed_frame(q1xyz, qq1xy, 12, 0), nullptr)[2], " QUERY MSGS");
    std::uint8_t type = 255;
    const auto portable = unpack_directed_message(directed_frame(q1xyz, 262177562, 31, 128 | 64), &type);
    EXPECT_EQ(portable, (Parts{"Q1XYZ/P", "@ALLCALL", " "}));
    EXPECT_EQ(type, 3);
}

TEST(Js8Unpack, CompoundAndHeartbeatFrames) {
    const std::uint64_t call = pack_alphanumeric50("QQ3/Q1XYZ");
    auto compound = [&](int type, std::uint16_t extra, int code) {
        BitVector b = append_bits(int_to_bits(static_cast<std::uint64_t>(type), 3), int_to_bits(call, 50));
        b = append_bits(b, int_to_bits(extra >> 5, 11));
        return pack_72bits(bits_to_int(b), static_cast<std::uint8_t>(((extra & 31) << 3) | code));
    };
    std::uint8_t type = 255, code = 9;
    EXPECT_EQ(unpack_compound_message(compound(1, 32767, 0), &type, &code), (Parts{"QQ3/Q1XYZ", ""}));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(unpack_compound_message(compound(2, 32410 + 153, 0), nullptr, nullptr),
              (Parts{"QQ3/Q1XYZ", "", " SNR", "-06"}));
    EXPECT_EQ(unpack_compound_message(compound(1, 22632, 0), nullptr, nullptr), (Parts{"QQ3/Q1XYZ", "", " FN42"}));
    EXPECT_EQ(unpack_compound_message(compound(1, 32405, 0), nullptr, nullptr), (Parts{"QQ3/Q1XYZ", ""}));
    bool cq = false;
    EXPECT_EQ(unpack_heartbeat_message(compound(0, 32768 + 22632, 5), &type, &cq, &code),
              (Parts{"QQ3/Q1XYZ", "", "FN42"}));
    EXPECT_TRUE(cq);
    EXPECT_EQ(code, 5);
    EXPECT_EQ(unpack_heartbeat_message(compound(0, 32767, 0), nullptr, nullptr, nullptr), (Parts{"QQ3/Q1XYZ", "", ""}));
    for (int t : {0, 1, 2, 5, 6, 7}) EXPECT_EQ(unpack_compound_frame(compound(t, 0, 0), nullptr, nullptr, nullptr).size(), 2u);
    EXPECT_TRUE(unpack_compound_frame(directed_frame(1, 2, 3, 0), nullptr, nullptr, nullptr).empty());
    EXPECT_TRUE(unpack_compound_frame(frame_of("100" + std::string(69, '0')), nullptr, nullptr, nullptr).empty());
    EXPECT_TRUE(unpack_heartbeat_message(compound(1, 0, 0), nullptr, nullptr, nullptr).empty());
    EXPECT_TRUE(unpack_compound_message(compound(5, 0, 0), nullptr, nullptr).empty());
}

TEST(Js8Unpack, DataFramesAndHuffman) {
    EXPECT_EQ(unpack_data_message(frame_of("0" + std::string(71, '1'))), "");
    EXPECT_EQ(unpack_data_message(frame_of(std::string(72, '1'))), dictionary_decompress(BitVector(70, true)));
    EXPECT_EQ(unpack_fast_data_message(frame_of("0" + std::string(71, '1'))), "");
    EXPECT_EQ(huffman_decode(huffman_table, bits_from_text("0110011")), " E");
    EXPECT_EQ(huffman_decode(huffman_table, bits_from_text("01100011")), " E ");
    EXPECT_EQ(huffman_decode({{"A", "1"}, {"\x04", "01"}}, bits_from_text("1011")), "A ");
    // Frames the unpackers refuse outright: too short, a blank, a character outside
    // the frame alphabet (never shifted in).
    for (const std::string& bad : {std::string("ABCDEFGHIJK"), std::string("ABCDEF HIJKL"), std::string("ABCDEFGHIJ/."),
                                  std::string("ABCDEFGHIJK\xff")}) {
        EXPECT_TRUE(unpack_directed_message(bad, nullptr).empty());
        EXPECT_TRUE(unpack_compound_frame(bad, nullptr, nullptr, nullptr).empty());
        EXPECT_EQ(unpack_data_message(bad), "");
        EXPECT_EQ(unpack_fast_data_message(bad), "");
        EXPECT_EQ(FrameInterpretation(bad, 4, 0).frame_type, 255);
    }
}

TEST(Js8DataPack, HuffmanOrDictionaryForm) {
    int consumed = 0;
    // Z is 7 Huffman bits but a 9-bit codeword: the Huffman form carries more.
    const std::string z = pack_data_message("ZZZZZZZZZZZZ", consumed);
    EXPECT_EQ(consumed, 9);
    EXPECT_EQ(unpack_data_message(z), "ZZZZZZZZZ");
    // A comma has no Huffman code: the dictionary form.
    const std::string comma = pack_data_message("A,B", consumed);
    EXPECT_EQ(consumed, 3);
    const auto f = unpack_72bits(comma);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->value >> 62, 3u);
    EXPECT_EQ(unpack_data_message(comma), "A,B");
    // Equal counts go to the dictionary form.
    const std::string e = pack_data_message("E", consumed);
    EXPECT_EQ(consumed, 1);
    EXPECT_EQ(unpack_72bits(e)->value >> 62, 3u);
    // The empty text: 1 1 0 and 69 one-bits.
    EXPECT_EQ(pack_data_message("", consumed), frame_of("110" + std::string(69, '1')));
    EXPECT_EQ(consumed, 0);
    // Frames end in a 0 bit and 1 bits; codes never pass 71 bits.
    const std::string long_text = pack_data_message("HELLO WORLD THIS IS A LONGER TEXT", consumed);
    EXPECT_GT(consumed, 0);
    EXPECT_LT(consumed, 33);
    EXPECT_EQ(unpack_data_message(long_text), std::string("HELLO WORLD THIS IS A LONGER TEXT").substr(0, consumed));
    EXPECT_EQ(unpack_fast_data_message(pack_fast_data_message("HELLO WORLD", consumed)), "HELLO WORLD");
    EXPECT_TRUE(huffman_encode(huffman_table, "a").empty());
    EXPECT_EQ(dictionary_single_characters().size(), 62u);
}

TEST(Js8MessagePack, HeartbeatCompoundDirected) {
    EXPECT_EQ(pack_compound_frame("Q1XYZ", 3, 0, 0), "");
    EXPECT_EQ(pack_compound_frame("Q1XYZ", 4, 0, 0), "");
    int consumed = 0;
    struct Case {
        const char* text;
        bool cq;
        int code;
        const char* grid;
    };
    for (const Case c : {Case{"CQ CQ CQ FN42", true, 0, "FN42"}, Case{"CQ", true, 7, ""}, Case{"HB", false, 0, ""},
                         Case{"HEARTBEAT FN42", false, 0, "FN42"}, Case{"CQ DX", true, 1, ""}}) {
        const std::string frame = pack_heartbeat_message(c.text, "Q1XYZ", consumed);
        ASSERT_FALSE(frame.empty()) << c.text;
        EXPECT_EQ(consumed, static_cast<int>(std::string(c.text).size()));
        bool cq = false;
        std::uint8_t code = 99;
        EXPECT_EQ(unpack_heartbeat_message(frame, nullptr, &cq, &code), (Parts{"Q1XYZ", "", c.grid})) << c.text;
        EXPECT_EQ(cq, c.cq) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
    EXPECT_EQ(pack_heartbeat_message("CQ", "", consumed), "");

    std::uint8_t type = 0;
    EXPECT_EQ(unpack_compound_message(pack_compound_message("`QQ3/Q1XYZ FN42", &consumed), &type, nullptr),
              (Parts{"QQ3/Q1XYZ", "", " FN42"}));
    EXPECT_EQ(type, 1);
    EXPECT_EQ(unpack_compound_message(pack_compound_message("`QQ3/Q1XYZ SNR -12", &consumed), &type, nullptr),
              (Parts{"QQ3/Q1XYZ", "", " SNR", "-12"}));
    EXPECT_EQ(type, 2);
    EXPECT_EQ(consumed, 18);

    DirectedOut out;
    EXPECT_EQ(pack_directed_message("Q1XYZ SNR?", "Q1XYZ", &out, consumed), "");
    EXPECT_EQ(pack_directed_message("HELLO SNR?", "Q1XYZ", &out, consumed), "");
    const std::string d = pack_directed_message("QQ1XY SNR -12", "Q1XYZ/P", &out, consumed);
    EXPECT_EQ(unpack_directed_message(d, nullptr), (Parts{"Q1XYZ/P", "3XQ1XY", " SNR", "-12"}));
    EXPECT_EQ(out.command, " SNR");
    EXPECT_EQ(out.number, " -12");
    EXPECT_EQ(unpack_directed_message(pack_directed_message("QQ1XY ACK", "QQ3/Q1XYZ", nullptr, consumed), nullptr),
              (Parts{"<....>", "3XQ1XY", " ACK"}));
}

TEST(Js8MessageBuild, FrameKindsAndTypeBits) {
    auto build = [](const std::string& selected, const std::string& text, bool identify = false, bool data = false) {
        return build_message_frames("Q1XYZ", "FN42", selected, text, identify, data, false);
    };
    const auto cq = build("", "CQ CQ CQ FN42");
    ASSERT_EQ(cq.size(), 1u);
    EXPECT_EQ(cq[0].type_bits, 3);
    EXPECT_EQ(interpret_all(cq), "Q1XYZ: @ALLCALL CQ CQ CQ FN42 ");

    const auto snr = build("", "QQ1XY SNR?");
    ASSERT_EQ(snr.size(), 1u);
    EXPECT_EQ(snr[0].type_bits, 3);
    EXPECT_EQ(build("QQ1XY", "SNR?")[0].frame, snr[0].frame);
    EXPECT_EQ(interpret_all(snr), "Q1XYZ: 3XQ1XY SNR? ");

    const auto hello = build("", "QQ1XY HELLO");
    ASSERT_GE(hello.size(), 2u);
    EXPECT_EQ(hello.front().type_bits, 1);
    EXPECT_EQ(hello.back().type_bits, 2);
    EXPECT_EQ(interpret_all(hello), "Q1XYZ: 3XQ1XY  HELLO");

    DirectedParts parts;
    const auto msg = build_message_frames("Q1XYZ", "FN42", "", "QQ1XY MSG  HELLO WORLD", false, false, false, &parts);
    EXPECT_EQ(interpret_all(msg), "Q1XYZ: 3XQ1XY MSG HELLO WORLD " + checksum16("HELLO WORLD"));
    EXPECT_EQ(parts.to, "QQ1XY");
    EXPECT_EQ(parts.command, " MSG");

    EXPECT_EQ(build("", "Q1XYZ: HELLO")[0].frame, build("", "HELLO")[0].frame);
    EXPECT_EQ(build("QQ1XY", "CQ CQ CQ FN42")[0].frame, cq[0].frame);
    EXPECT_EQ(interpret_all(build("QQ1XY", "QQ1XY SNR? HELLO", false, true)), "QQ1XY SNR? HELLO");
    EXPECT_EQ(interpret_all(build("", "HELLO", true)), "Q1XYZ: HELLO");
    EXPECT_EQ(interpret_all(build("", "HELLO Q1XYZ", true)), "HELLO Q1XYZ");
    EXPECT_TRUE(build("", "").empty());
    EXPECT_TRUE(build("", "Q1XYZ: ").empty());

    const auto compound = build_message_frames("QQ3/Q1XYZ", "FN42", "", "QQ1XY SNR -12", false, false, false);
    ASSERT_EQ(compound.size(), 2u);
    EXPECT_EQ(interpret_all(compound), "QQ3/Q1XYZ: QQ1XY SNR -12 ");

    // After a directed frame a CQ goes out as data.
    const auto after = build("", "QQ1XY ACK CQ");
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(FrameInterpretation(after[1].frame, 0, 0).frame_type, 4);

    const auto fast = build_message_frames("Q1XYZ", "FN42", "", "HELLO", false, true, true);
    ASSERT_EQ(fast.size(), 1u);
    EXPECT_EQ(fast[0].type_bits, 7);
    EXPECT_EQ(interpret_all(fast), "HELLO");
}

TEST(Js8MessageBuild, TextNothingCanTakeStopsTheMessage) {
    const auto frames = build_message_frames("Q1XYZ", "FN42", "", "QQ1XY ACK hello", false, false, false);
    ASSERT_EQ(frames.size(), 1u);  // the directed frame; the lower-case rest cannot be sent
    EXPECT_EQ(frames[0].type_bits, 3);
    EXPECT_TRUE(build_message_frames("Q1XYZ", "FN42", "", "hello", false, true, false).empty());
}

TEST(Js8Interpretation, RecordsAndMessages) {
    EXPECT_EQ(join_call_parts({"", ""}), "");
    EXPECT_EQ(join_call_parts({"P"}), "P");
    EXPECT_EQ(join_call_parts({}), "");
    EXPECT_EQ(join_call_parts({"P", "Q", "R"}), "P/Q");
    EXPECT_EQ(join_call_parts({"", "Q"}), "Q");

    const FrameInterpretation blank("ABCDEF HIJKL", 0, 0);
    EXPECT_EQ(blank.frame_type, 255);
    EXPECT_EQ(blank.message, "ABCDEF HIJKL");
    // A data-bit frame is only offered as fast data: one that says nothing stays unknown.
    EXPECT_EQ(FrameInterpretation(frame_of(std::string(72, '1')), 4, 0).frame_type, 255);
    const std::string directed = directed_frame(q1xyz, qq1xy, 14, 0);
    const FrameInterpretation d(directed, 0, 0);
    EXPECT_EQ(d.frame_type, 3);
    EXPECT_EQ(d.message, "Q1XYZ: 3XQ1XY ACK ");
    EXPECT_EQ(d.directed, (Parts{"Q1XYZ", "3XQ1XY", " ACK"}));
    EXPECT_EQ(FrameInterpretation(directed_frame(q1xyz, qq1xy, 25, 40), 0, 0).message, "Q1XYZ: 3XQ1XY SNR +09 ");

    int consumed = 0;
    const FrameInterpretation hb(pack_heartbeat_message("HB", "Q1XYZ", consumed), 0, 0);
    EXPECT_TRUE(hb.is_heartbeat);
    EXPECT_EQ(hb.compound, "Q1XYZ");
    EXPECT_EQ(hb.extra, "");
    EXPECT_EQ(hb.message, "Q1XYZ: @HB HEARTBEAT  ");
    const FrameInterpretation c1(pack_compound_message("`QQ3/Q1XYZ", &consumed), 0, 0);
    EXPECT_EQ(c1.frame_type, 1);
    EXPECT_EQ(c1.message, "QQ3/Q1XYZ: ");
    EXPECT_TRUE(c1.directed.empty());
    const FrameInterpretation c2(pack_compound_message("`QQ3/Q1XYZ ACK", &consumed), 0, 0);
    EXPECT_EQ(c2.frame_type, 2);
    EXPECT_EQ(c2.message, "QQ3/Q1XYZ ACK ");
    EXPECT_EQ(c2.directed, (Parts{"<....>", "QQ3/Q1XYZ", " ACK"}));
    EXPECT_EQ(FrameInterpretation("  " + directed + "\r\n", 0, 0).frame_type, 3);
    EXPECT_EQ(d.message_words(), (Parts{"Q1XYZ: 3XQ1XY ACK ", "Q1XYZ:", "3XQ1XY", "ACK"}));
}
