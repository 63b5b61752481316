// The tovrek program as the engine runs it: its command line, its checks of the WAV
// file, its texts and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>

#include "engine/decode/pcm16_wav.hpp"
#include "platform/version.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

using testing_support::bin;
using testing_support::TempDir;

namespace {

// Brace literals in the tests fill this in the order exit code, standard output, standard error.
struct Outcome {
    int code;
    std::string out, err;
};

// Takes its arguments by value because the program's path is put in front of them; callers list
// only what follows the program name.
Outcome tovrek(const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.begin(), bin("tovrek"));
    const auto r = testing_support::run_separately(dir.path(), args);
    return {r.code, r.out, r.err};
}

// What a file that passes every check gives: noise decodes to nothing.
const Outcome accepted = {0, "", ""};

// Low byte first, as RIFF numbers are stored: 0x1234 becomes 34 12. The braces build a string of
// exactly two characters, so zero bytes are kept.
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(static_cast<std::uint16_t>(v)) + le16(static_cast<std::uint16_t>(v >> 16)); }

// By default a 24-byte chunk: an 8-byte header and a 16-byte body for 12 kHz mono PCM16, with 2
// bytes a sample and 24000 bytes a second. `extra` lengthens the body with zeros and is counted in
// the size field; the pad byte after an odd `extra` is not.
std::string fmt_chunk(std::uint16_t channels = 1, std::uint32_t extra = 0) {
    const std::uint16_t align = static_cast<std::uint16_t>(2 * channels);
    return "fmt " + le32(16 + extra) + le16(1) + le16(channels) + le32(12000) + le32(12000 * align) + le16(align) +
           le16(16) + std::string(extra + (extra & 1), '\0');
}

// Seed 0 gives silence; another seed gives noise that is the same on every run. The length is in
// samples, the size field in bytes: 180000 samples are 15 s and 360000 bytes.
std::string data_chunk(std::size_t samples, unsigned seed = 0) {
    std::string out = "data" + le32(static_cast<std::uint32_t>(2 * samples));
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0, 800);
    for (std::size_t i = 0; i < samples; ++i) out += le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(seed ? noise(random) : 0)));
    return out;
}

// The size field covers "WAVE" and the chunks but not the 8 bytes before them, so a well-formed
// file is 8 bytes longer than the size it states.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<std::uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

// The label tells which run failed, since many cases share one loop; a mismatch does not stop the
// runs after it.
void expect(const Outcome& got, const Outcome& want, const std::string& label) {
    EXPECT_EQ(got.code, want.code) << label;
    EXPECT_EQ(got.out, want.out) << label;
    EXPECT_EQ(got.err, want.err) << label;
}

}  // namespace

TEST(Tovrek, VersionAndHelp) {
    TempDir dir;
    expect(tovrek(dir, {"--version"}), {0, std::string("tovrek ") + platform::version + "\n", ""}, "version");
    const std::string help =
        "tovrek [--mode A|B|C|E] [--utc HHMMSS] [--high HZ] FILE.wav\n"
        "Decode one UTC-aligned 12 kHz PCM16 period. A=15s B=10s C=6s E=30s.\n"
        "--utc is the WAV's UTC start. Readable per-frame text goes to stdout.\n"
        "--help prints this text, --version the version.\n";
    // Arguments are handled from left to right: `--help` ends the run before the unknown option is
    // seen, while the reverse order fails on that option first.
    expect(tovrek(dir, {"--help", "--bogus"}), {0, help, ""}, "help first");
    expect(tovrek(dir, {"--bogus", "--help"}), {1, "", "tovrek: Unexpected argument: --bogus\n"}, "bogus first");
}

