// Files, minutes and decode lines of the service and broker helpers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "vellix/common/decodes.hpp"
#include "vellix/common/text.hpp"

namespace fs = std::filesystem;

namespace {

// Rounding comes before the choice of the singular: 0.2 becomes 1 and reads "1 minute", while 0
// stays 0 and takes the plural.
TEST(CommonText, MinutesRoundUp) {
    EXPECT_EQ(vellix::minutes(0.2), "1 minute");
    EXPECT_EQ(vellix::minutes(10), "10 minutes");
    EXPECT_EQ(vellix::minutes(0), "0 minutes");
    EXPECT_EQ(vellix::minutes(1), "1 minute");
}

TEST(CommonText, PrivateFilesReplaceWholeAndStayPrivate) {
    // The process id keeps two runs at the same time out of each other's directory.
    fs::path dir = fs::temp_directory_path() / ("vellix-text-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string file = (dir / "a.json").string();
    vellix::write_private_file(file, "one");
    vellix::write_private_file(file, "two");
    EXPECT_EQ(vellix::read_file(file), "two");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode, so the comparison sees the permission bits
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file + ".new"));
    try {
        // The parent directory "no" does not exist, so nothing can be created there. The message
        // has to name the wanted path, not the ".new" one.
        vellix::write_private_file((dir / "no" / "b").string(), "x");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write " + (dir / "no" / "b").string());
    }
    try {
        vellix::read_file((dir / "none").string());
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read " + (dir / "none").string());
    }
    fs::remove_all(dir);
}

