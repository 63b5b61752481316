/*
 * Checks the reading of FX3 firmware images and their upload in chunks, without a USB device.
 * Images are built in memory, damaged where a test needs it, and written to a temporary folder.
 * The reader's verdict is then turned into one comparable string, or the upload is run against a
 * recorder that stands in for the control transfer. The recorder keeps address, length and timeout
 * of each call, so the tests can check the order of the chunks and that the zero-length start
 * request comes last.
 */
#include <gtest/gtest.h>

#include "engine/radio/rx888/fx3_image.hpp"
#include "engine/radio/rx888/rx888_problem.hpp"
#include "support/fx3_images.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

struct Chunk {
    unsigned address;
    unsigned length;
    unsigned timeout;
};

// Records an upload and can make one chunk fail. The callback from write() keeps a pointer to this
// object, so the object must outlive it and must not be moved meanwhile.
struct Upload {
    std::vector<Chunk> chunks;
    int fail_at = -1;  // chunk number that answers -9
    Fx3Write write() {
        return [this](unsigned address, unsigned char*, unsigned short length, unsigned timeout) {
            // Recorded before the failure check, so a failed chunk is counted too: with fail_at 1
            // the list ends up holding two.
            chunks.push_back({address, length, timeout});
            if (static_cast<int>(chunks.size()) - 1 == fail_at) return -9;
            // Returning the full length reports that the whole chunk was taken.
            return static_cast<int>(length);
        };
    }
};

Fx3ErrorText names() {
    return [](int code) { return "ERROR" + std::to_string(code); };
}

// Folds the outcome into "kind: text", or "accepted" if nothing was thrown. Another exception type
// is not caught and fails the test.
std::string kind_of(const std::string& path) {
    try {
        read_fx3_image(path);
    } catch (const Rx888Problem& p) {
        return p.kind + ": " + p.what();
    }
    return "accepted";
}

}  // namespace

TEST(Fx3Image, DamagedImagesAreRefusedWithTheirReason) {
    TempDir dir;
    // Laid out as a 4-byte header, then an 8-byte section head (length and address), then the 64
    // data bytes; the cuts below count on these sizes.
    auto good = fx3_image({{0x40000000, 64}}, 0x40000010);
    struct Case {
        std::string name;
        std::vector<unsigned char> bytes;
        std::string reason;
    };
    auto wrong_sum = fx3_image({{0x40000000, 64}}, 0x40000010, Fx3Checksum::wrong);
    auto no_sig = good;
    no_sig[1] = 'X';
    // Has the header and one 4-byte word, so the section head lacks its second half.
    std::vector<unsigned char> eight{'C', 'Y', 0, 0, 0, 0, 0, 0};
    // 40 bytes leave 28 of the section's 64 after the 12 bytes of header and section head.
    auto cut_section = std::vector<unsigned char>(good.begin(), good.begin() + 40);
    // A length word of 0x7fffffff words: 4 x L overflows 32 bits and must still be refused.
    std::vector<unsigned char> crafted{'C', 'Y', 0, 0, 0xff, 0xff, 0xff, 0x7f, 0, 0, 0, 0x40, 1, 2, 3, 4};
    // The largest length word: 4 x 0xffffffff wraps to 0xfffffffc in 32 bits, while just four data
    // bytes follow.
    std::vector<unsigned char> huge{'C', 'Y', 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x40, 1, 2, 3, 4};
    // Keeps the section whole and cuts two bytes into the next record, hence "truncated" and not
    // "truncated section".
    auto no_next = std::vector<unsigned char>(good.begin(), good.begin() + 4 + 8 + 64 + 2);
    // The "short" row has the letters C and Y but only three bytes in all, and is refused as
    // lacking the signature.
    for (const Case& c : std::vector<Case>{{"sig", no_sig, " (no 'CY' signature)"},
                                           {"short", {'C', 'Y', 0}, " (no 'CY' signature)"},
                                           {"eight", eight, " (truncated)"},
                                           {"section", cut_section, " (truncated section)"},
                                           {"crafted", crafted, " (truncated section)"},
                                           {"huge", huge, " (truncated section)"},
                                           {"next", no_next, " (truncated)"},
                                           {"sum", wrong_sum, " (checksum mismatch)"}}) {
        const std::string path = write_fx3_image(dir / c.name, c.bytes);
        EXPECT_EQ(kind_of(path), "firmware-damaged: Morlith's RX-888 firmware file is damaged (" + path +
                                     "). Reinstall Morlith, then press Refresh receivers." + c.reason)
            << c.name;
    }
    EXPECT_EQ(kind_of((dir / "absent.img").string()),
              "firmware-missing: Morlith's RX-888 firmware file is missing (" + (dir / "absent.img").string() +
                  "). Reinstall Morlith, then press Refresh receivers.");
}

