/*
 * Tests how configuration files are read and turned into command-line arguments, using real files
 * in a private temporary folder. The fixture writes a file; read_config or configuration_values
 * then parses it into a map from key to value, and merged runs configured_arguments on a made-up
 * command line. The first tests cover grammar, line errors and size limits of one file. The later
 * ones cover which files are read, which source wins, and which options each kind of command takes
 * from them.
 */
#include "engine/core/config_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// A temporary home for the default files, and a file writer.
class ConfigFiles : public ::testing::Test, protected PrivateFolders {
protected:

    // Joining paths with `/` drops the left side when the right side is absolute, which is how the
    // default files reach their own folders and not a place below dir. Parent folders are created
    // first because a default folder may not exist yet. The path is returned as text so that tests
    // can put it in front of an expected message.
    std::string file(const std::string& name, const std::string& text) {
        auto path = dir / name;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, text);
        return path.string();
    }
    // The default files, where the engine looks for them (`file` takes them as they are).
    std::string system_file(const std::string& text) {
        return file((platform::spotter_system_config_folder() / "morlith.conf").string(), text);
    }
    std::string user_file(const std::string& text) {
        return file((platform::spotter_config_folder() / "morlith.conf").string(), text);
    }

    // Builds an argv and returns the result without the program name. The name is inserted before
    // the pointers are taken: they point into the strings of args, and a later insertion could
    // move those and leave the pointers dangling.
    std::vector<std::string> merged(std::vector<std::string> args) {
        args.insert(args.begin(), "morlith");
        std::vector<const char*> argv;
        for (auto& a : args) argv.push_back(a.c_str());
        auto out = configured_arguments(static_cast<int>(argv.size()), argv.data());
        return std::vector<std::string>(out.begin() + 1, out.end());
    }
};

using Args = std::vector<std::string>;

}  // namespace

TEST_F(ConfigFiles, GrammarCommentsAndQuotes) {
    // Quotes protect comment signs, so 'K1#ABC' keeps its # while the unquoted fn31 loses what
    // follows. Double quotes may hold a single quote. Only the first = separates key from value,
    // which lets the audio.voice1 line carry a whole specification.
    auto path = file("a.conf",
                     "# comment\n; another\n\n  mode = decoder  \n"
                     "callsign = 'K1#ABC' ; trailing comment\n"
                     "grid = fn31 # inline comment\n"
                     "serial = \"it's = ok;#\"\n"
                     "audio.voice1 = id=voice1,frequency=14.25M\n"
                     "stats = Yes\r\n"
                     "survey = off\n"
                     "decoder = jt9");
    // The second argument says whether profile-only keys are admitted; ordinary reading passes
    // false.
    ConfigValues v = read_config(path, false);
    EXPECT_EQ("decoder", v["mode"]);
    EXPECT_EQ("K1#ABC", v["callsign"]);
    EXPECT_EQ("fn31", v["grid"]);
    EXPECT_EQ("it's = ok;#", v["serial"]);
    EXPECT_EQ("id=voice1,frequency=14.25M", v["audio.voice1"]);
    // Boolean options are normalised to "true" or "false" whatever spelling the file uses. The
    // stats line also ends in a carriage return, which must not become part of the value.
    EXPECT_EQ("true", v["stats"]);
    EXPECT_EQ("false", v["survey"]);
    EXPECT_EQ("jt9", v["decoder"]);  // last line without a line break
    EXPECT_TRUE(read_config("/dev/null", false).empty());
    // An editor's byte-order mark before a note or the first key is no part of it.
    for (const char* first : {"# saved by an editor\n", ""}) {
        // The mark stands in a literal of its own because a hex escape takes in every hex digit
        // after it. Written together with callsign, the last escape would swallow the letters c
        // and a.
        auto marked = file("b.conf", std::string("\xEF\xBB\xBF") + first + "callsign = 'K1ABC'\n");
        EXPECT_EQ(read_config(marked, false), (ConfigValues{{"callsign", "K1ABC"}})) << first;
    }
}