// The mode a secret's file has from its creation on: a save cut short by a full disk (here
// the file-size limit) leaves nothing behind that another account could read, with the
// umask a service runs under.
TEST(CommonText, APrivateFileIsNeverReadableByOthersEvenPartWritten) {
    fs::path dir = fs::temp_directory_path() / ("vellix-text-mode-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string file = (dir / "vellix.json").string();
    const std::string secret = R"({"directory":{"secret":")" + std::string(4000, 's') + R"("}})";
    // The umask, signal handling and size limit are changed in a child process, so the tests that
    // follow keep their own.
    pid_t child = ::fork();
    if (child == 0) {
        ::umask(022);
        ::signal(SIGXFSZ, SIG_IGN);
        // Soft and hard limit are both 100 bytes, far below the 4000-odd of the secret. With
        // SIGXFSZ ignored the write returns an error instead of ending the process.
        rlimit small{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The exit code carries the result to the parent: 3 for an exception, 0 for a write that
        // went through. _exit keeps the child from running the test program's own exit work.
        try {
            vellix::write_private_file(file, secret);
        } catch (const std::exception&) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);  // the write failed
    struct stat st {};
    // A left ".new" is not required here; if there is one, the group and other bits must be clear.
    if (::stat((file + ".new").c_str(), &st) == 0) { EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode; }
    EXPECT_FALSE(fs::exists(file));

    // A ".new" left from before (or planted as a link) is replaced, never written through.
    fs::create_symlink(dir / "elsewhere", file + ".new");
    vellix::write_private_file(file, "{}");
    EXPECT_EQ(vellix::read_file(file), "{}");
    // The link pointed at a name that does not exist, so a writer that followed it would have
    // created "elsewhere".
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    fs::remove_all(dir);
}

TEST(CommonText, StrictJson) {
    EXPECT_ANY_THROW(vellix::parse_strict("{\"a\":1,}"));
    EXPECT_ANY_THROW(vellix::parse_strict("{/*x*/}"));
    EXPECT_ANY_THROW(vellix::parse_strict(std::string(33, '[') + std::string(33, ']')));
    // Nesting is accepted to a depth of 32 and refused at 33.
    EXPECT_NO_THROW(vellix::parse_strict(std::string(32, '[') + std::string(32, ']')));
}

TEST(DecodeLines, ReadIntoSpots) {
    auto spot = vellix::parse_decode_line("250101_120030    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42");
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->time, 1735732830);  // 2025-01-01 12:00:30 UTC
    // The frequency is the dial plus the audio offset: 14.074 MHz is 14074000 Hz, and 1234 Hz more
    // gives 14075234.
    EXPECT_DOUBLE_EQ(spot->frequency, 14075234);
    EXPECT_EQ(spot->sender, "K1ABC");
    EXPECT_EQ(spot->mode, "FT8");
    EXPECT_EQ(spot->snr, -12);
    auto js8 = vellix::parse_decode_line("250101_120030     7.078 Rx JS8-TURBO -5 0.1 1500 W1AW: N0CALL HELLO [extra x]");
    ASSERT_TRUE(js8);
    // The submode after the dash is dropped, and the sender comes from the word after "W1AW:".
    EXPECT_EQ(js8->mode, "JS8");
    EXPECT_EQ(js8->sender, "N0CALL");
    auto wspr = vellix::parse_decode_line("250101_120200    10.1387 Rx WSPR -20 0.5 1500 K1ABC FN42 37");
    ASSERT_TRUE(wspr);
    EXPECT_EQ(wspr->sender, "K1ABC");
    // In order: a sent line, a misplaced underscore, a letter in the audio offset, a lower-case
    // callsign and a line without a message.
    for (const char* bad : {"250101_120030 14.074 Tx FT8 -12 0.3 1234 CQ K1ABC FN42",
                            "2501011_20030 14.074 Rx FT8 -12 0.3 1234 CQ K1ABC FN42",
                            "250101_120030 14.074 Rx FT8 -12 0.3 12x4 CQ K1ABC FN42",
                            "250101_120030 14.074 Rx FT8 -12 0.3 1234 CQ k1abc",
                            "250101_120030 14.074 Rx FT8 -12 0.3"})
        EXPECT_FALSE(vellix::parse_decode_line(bad)) << bad;
}

TEST(DecodeLines, TheDialAndOnlyRealMoments) {
    auto spot = vellix::parse_decode_line("250101_120030    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42\r");
    ASSERT_TRUE(spot);
    EXPECT_DOUBLE_EQ(spot->dial, 14074000);
    EXPECT_EQ(spot->sender, "K1ABC");
    // The digits have the right shape, but 30 February, hour 25 and second 60 do not exist.
    for (const char* bad : {"250230_120030 14.074 Rx FT8 -12 0.3 1234 CQ K1ABC FN42",
                            "250101_250030 14.074 Rx FT8 -12 0.3 1234 CQ K1ABC FN42",
                            "250101_120060 14.074 Rx FT8 -12 0.3 1234 CQ K1ABC FN42"})
        EXPECT_FALSE(vellix::parse_decode_line(bad)) << bad;
}

TEST(DecodeLines, SenderChoice) {
    using W = std::vector<std::string>;
    // Words after CQ that do not look like a callsign, such as DX here and POTA below, are passed
    // over.
    EXPECT_EQ(vellix::sender(W{"CQ", "DX", "K1ABC"}, "FT8"), "K1ABC");
    EXPECT_EQ(vellix::sender(W{"CQ", "K1ABC", "FN42"}, "FT8"), "K1ABC");
    EXPECT_EQ(vellix::sender(W{"CQ", "POTA", "K1ABC", "FN42"}, "FT8"), "K1ABC");
    EXPECT_EQ(vellix::sender(W{"CQ"}, "FT8"), "");
    // Without CQ the second word is the sender, and its angle brackets are taken off.
    EXPECT_EQ(vellix::sender(W{"W1AW", "<K1ABC/P>", "RR73"}, "FT8"), "K1ABC/P");
    EXPECT_EQ(vellix::sender(W{"W1AW"}, "FT8"), "");
    EXPECT_EQ(vellix::sender(W{"ABC", "DEF"}, "FT8"), "");
}

}  // namespace