TEST(Fx3Image, AcceptsImagesWithAndWithoutChecksum) {
    TempDir dir;
    for (auto mode : {Fx3Checksum::right, Fx3Checksum::none}) {
        // The second round overwrites the first round's file, so each image must be read before
        // the next is written.
        const auto path = write_fx3_image(dir / "fw.img", fx3_image({{0x100, 8}, {0x200, 16}}, 0x1234, mode));
        Fx3Image image = read_fx3_image(path);
        ASSERT_EQ(image.sections.size(), 2u);
        EXPECT_EQ(image.sections[1].address, 0x200u);
        // The length is reported in bytes, not in the 4-byte words the file stores.
        EXPECT_EQ(image.sections[1].length, 16u);
        EXPECT_EQ(image.entry, 0x1234u);
        EXPECT_EQ(image.has_checksum, mode == Fx3Checksum::right);
    }
    // Fewer than four bytes after the end record: no checksum.
    auto bytes = fx3_image({{0x100, 8}}, 0x1234, Fx3Checksum::none);
    // One stray byte is neither taken for a checksum nor treated as damage.
    bytes.push_back(0xAA);
    EXPECT_FALSE(read_fx3_image(write_fx3_image(dir / "tail.img", bytes)).has_checksum);
}

TEST(Fx3Upload, SendsChunksOfAtMost2048BytesAndTheStartRequest) {
    TempDir dir;
    // 5000 bytes (rounded to words: 5000) from 1024 below a 64 KiB boundary.
    const auto path = write_fx3_image(dir / "fw.img", fx3_image({{0x4000FC00, 5000}, {0x100, 8}}, 0x40000200));
    Upload up;
    upload_fx3_image(path, up.write(), names());
    // 5000 bytes make chunks of 2048, 2048 and 904, the second section adds one of 8, and the
    // start request is the fifth.
    ASSERT_EQ(up.chunks.size(), 5u);
    EXPECT_EQ(up.chunks[0].address, 0x4000FC00u);
    EXPECT_EQ(up.chunks[0].length, 2048u);
    // 0x4000FC00 + 0x800 is 0x40010400. The first chunk runs across the 64 KiB boundary without
    // being split there.
    EXPECT_EQ(up.chunks[1].address, 0x4000FC00u + 2048);
    EXPECT_EQ(up.chunks[1].address >> 16, (up.chunks[0].address >> 16) + 1);  // wIndex one larger
    EXPECT_EQ(up.chunks[1].address & 0xFFFF, 1024u);                          // wValue 1024
    EXPECT_EQ(up.chunks[2].address, 0x4000FC00u + 4096);
    EXPECT_EQ(up.chunks[2].length, 904u);
    EXPECT_EQ(up.chunks[0].timeout, 5000u);
    EXPECT_EQ(up.chunks[3].length, 8u);
    // The start request carries the entry address and no data, and has a shorter timeout than the
    // chunks.
    EXPECT_EQ(up.chunks[4].address, 0x40000200u);
    EXPECT_EQ(up.chunks[4].length, 0u);
    EXPECT_EQ(up.chunks[4].timeout, 2000u);
}

TEST(Fx3Upload, ADamagedImageSendsNothingAndAFailedChunkStopsTheUpload) {
    TempDir dir;
    Upload damaged;
    const auto bad = write_fx3_image(dir / "bad.img", fx3_image({{0x100, 64}}, 0x1, Fx3Checksum::wrong));
    EXPECT_THROW(upload_fx3_image(bad, damaged.write(), names()), Rx888Problem);
    // The checksum can be judged only after reading the whole image, so an empty list shows that
    // checking is finished before sending begins.
    EXPECT_TRUE(damaged.chunks.empty());

    Upload failing;
    failing.fail_at = 1;
    // 6000 bytes would take three chunks and a start request; the failure of the second must leave
    // the other two calls unmade.
    const auto good = write_fx3_image(dir / "fw.img", fx3_image({{0x100, 6000}}, 0x1));
    try {
        upload_fx3_image(good, failing.write(), names());
        FAIL() << "no error";
    } catch (const Rx888Problem& p) {
        EXPECT_EQ(p.kind, "upload-failed");
        EXPECT_EQ(std::string(p.what()), "Loading the RX-888's firmware failed part-way (USB error ERROR-9). " +
                                             replug_usb3);
    }
    EXPECT_EQ(failing.chunks.size(), 2u);

    // An image without sections sends only the start request.
    Upload empty;
    upload_fx3_image(write_fx3_image(dir / "empty.img", fx3_image({}, 0x42)), empty.write(), names());
    ASSERT_EQ(empty.chunks.size(), 1u);
    EXPECT_EQ(empty.chunks[0].length, 0u);
}