TEST_F(ConfigFiles, LineErrorsCarryPathAndLine) {
    // Lines count from 1 and blank ones are included, so the repeated mode after an empty line is
    // reported at 3, where the second one stands. In the last row the control byte, the byte 0xFF
    // and the backslash come back as \x escapes. This keeps a file from sending control sequences
    // to the terminal through an error message, and escaping the backslash keeps the result
    // unambiguous.
    struct Case {
        std::string text, message;
    } cases[] = {
        {"mode = audio\nbands\n", "2: Expected option = value"},
        {"config = x\n", "1: Unknown or CLI-only configuration option: config"},
        {"gui-format = 2\n", "1: Unknown or CLI-only configuration option: gui-format"},
        {"callsign = 'K1ABC\n", "1: Unterminated quoted value"},
        {"callsign = 'K1ABC' x\n", "1: Unexpected text after quoted value"},
        {"stats = \n", "1: Expected true/false, on/off, yes/no or 1/0"},
        {"stats = maybe\n", "1: Expected true/false, on/off, yes/no or 1/0"},
        {"mode = audio\n\nmode = decoder\n", "3: Duplicate configuration option: mode"},
        {"audio.a = x\naudio.a = y\n", "2: Duplicate configuration option: audio.a"},
        {"a\x1b[2Jb\xff\\ = x\n", "1: Unknown or CLI-only configuration option: a\\x1B[2Jb\\xFF\\x5C"},
    };
    for (const auto& c : cases) {
        auto path = file("bad.conf", c.text);
        EXPECT_EQ(path + ":" + c.message, error_of([&] { read_config(path, false); })) << c.text;
    }
    // A missing file and a directory give the same message, with no line number, since no line was
    // read.
    EXPECT_EQ("Cannot open configuration file: " + (dir / "none.conf").string(),
              error_of([&] { read_config((dir / "none.conf").string(), false); }));
    EXPECT_EQ("Cannot open configuration file: " + dir.path().string(),
              error_of([&] { read_config(dir.path().string(), false); }));
    // Only regular files, refused before reading: a device never ends, a FIFO would block.
    EXPECT_EQ("Cannot open configuration file: /dev/zero", error_of([&] { read_config("/dev/zero", false); }));
    // This must be an ASSERT: if the FIFO were not created, the next check would still pass,
    // because a missing file gives the same message.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ("Cannot open configuration file: " + (dir / "fifo").string(),
              error_of([&] { read_config((dir / "fifo").string(), false); }));
    // /dev/null is the one device accepted here and reads as an empty file. A later test uses it
    // with --config to run without any configuration.
    EXPECT_TRUE(read_config("/dev/null", false).empty());
}

TEST_F(ConfigFiles, ProfileKeysOnlyWhenAdmitted) {
    auto path = file("p.conf", "gui-format = 2\nreceiver.a = x\nband.20 = y\n");
    // With true all three keys are accepted, two of them being a prefix followed by a free name.
    // With false the first of them already stops the reading.
    EXPECT_EQ(3u, configuration_values(path, true).size());
    EXPECT_EQ(path + ":1: Unknown or CLI-only configuration option: gui-format",
              error_of([&] { configuration_values(path, false); }));
}