TEST(Tovrek, ArgumentErrors) {
    TempDir dir;
    const std::string wav = (dir / "p.wav").string();
    // A valid 15 s period of silence, so that the failures below come from the arguments and not
    // from the file.
    testing_support::write_file(wav, riff(fmt_chunk() + data_chunk(180000)));
    const std::string bad_args = "tovrek: Invalid filename, UTC or decode bandwidth; use --help\n";
    const std::string boundary = "tovrek: UTC must be a selected mode's period boundary\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The texts separate the stages. 86401 is refused as a number, while 5001 is read and then
    // refused as a bandwidth. 12345 lacks a digit, but 240000 and 126000 have the right form and
    // fail only as times. 120010 would suit a 10 s period, and 120015 suits 15 s but not the 30 s
    // of mode E.
    const Case cases[] = {
        {{}, bad_args},
        {{wav, "--utc"}, "tovrek: Missing value for --utc\n"},
        {{"--mode", "a", wav}, "tovrek: Mode must be A, B, C or E\n"},
        {{"--high", "0", wav}, bad_args},
        {{"--high", "5001", wav}, bad_args},
        {{"--high", "86401", wav}, "tovrek: Integer out of range\n"},
        {{"--high", "99999999999", wav}, "tovrek: Integer out of range\n"},
        {{"--high", "4k", wav}, "tovrek: Expected an unsigned integer\n"},
        {{"--high", "-5", wav}, "tovrek: Expected an unsigned integer\n"},
        {{"--utc", "12345", wav}, bad_args},
        {{"--utc", "12a456", wav}, bad_args},
        {{"--utc", "240000", wav}, boundary},
        {{"--utc", "126000", wav}, boundary},
        {{"--utc", "120010", wav}, boundary},
        {{"--mode", "E", "--utc", "120015", wav}, boundary},
        {{wav, "b.wav"}, "tovrek: Unexpected argument: b.wav\n"},
        {{wav, ""}, "tovrek: Unexpected argument: \n"},
        {{"-x", wav}, "tovrek: Unexpected argument: -x\n"},
    };
    for (const auto& c : cases) {
        std::string label;
        // The brackets make an empty argument visible in the label, as [].
        for (const auto& a : c.args) label += "[" + a + "]";
        expect(tovrek(dir, c.args), {1, "", c.err}, label);
    }
    // Values are taken verbatim, leading zeros count for nothing, the last one wins.
    expect(tovrek(dir, {"--high", "0004000", "--utc", "000045", "--mode", "B", "--mode", "A", wav}), accepted, "ok");
}

