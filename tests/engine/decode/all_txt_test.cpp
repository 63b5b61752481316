/*
 * Checks the ALL.TXT log: how a decode becomes a line, how a line is read back, and how several
 * processes append to one file without harming each other's lines. The append tests work on real
 * files in a temporary folder and start morlith-all-txt-helper where a second process or a file
 * size limit is needed. Records are built with a bare newline, and append_all_txt stores it as CR
 * LF. An append takes a lock and goes in as a whole or not at all.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "engine/decode/all_txt.hpp"
#include "platform/child.hpp"
#include "support/test_support.hpp"

using testing_support::bin;
using testing_support::read_file;
using testing_support::TempDir;

namespace {

constexpr double noon = 1735732800.0;  // 2025-01-01 12:00:00 UTC

// Fields not set here keep their defaults, so the tests add drift, frame, sender or grid only
// where the line should show them.
Decode decode(int snr, double dt, int audio, const std::string& message) {
    Decode d;
    d.snr = snr;
    d.dt = dt;
    d.audio_hz = audio;
    d.message = message;
    return d;
}

}  // namespace

TEST(AllTxtRecord, LineFormats) {
    // The columns are minimum widths: a longer value such as -100 or 12345 uses up padding or
    // pushes the rest right, but is never cut.
    EXPECT_EQ(all_txt_record(noon, 14074000, decode(-12, 0.3, 1234, "HELLO"), DigitalMode::FT8),
              "250101_120000    14.074 Rx FT8    -12  0.3 1234 HELLO\n");
    // Half seconds are cut off, so 12:00:07.5 is written as 120007, while the dial is rounded to
    // the kHz: 7038600 Hz becomes 7.039. The -1.25 is an exact tie and goes to the even digit,
    // -1.2.
    EXPECT_EQ(all_txt_record(noon + 7.5, 7038600, decode(-100, -1.25, 12345, "X"), DigitalMode::FT4),
              "250101_120007     7.039 Rx FT4   -100 -1.2 12345 X\n");
    Decode w = decode(-21, 0.5, 1500, "K1ABC FN42 23");
    w.drift = -1;
    EXPECT_EQ(all_txt_record(noon, 14095600, w, DigitalMode::WSPR),
              "250101_120000    14.096 Rx WSPR    -21  0.5 1500 K1ABC FN42 23 [drift=-1]\n");
    Decode js = decode(-5, 0.1, 900, "HI");
    EXPECT_EQ(all_txt_record(noon, 7078000, js, DigitalMode::JS8), "250101_120000     7.078 Rx JS8     -5  0.1  900 HI\n");
    // A frame is what brings on the bracketed tail; without one the JS8 line above ends after the
    // message. An empty sender or grid is written as "-" so that the tail keeps its four fields.
    js.frame = "ABCDEFghij+-";
    js.flags = 3;
    EXPECT_EQ(all_txt_record(noon, 7078000, js, DigitalMode::JS8_TURBO),
              "250101_120000     7.078 Rx JS8-TURBO     -5  0.1  900 HI [frame=ABCDEFghij+- flags=3 sender=- grid=-]\n");
    js.sender = "K1ABC";
    js.grid = "FN42";
    EXPECT_EQ(all_txt_record(noon, 7078000, js, DigitalMode::JS8),
              "250101_120000     7.078 Rx JS8     -5  0.1  900 HI [frame=ABCDEFghij+- flags=3 sender=K1ABC grid=FN42]\n");
}

TEST(AllTxtRead, LinesBackToEntries) {
    // The carriage return left over from splitting a stored line at its newline is accepted.
    auto e = parse_all_txt_line("250101_120000    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42\r");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->start, noon);
    EXPECT_DOUBLE_EQ(e->dial, 14074000);
    EXPECT_EQ(e->mode, DigitalMode::FT8);
    EXPECT_EQ(e->call, "K1ABC");

    // A WSPR message starts with the call itself, with no CQ before it. The dial comes back only
    // to the kHz that was written.
    e = parse_all_txt_line("250101_120000     7.039 Rx WSPR    -21  0.5 1500 K1ABC FN42 23 [drift=-1]");
    ASSERT_TRUE(e);
    EXPECT_DOUBLE_EQ(e->dial, 7039000);
    EXPECT_EQ(e->call, "K1ABC");

    e = parse_all_txt_line("250101_120000     7.078 Rx JS8     -5  0.1  900 HI [frame=ABCDEFghij+- flags=3 sender=K1ABC grid=FN42]");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->call, "K1ABC");
    // The tail counts only in its exact form. An extra field, or the same fields in another order
    // as further down, still gives an entry, but with no call.
    e = parse_all_txt_line(
        "250101_120000     7.078 Rx JS8     -5  0.1  900 HI [frame=ABCDEFghij+- flags=3 sender=K1ABC grid=FN42 x=1]");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->call, "");
    e = parse_all_txt_line("250101_120000     7.078 Rx JS8     -5  0.1  900 HI [flags=3 frame=ABCDEFghij+- sender=K1ABC grid=FN42]");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->call, "");

    // A line without a message is still a valid entry; it merely has no call.
    e = parse_all_txt_line("250101_120000    14.074 Rx FT8    -12  0.3 1234");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->call, "");

    // In turn: sent instead of received, a mode in lower case, a date one digit short, 30
    // February, and a missing audio frequency.
    for (const char* bad : {"250101_120000    14.074 Tx FT8    -12  0.3 1234 CQ K1ABC FN42",
                            "250101_120000    14.074 Rx ft8    -12  0.3 1234 CQ K1ABC FN42",
                            "25010_120000    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42",
                            "250230_120000    14.074 Rx FT8    -12  0.3 1234 CQ K1ABC FN42",
                            "250101_120000    14.074 Rx FT8    -12  0.3"})
        EXPECT_FALSE(parse_all_txt_line(bad)) << bad;
}

TEST(AllTxtAppend, StoresCrLfAndWaitsForTheMachineWideLock) {
    TempDir dir;
    std::string path = (dir / "ALL.TXT").string();
    int fd = open_all_txt(path);
    ASSERT_GE(fd, 0);
    append_all_txt(fd, "one\ntwo\n");
    EXPECT_EQ(read_file(path), "one\r\ntwo\r\n");

    // Another open file description holds the lock byte: a second process must wait.
    int holder = ::open(path.c_str(), O_RDWR);
    // The zeroed struct matters: open file description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // One byte just below the largest file offset, far past any data; a lock may lie beyond the
    // end of the file. It has to be the same byte append_all_txt locks, or the child would not
    // wait.
    lock.l_start = 0x7FFFFFFFFFFFFFFE;
    lock.l_len = 1;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
    auto child = platform::Child::start({bin("morlith-all-txt-helper"), "append", path, "B", "1", "1"});
    // Gives the child time to start and reach the lock; the file must still be unchanged
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file(path), "one\r\ntwo\r\n");
    lock.l_type = F_UNLCK;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &lock), 0);
    EXPECT_EQ(child->wait(), 0);
    EXPECT_NE(read_file(path).find("B 0 0 "), std::string::npos);
    ::close(holder);
    ::close(fd);
}

TEST(AllTxtAppend, ATornTailBecomesALineOfItsOwn) {
    TempDir dir;
    std::string path = (dir / "ALL.TXT").string();
    // A writer killed mid-line; the next one must not glue its first line onto the fragment.
    testing_support::write_file(path, "one\r\n250101_120000    14.074 Rx FT8    -12  0.3 12");
    int fd = open_all_txt(path);
    ASSERT_GE(fd, 0);
    append_all_txt(fd, "two\n");
    append_all_txt(fd, "three\n");
    // The line break that ends the fragment is added once, before "two"; "three" finds a finished
    // line and needs none.
    EXPECT_EQ(read_file(path), "one\r\n250101_120000    14.074 Rx FT8    -12  0.3 12\r\ntwo\r\nthree\r\n");
    ::close(fd);
}

TEST(AllTxtAppend, NeitherLinksNorFifosAreOpened) {
    TempDir dir;
    std::string victim = (dir / "victim").string();
    testing_support::write_file(victim, "mine\n");
    // The link's target exists and is writable, so the link itself is the reason for the refusal.
    std::filesystem::create_symlink(victim, dir / "ALL.TXT");
    EXPECT_LT(open_all_txt((dir / "ALL.TXT").string()), 0);
    EXPECT_EQ(read_file(victim), "mine\n");
    // A FIFO without a reader: refused at once instead of blocking.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_LT(open_all_txt((dir / "fifo").string()), 0);
}

TEST(AllTxtAppend, TwoProcessesNeverInterleave) {
    TempDir dir;
    std::string path = (dir / "ALL.TXT").string();
    auto a = platform::Child::start({bin("morlith-all-txt-helper"), "append", path, "A", "200", "40"});
    auto b = platform::Child::start({bin("morlith-all-txt-helper"), "append", path, "B", "200", "40"});
    ASSERT_EQ(a->wait(), 0);
    ASSERT_EQ(b->wait(), 0);
    std::istringstream in(read_file(path));
    std::map<std::string, int> next_block{{"A", 0}, {"B", 0}};
    std::string line, tag;
    int block = -1, expected_line = 0, lines = 0;
    while (std::getline(in, line)) {
        // getline removes the newline, so each stored line still ends in the carriage return.
        // Reading words below treats it as a blank, which keeps it out of the 200 padding
        // characters.
        ASSERT_EQ(line.back(), '\r');
        std::istringstream words(line);
        std::string t;
        int b, l;
        std::string pad;
        words >> t >> b >> l >> pad;
        ASSERT_EQ(pad.size(), 200u);
        if (l == 0) {
            ASSERT_EQ(expected_line, 0) << "a block was cut into by another";
            ASSERT_EQ(b, next_block[t]);
            tag = t;
            block = b;
        }
        ASSERT_EQ(t, tag);
        ASSERT_EQ(b, block);
        ASSERT_EQ(l, expected_line);
        expected_line = (l + 1) % 40;
        if (expected_line == 0) next_block[t] += 1;
        ++lines;
    }
    EXPECT_EQ(lines, 2 * 200 * 40);
}

TEST(AllTxtAppend, AFailedWriteLeavesNoTornLine) {
    TempDir dir;
    std::string path = (dir / "ALL.TXT").string();
    testing_support::write_file(path, std::string(50, 'o') + "\r\n");
    platform::Child::Options options;
    // The file holds 52 bytes and may grow to 200, leaving 148. The helper appends three lines of
    // 102 stored bytes, so the first would fit and the second would be cut after 46. Even the line
    // that fits must be gone afterwards.
    auto child = platform::Child::start({bin("morlith-all-txt-helper"), "limited", path, "200"}, options);
    std::string out;
    char buffer[256];
    // Reads the child's output to its end before waiting for the exit code; 1 means the helper
    // caught an exception and printed its text.
    for (int n; (n = child->read_some(buffer, sizeof buffer, 5000)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(child->wait(), 1);
    EXPECT_EQ(out, "Append ALL.TXT: File too large\n");
    EXPECT_EQ(read_file(path), std::string(50, 'o') + "\r\n");
}