TEST_F(ConfigFiles, SizeLimits) {
    std::string key = "wav = ";
    // The key part is 6 bytes, so 4090 letters fill the line to exactly 4096 bytes, the longest
    // one allowed. The next file has one letter more and is refused.
    auto exactly = file("l.conf", key + std::string(4096 - key.size(), 'x') + "\n");
    EXPECT_NO_THROW(read_config(exactly, false));
    auto longer = file("l2.conf", key + std::string(4097 - key.size(), 'x') + "\n");
    EXPECT_EQ(longer + ":1: Configuration file exceeds size limit", error_of([&] { read_config(longer, false); }));
    // The line ending is not part of the line.
    // Reading stops at the limit: a 3 GB line is never read whole.
    auto huge = file("huge.conf", "");
    // Truncating upwards gives a file that reads as zero bytes, so it holds one endless line
    // without 3 GB being written. The LL is needed because 3 << 30 does not fit a 32-bit int.
    ASSERT_EQ(::truncate(huge.c_str(), 3LL << 30), 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(huge + ":1: Configuration file exceeds size limit", error_of([&] { read_config(huge, false); }));
    // The time limit is what shows that reading stops early, since the message would be the same
    // if the whole line were read first.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    // The line holds 4096 bytes before its two-byte ending and still passes, so neither the
    // carriage return nor the line feed counts towards the limit.
    auto crlf = file("l3.conf", key + std::string(4096 - key.size(), 'x') + "\r\n");
    EXPECT_EQ(std::string(4096 - key.size(), 'x'), read_config(crlf, false).at("wav"));
    auto crlf_longer = file("l4.conf", key + std::string(4097 - key.size(), 'x') + "\r\n");
    EXPECT_EQ(crlf_longer + ":1: Configuration file exceeds size limit",
              error_of([&] { read_config(crlf_longer, false); }));
    // 256 comment lines of 4095 bytes (4096 with the line break) make exactly 1 MiB; one more byte is too much.
    std::string line = "#" + std::string(4094, 'c') + "\n";
    std::string mib;
    for (int i = 0; i < 256; ++i) mib += line;
    auto full = file("full.conf", mib);
    EXPECT_NO_THROW(read_config(full, false));
    auto over = file("over.conf", mib + "#\n");
    // The limit for the whole file is reported at the line that crosses it, here the one added
    // after the 256 full ones.
    EXPECT_EQ(over + ":257: Configuration file exceeds size limit", error_of([&] { read_config(over, false); }));
}

TEST_F(ConfigFiles, DefaultFilesMergeUserOverSystem) {
    system_file("mode = decoder\nbands = 20\ncallsign = K1ABC\nstats = on\n");
    user_file("frequencies = 14.074M\ncallsign = K2ABC\n");
    // The user's callsign replaces the system's. The system's bands are dropped because the user
    // file chose frequencies, and the two options count as one choice. File options come out
    // sorted by key, whatever their order in the files, and a true boolean becomes a bare flag.
    EXPECT_EQ((Args{"--callsign", "K2ABC", "--frequencies", "14.074M", "--mode", "decoder", "--stats"}), merged({}));
    // A command-line --bands removes the files' choice of either.
    EXPECT_EQ((Args{"--callsign", "K2ABC", "--mode", "decoder", "--stats", "--bands", "40"}),
              merged({"--bands", "40"}));
    // The command line wins key by key, and --no-stats counts as stats.
    EXPECT_EQ((Args{"--frequencies", "14.074M", "--mode", "decoder", "--no-stats", "--callsign", "N0CALL"}),
              merged({"--no-stats", "--callsign", "N0CALL"}));
    // --help reads no default file.
    EXPECT_EQ((Args{"--help"}), merged({"--help"}));
    EXPECT_EQ(2u, default_config_files().size());
    // The system file comes first and the user file second, the order in which the later one
    // overrides the earlier.
    EXPECT_EQ((platform::spotter_system_config_folder() / "morlith.conf").string(), default_config_files()[0]);
    EXPECT_EQ((platform::spotter_config_folder() / "morlith.conf").string(), default_config_files()[1]);
}

TEST_F(ConfigFiles, ConfigOptionReadsOnlyThatFile) {
    // Present only to be ignored: no --mode appears in any result below.
    system_file("mode = decoder\n");
    auto own = file("own.conf", "audio.b = spec-b\naudio.a = spec-a\nstats = off\n");
    // Channels are sorted by key, so audio.a precedes audio.b despite the file, and each becomes
    // an --audio-channel holding just the value. A channel given on the command line is added to
    // them and replaces none. A false boolean turns into its --no- form, and --config itself is
    // taken out.
    EXPECT_EQ((Args{"--audio-channel", "spec-a", "--audio-channel", "spec-b", "--no-stats", "--audio-channel", "c"}),
              merged({"--config", own, "--audio-channel", "c"}));
    // Naming an empty file is the way to run without the default files, since --config replaces
    // them both.
    EXPECT_TRUE(merged({"--config", "/dev/null"}).empty());
    EXPECT_EQ("Specify --config only once", error_of([&] { merged({"--config", own, "--config", own}); }));
    EXPECT_EQ("Missing value for --config", error_of([&] { merged({"--config"}); }));
    EXPECT_EQ("Configuration file path cannot be empty", error_of([&] { merged({"--config", ""}); }));
    // The command line is checked for missing values even when the named file is good.
    EXPECT_EQ("Missing value for -f", error_of([&] { merged({"--config", own, "-f"}); }));
}

TEST_F(ConfigFiles, ValuesAreNotScannedAsOptions) {
    // "--config" as the value of --wav is a file name, not the option.
    EXPECT_EQ((Args{"--wav", "--config", "-f", "7M"}), merged({"--wav", "--config", "-f", "7M"}));
}

TEST_F(ConfigFiles, OneShotCommandsTakeOnlyWhatTheyNeed) {
    // Holds one or more keys of each kind, so that every command below shows what it leaves out. A
    // foreground run drops the pid and log files, --kill keeps only the pid file, --list-devices
    // keeps what selects the device, and --list-frequencies keeps only the channels, not the
    // bands.
    auto own = file("o.conf",
                    "pid-file = /x/pid\nlog-file = /x/log\nbands = 20\nserial = S1\nbackend = rtl-sdr\n"
                    "audio.a = spec-a\nanalysis.b = spec-b\n");
    EXPECT_EQ((Args{"--analysis-channel", "spec-b", "--audio-channel", "spec-a", "--backend", "rtl-sdr", "--bands",
                    "20", "--serial", "S1", "--no-daemon"}),
              merged({"--config", own, "--no-daemon"}));
    // --kill and --list-devices take no receiver channels from the files.
    EXPECT_EQ((Args{"--pid-file", "/x/pid", "--kill"}), merged({"--config", own, "--kill"}));
    EXPECT_EQ((Args{"--backend", "rtl-sdr", "--serial", "S1", "--list-devices"}),
              merged({"--config", own, "--list-devices"}));
    EXPECT_EQ((Args{"--analysis-channel", "spec-b", "--audio-channel", "spec-a", "--list-frequencies"}),
              merged({"--config", own, "--list-frequencies"}));
}