TEST(Tovrek, WavChecks) {
    TempDir dir;
    const std::string period = "WAV must contain exactly one selected mode's period";
    struct Case {
        std::string name, bytes, mode, error;  // an empty error: the file is accepted
    };
    // The extra byte lies beyond the size the header states.
    std::string trailing = riff(fmt_chunk() + data_chunk(180000)) + "x";
    std::string small_riff = riff(fmt_chunk() + data_chunk(180000));
    // Offset 4 holds the RIFF size. 35 is one less than the 36 bytes that "WAVE", a plain fmt
    // chunk and an empty data chunk take (4 + 24 + 8).
    small_riff.replace(4, 4, le32(35));
    std::string big_riff = small_riff;
    // One byte more than 2 MiB. Neither this size nor 35 matches the file's real length, yet both
    // must give the header error, so the range is checked before the match.
    big_riff.replace(4, 4, le32(2097153));
    std::string not_wave = riff(fmt_chunk() + data_chunk(180000));
    not_wave.replace(8, 4, "WAVX");
    // The chunk claims almost 2 GiB where 360008 bytes follow; the outer RIFF size is right, so
    // only the chunk's own length can be refused.
    const std::string huge_chunk = riff(fmt_chunk() + "LIST" + le32(0x7fffffff) + data_chunk(180000));
    // Claims 100 bytes where 14 are left: 4 of text and a 10-byte data chunk.
    const std::string long_chunk = riff(fmt_chunk() + "LIST" + le32(100) + "abcd" + data_chunk(1));
    std::string short_fmt = fmt_chunk();
    // The size and the bytes are cut together, to 8 + 14 = 22, which drops the bits-per-sample
    // field. The chunks after it still line up, so the format check is what must fail.
    short_fmt.replace(4, 4, le32(14));
    short_fmt.resize(22);
    // The accepted rows cover a longer fmt body, and an odd chunk whose pad byte must be skipped
    // to find the data. Lengths follow from 12000 samples a second: 168000 is 14 s, 120000 is 10
    // s, 360000 is 30 s and 72000 is 6 s.
    const Case cases[] = {
        {"short", "RIF", "A", "Truncated WAV chunk"},
        {"rifx", riff(fmt_chunk()).replace(0, 4, "RIFX"), "A", "Expected RIFF WAV"},
        {"size-cut", "RIFF\x24", "A", "Truncated WAV"},
        {"small", small_riff, "A", "Invalid WAV header or size"},
        {"big", big_riff, "A", "Invalid WAV header or size"},
        {"not-wave", not_wave, "A", "Invalid WAV header or size"},
        {"trailing", trailing, "A", "WAV size does not match file"},
        {"no-data", riff(fmt_chunk() + "LIST" + le32(4) + "abcd"), "A", "Missing WAV data"},
        {"huge-chunk", huge_chunk, "A", "WAV chunk exceeds file"},
        {"long-chunk", long_chunk, "A", "WAV chunk exceeds file"},
        {"data-first", riff(data_chunk(180000) + fmt_chunk()), "A", period},
        {"stereo", riff(fmt_chunk(2) + data_chunk(180000)), "A", "Expected 12 kHz mono PCM16 WAV"},
        {"short-fmt", riff(short_fmt + data_chunk(180000)), "A", "Expected 12 kHz mono PCM16 WAV"},
        {"14s", riff(fmt_chunk() + data_chunk(168000)), "A", period},
        {"mode-b-in-a", riff(fmt_chunk() + data_chunk(120000)), "A", period},
        {"fmt-18", riff(fmt_chunk(1, 2) + data_chunk(180000)), "A", ""},
        {"odd-chunk", riff(fmt_chunk() + "junk" + le32(3) + "abc" + std::string(1, '\0') + data_chunk(180000)), "A", ""},
        {"mode-e", riff(fmt_chunk() + data_chunk(360000, 5)), "E", ""},
        {"mode-c", riff(fmt_chunk() + data_chunk(72000, 6)), "C", ""},
    };
    for (const auto& c : cases) {
        const auto path = dir / (c.name + ".wav");
        testing_support::write_file(path, c.bytes);
        const Outcome want = c.error.empty() ? accepted : Outcome{1, "", "tovrek: " + c.error + "\n"};
        // The time must be a boundary of the mode, or its error would hide the one under test. 30
        // s suits A and E; 54 s is a multiple of 6 but not of 10, 15 or 30, so it suits C alone.
        expect(tovrek(dir, {"--mode", c.mode, "--utc", c.mode == "C" ? "120054" : "120030", path.string()}), want,
               c.name);
    }
    // Checks the helpers themselves: 12 bytes up to "WAVE", 24 of fmt, 8 of data header and 720000
    // of samples.
    EXPECT_EQ(riff(fmt_chunk() + data_chunk(360000)).size(), 720044u);  // RIFF size 720,036
    // A path that cannot be read as a file gets the same text as a file with a wrong tag.
    expect(tovrek(dir, {(dir / "missing.wav").string()}), {1, "", "tovrek: Expected RIFF WAV\n"}, "missing");
    expect(tovrek(dir, {dir.path().string()}), {1, "", "tovrek: Expected RIFF WAV\n"}, "folder");
    // A FIFO nobody writes to is refused at once instead of holding the decoder.
    ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0600), 0);
    expect(tovrek(dir, {(dir / "fifo.wav").string()}), {1, "", "tovrek: Expected RIFF WAV\n"}, "fifo");
}

// The name holds a space and characters of more than one byte, which must reach the program intact
// for the file to be found.
TEST(Tovrek, NoiseAndANonAsciiPath) {
    TempDir dir;
    const auto path = dir / "période ä.wav";
    testing_support::write_file(path, riff(fmt_chunk() + data_chunk(180000, 3)));
    expect(tovrek(dir, {"--mode", "A", "--utc", "000045", "--high", "3000", path.string()}), accepted, "noise");
}
