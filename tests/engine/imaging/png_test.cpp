/*
 * Checks the PNG writer from two sides: the file's bytes are examined directly, with zlib for the
 * checksum and the compressed stream, and libpng decodes the picture for a comparison of pixels.
 * The PngWriter tests give an exact path; the picture is built beside it in a .part file that must
 * be gone afterwards, whether the write worked or not. The PictureFiles tests work one layer up,
 * where a free name is picked in a folder, trouble is told on stderr and an empty path means no
 * picture. Tests that write do so in a temporary folder of their own, so leftovers show.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "engine/imaging/png.hpp"
#include "engine/imaging/png_read.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::TempDir;

namespace {

// The i / 7 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is (9472 +
// 36) & 0xff = 36. Shifted or swapped rows therefore do not pass as equal.
std::vector<unsigned char> pattern(std::size_t n) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>((i * 37 + i / 7) & 0xff);
    return v;
}

// Reads four bytes, highest first, as PNG stores its numbers. The cast to uint8_t comes before
// widening because char may be signed, and a byte above 127 would then fill the upper bits with
// ones. The caller makes sure that at + 3 lies inside the string.
std::uint32_t be32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) << 24 | std::uint32_t(std::uint8_t(s[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 8 | std::uint8_t(s[at + 3]);
}

}  // namespace

TEST(PngWriter, OneGreyPixelIsSixtySevenBytes) {
    TempDir dir;
    const std::string path = (dir / "one.png").string();
    const unsigned char pixel = 77;
    // A successful write must leave the caller's error text alone.
    std::string error = "untouched";
    ASSERT_TRUE(sig::write_png_gray8(path, 1, 1, &pixel, &error));
    EXPECT_EQ(error, "untouched");
    const std::string file = testing_support::read_file(path);
    // 8 bytes of signature, 25 of IHDR, 22 of IDAT (12 around a 10-byte stream) and 12 of IEND
    // make 67. The offsets below follow from this: IDAT starts at 33 and IEND at 55, each with its
    // type four bytes in.
    ASSERT_EQ(file.size(), 67u);
    EXPECT_EQ(file.substr(12, 4), "IHDR");
    EXPECT_EQ(std::uint8_t(file[25]), 0);   // colour type grey
    EXPECT_EQ(be32(file, 33), 10u);          // IDAT length: the zlib stream of two bytes
    EXPECT_EQ(file.substr(37, 4), "IDAT");
    EXPECT_EQ(file.substr(59, 4), "IEND");
    // CRC of IHDR as zlib computes it over type and data
    EXPECT_EQ(be32(file, 29), std::uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data() + 12), 17)));
    const DecodedPng back = read_png(path);
    ASSERT_TRUE(back.ok);
    EXPECT_EQ(back.pixels, std::vector<unsigned char>{77});
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST(PngWriter, GreyAndRgbDecodeBitExactWithUnfilteredRows) {
    TempDir dir;
    for (int channels : {1, 3}) {
        // An odd width means that rows padded to an even length would show up as wrong pixels or a
        // wrong raw size.
        const int w = 321, h = 47;
        const auto pixels = pattern(std::size_t(w) * h * channels);
        const std::string path = (dir / (std::string("p").append(std::to_string(channels)).append(".png"))).string();
        ASSERT_TRUE(channels == 1 ? sig::write_png_gray8(path, w, h, pixels.data())
                                  : sig::write_png_rgb8(path, w, h, pixels.data()));
        const DecodedPng back = read_png(path);
        ASSERT_TRUE(back.ok);
        EXPECT_EQ(back.channels, channels);
        EXPECT_EQ(back.width, w);
        EXPECT_EQ(back.height, h);
        EXPECT_EQ(back.pixels, pixels);
        const std::string file = testing_support::read_file(path);
        EXPECT_EQ(std::uint8_t(file[25]), channels == 3 ? 2 : 0);
        // one IDAT right after IHDR; every raw row starts with filter byte 0
        const std::uint32_t length = be32(file, 33);
        // One filter byte goes before each row: 47 * 322 = 15134 bytes for grey, 47 * 964 = 45308
        // for RGB.
        std::vector<unsigned char> raw(std::size_t(h) * (1 + w * channels));
        uLongf raw_size = raw.size();
        // The stream begins at 41, after the IDAT length and type at 33. raw_size goes in as the
        // room available and comes back as the bytes produced.
        ASSERT_EQ(uncompress(raw.data(), &raw_size, reinterpret_cast<const Bytef*>(file.data() + 41), length), Z_OK);
        ASSERT_EQ(raw_size, raw.size());
        for (int y = 0; y < h; ++y) EXPECT_EQ(raw[std::size_t(y) * (1 + w * channels)], 0);
        // Signature, IHDR, IDAT and IEND account for the whole size, so there is no room for
        // another chunk.
        EXPECT_EQ(file.size(), 8 + 25 + 12 + length + 12);
    }
}

TEST(PngWriter, RefusesBadArgumentsWithoutWritingAnything) {
    TempDir dir;
    const std::string path = (dir / "bad.png").string();
    const unsigned char pixel = 0;
    struct Case {
        int w, h;
        const unsigned char* pixels;
        bool rgb;
        const char* error;
    } cases[] = {
        {0, 1, &pixel, false, "invalid image dimensions"},
        {1, 0, &pixel, false, "invalid image dimensions"},
        {1, 1, nullptr, false, "invalid image dimensions"},
        {-5, 3, &pixel, true, "invalid image dimensions"},
        {46341, 46341, &pixel, false, "image too large"},    // 2^31 + 1 pixels... and more
        {65536, 32768, &pixel, false, "image too large"},    // 2^31 pixels, but the raw rows pass 2^31 bytes
        {32768, 32768, &pixel, true, "image too large"},     // 2^30 RGB pixels: 3 GiB of raw rows
    };
    // The oversized cases point at a single pixel, so the size has to be refused before any pixel
    // is read past it.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(c.rgb ? sig::write_png_rgb8(path, c.w, c.h, c.pixels, &error)
                           : sig::write_png_gray8(path, c.w, c.h, c.pixels, &error));
        EXPECT_EQ(error, c.error) << c.w << "x" << c.h;
        EXPECT_FALSE(c.rgb ? sig::write_png_rgb8(path, c.w, c.h, c.pixels, nullptr)
                           : sig::write_png_gray8(path, c.w, c.h, c.pixels, nullptr));   // no error text wanted
    }
    // Looked at once, after both rounds of all the cases, so it also covers the calls without an
    // error text.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PngWriter, MissingFolderAndFailedRenameReportTheRealError) {
    TempDir dir;
    const unsigned char pixel = 1;
    std::string error;
    // The folder "no" does not exist. At this layer a missing folder is an error, while
    // write_picture makes the folders it needs.
    const std::string lost = (dir / "no" / "such.png").string();
    EXPECT_FALSE(sig::write_png_gray8(lost, 1, 1, &pixel, &error));
    EXPECT_EQ(error, "cannot create " + lost + ".part: No such file or directory");
    // The target is a folder that is not empty: the move fails with its own reason.
    const fs::path target = dir / "taken.png";
    fs::create_directories(target / "inside");
    EXPECT_FALSE(sig::write_png_gray8(target.string(), 1, 1, &pixel, &error));
    EXPECT_EQ(error, "cannot rename " + target.string() + ".part to " + target.string() + ": Is a directory");
    // By the time the move fails the temporary has been written, so the failure path has to remove
    // it.
    EXPECT_FALSE(fs::exists(target.string() + ".part"));
}

TEST(PngWriter, ShortWriteLeavesNoPartialFile) {
    TempDir dir;
    const std::string path = (dir / "big.png").string();
    // The size limit and the ignored signal belong to a process and would upset later tests, so
    // they are set in a child that ends with this one.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A file-size limit makes the write come up short (EFBIG) in this child only.
        std::signal(SIGXFSZ, SIG_IGN);
        // Ignoring SIGXFSZ above is what lets the write return an error; by default the signal
        // would kill the child at byte 1000.
        rlimit limit {1000, 1000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The picture must still exceed 1000 bytes when compressed. A flat one of this size could
        // fit under the limit and be written whole.
        const auto pixels = pattern(200 * 200);
        std::string error;
        const bool ok = sig::write_png_gray8(path, 200, 200, pixels.data(), &error);
        // A failed expectation in the child would not reach the parent's test result, so the
        // outcome travels as the exit code. _exit also skips the destructors of objects copied
        // from the parent, the folder among them.
        const bool right = !ok && error == "cannot write " + path + ".part: File too large";
        ::_exit(right ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit; a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PngWriter, ReplacesAnExistingFileWhole) {
    TempDir dir;
    const std::string path = (dir / "p.png").string();
    testing_support::write_file(path, "old");
    const auto pixels = pattern(64 * 8);
    ASSERT_TRUE(sig::write_png_gray8(path, 64, 8, pixels.data()));
    EXPECT_EQ(read_png(path).pixels, pixels);
}

TEST(PictureFiles, NamesAreNeverReusedAndNothingIsOverwritten) {
    TempDir dir;
    const auto pixels = pattern(16 * 4);
    // A picture of the name already there, and another receiver's temporary of the next.
    testing_support::write_file(dir / "pic.png", "first");
    // pic-2.png itself does not exist, but its temporary is enough to make the name count as
    // taken, which is why pic-3 is chosen.
    testing_support::write_file(dir / "pic-2.png.part", "someone else's");
    const std::string path = sig::write_picture("wefax", dir.path().string(), "pic", 16, 4, 1, pixels.data());
    EXPECT_EQ(path, (dir / "pic-3.png").string());
    EXPECT_EQ(testing_support::read_file(dir / "pic.png"), "first");
    EXPECT_EQ(testing_support::read_file(dir / "pic-2.png.part"), "someone else's");
    EXPECT_EQ(read_png(path).pixels, pixels);
    // Given an exact path, this call reports the clash and does not go on to another suffix.
    EXPECT_EQ(sig::write_png_new(path, 16, 4, 1, pixels.data(), nullptr), sig::PictureWrite::name_taken);
}

TEST(PictureFiles, DecodersFinishingInTheSameSecondGetOneFileEach) {
    TempDir dir;
    constexpr int writers = 8;
    // Sized before the threads start: each one writes its own element and nothing is resized, so
    // no lock is needed.
    std::vector<std::string> paths(writers);
    std::vector<std::vector<unsigned char>> pictures;
    // Flat greys from 0 to 210 in steps of 30, so a file that mixes two pictures cannot match
    // either.
    for (int i = 0; i < writers; ++i) pictures.push_back(std::vector<unsigned char>(300 * 200, (unsigned char)(i * 30)));
    {
        // The jthreads join when the vector is destroyed, so the block's end waits for the writers
        // before paths is read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < writers; ++i)
            threads.emplace_back([&, i] {
                paths[i] = sig::write_picture("sstv", dir.path().string(), "sstv-same", 300, 200, 1, pictures[i].data());
            });
    }
    std::set<std::string> distinct(paths.begin(), paths.end());
    EXPECT_EQ(distinct.size(), std::size_t(writers));
    for (int i = 0; i < writers; ++i) {
        ASSERT_FALSE(paths[i].empty());
        EXPECT_EQ(read_png(paths[i]).pixels, pictures[i]) << paths[i];
    }
}

TEST(PictureFiles, PastTheLastSuffixThePictureIsDroppedAndSaid) {
    TempDir dir;
    testing_support::write_file(dir / "x.png", "keep");
    // With x.png itself, 99 names are now taken.
    for (int n = 2; n <= 99; ++n) testing_support::write_file(dir / ("x-" + std::to_string(n) + ".png"), "keep");
    const unsigned char pixel = 9;
    StderrCapture capture(dir / "stderr.txt");
    EXPECT_EQ(sig::write_picture("sstv", dir.path().string(), "x", 1, 1, 1, &pixel), "");
    EXPECT_EQ(capture.text(), "sstv: no free file name for x in " + dir.path().string() +
                                  " (suffixes up to 99 are taken); picture not written\n");
    EXPECT_EQ(testing_support::read_file(dir / "x-99.png"), "keep");
}

// The folders a picture makes on its way are the owner's alone whatever the umask.
TEST(PictureFiles, FoldersMadeForThemAreTheOwnersAlone) {
    TempDir dir;
    const mode_t was = ::umask(022);
    const unsigned char pixel = 0;
    const std::string path = sig::write_picture("wefax", (dir / "state" / "wefax").string(), "x", 1, 1, 1, &pixel);
    ::umask(was);
    ASSERT_FALSE(path.empty());
    // Neither folder existed, and an ordinary mkdir under umask 022 would have left both at 755,
    // so the modes must be set on purpose for both levels.
    for (const fs::path& folder : {dir / "state", dir / "state" / "wefax"})
        EXPECT_EQ(fs::status(folder).permissions(), fs::perms::owner_all) << folder;
}

TEST(PictureFiles, FolderThatCannotBeMadeIsReported) {
    TempDir dir;
    // A plain file in the parent's place makes creating the folder fail with "Not a directory".
    testing_support::write_file(dir / "file", "");
    const unsigned char pixel = 9;
    StderrCapture capture(dir / "stderr.txt");
    EXPECT_EQ(sig::write_picture("wefax", (dir / "file" / "sub").string(), "x", 1, 1, 1, &pixel), "");
    EXPECT_EQ(capture.text(), "wefax: cannot create " + (dir / "file" / "sub").string() + ": Not a directory\n");
}

TEST(PictureFiles, StampAndKilohertz) {
    // The fraction is cut off, not rounded: 20.9 seconds is written as 20.
    EXPECT_EQ(sig::picture_stamp(1700000000.9), "20231114-221320");
    EXPECT_EQ(sig::khz_text(14229600), "14230");
    EXPECT_EQ(sig::khz_text(8001900), "8002");
    // Halves round away from zero: -1.5 kHz becomes -2.
    EXPECT_EQ(sig::khz_text(-1500), "-2");
}
