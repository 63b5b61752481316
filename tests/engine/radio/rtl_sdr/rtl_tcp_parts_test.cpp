// The pure parts of the rtl_tcp backend: gain tables and AGC decisions, the HF
// check, rtl_tcp's output and the advice read from it, and connecting with a deadline.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "engine/radio/rtl_sdr/rtl_tcp_agc.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_net.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_server.hpp"
#include "support/test_support.hpp"

namespace {

// Gains are whole tenths of a dB, so -10 means -1.0 dB. Type 4 and the unknown type 99 both give
// an empty table and no error, so a caller must check for empty before it picks a step.
TEST(TunerGains, TablesAndTenths) {
    EXPECT_EQ(rtl_tuner_gains(5).size(), 29u);
    EXPECT_EQ(rtl_tuner_gains(6), rtl_tuner_gains(5));
    EXPECT_EQ(rtl_tuner_gains(1).front(), -10);
    EXPECT_EQ(rtl_tuner_gains(3).size(), 23u);
    EXPECT_TRUE(rtl_tuner_gains(4).empty());
    EXPECT_TRUE(rtl_tuner_gains(99).empty());
    // The sign has to survive the split into whole and tenth: -99 becomes "-9.9", and 5 needs its
    // leading zero to read "0.5".
    EXPECT_EQ(tenths_text(-10), "-1.0");
    EXPECT_EQ(tenths_text(5), "0.5");
    EXPECT_EQ(tenths_text(496), "49.6");
    EXPECT_EQ(tenths_text(0), "0.0");
    EXPECT_EQ(tenths_text(-99), "-9.9");
}

TEST(TunerAgc, StartsAtTheNearestStep) {
    auto r820t = rtl_tuner_gains(5);
    // The result is an index into the table, not a gain. 29.7 dB is itself a step, at index 16,
    // and 30.45 dB is still closer to it than to the next one.
    EXPECT_EQ(TunerAgc::nearest(r820t, 29.7), 16u);
    EXPECT_EQ(TunerAgc::nearest(r820t, 30.45), 16u);
    // The first two steps of this table are -1.0 and 1.5 dB, so 0.25 dB lies exactly 1.25 dB from
    // each.
    EXPECT_EQ(TunerAgc::nearest(rtl_tuner_gains(1), 0.25), 0u);  // a tie keeps the lower step
    EXPECT_EQ(TunerAgc(r820t, 240000, 25).index, 14u);
    // A window is a quarter second counted in IQ pairs: 240000 / 4 = 60000.
    EXPECT_EQ(TunerAgc(r820t, 240000, 25).window, 60000u);
}

// Feeds one whole window whose bytes span [smallest, largest].
std::optional<std::size_t> window(TunerAgc& agc, std::uint8_t smallest, std::uint8_t largest) {
    // step() needs only the extremes and the number of pairs they cover, so passing agc.window
    // pairs completes a window, and gets a decision, on each call.
    ByteRange r;
    r.smallest = smallest;
    r.largest = largest;
    return agc.step(r, agc.window);
}

// Levels by byte span: 0.2 -> 102..153, 0.1 -> 115..140, 0.5 -> 64..191, 0.9 -> 12..243.
TEST(TunerAgc, Decisions) {
    // The level is the largest distance from the midpoint 127.5, divided by 127.5: for 102..153
    // that is 25.5 / 127.5 = 0.2. At 4000 samples/s a window is 1000 pairs.
    auto table = rtl_tuner_gains(5);
    {
        TunerAgc agc(table, 4000, 25);  // index 14
        // A byte of 0 is as far from the midpoint as a byte can be, so clip counts as clipping
        // although its upper end is the same as that of quiet.
        ByteRange quiet{115, 140}, clip{0, 140};
        EXPECT_FALSE(agc.step(quiet, 500));  // window not finished
        // The two halves of 500 pairs are merged into one window, and the result is the new index:
        // clipping goes down two steps, from 14 to 12.
        EXPECT_EQ(agc.step(clip, 500), 12u);  // one clipped block clips the window
        // After a change, three windows pass without a decision even at full scale, so that
        // samples taken at the old gain can't cause a second drop. The fourth acts again, from 12
        // to 10.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(window(agc, 0, 255)) << "held";
        EXPECT_EQ(window(agc, 0, 255), 10u);
    }
    {
        TunerAgc agc(table, 4000, 25);
        // Raising the gain is slower than lowering it: it takes four low windows in a row, while a
        // single clipped one is enough to go down.
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(window(agc, 102, 153));
        EXPECT_EQ(window(agc, 102, 153), 15u);  // level 0.2: one step
    }
    {
        TunerAgc agc(table, 4000, 25);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(window(agc, 102, 153));
        EXPECT_EQ(window(agc, 115, 140), 16u);  // level 0.1 in the fourth: two steps
    }
    {
        TunerAgc agc(table, 4000, 25);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(window(agc, 102, 153));
        // Seven low windows would be enough if they were simply added up, but the one at 0.5
        // between them starts the count again, so four more are needed.
        EXPECT_FALSE(window(agc, 64, 191));  // 0.5 resets the count
        EXPECT_EQ(agc.low_windows, 0u);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(window(agc, 102, 153));
        EXPECT_TRUE(window(agc, 102, 153));
    }
    {
        // 60 dB is above the table's end, so the start is clamped to the last of the 29 steps.
        // With nowhere to climb, low windows bring no change and leave no count behind.
        TunerAgc agc(table, 4000, 60);  // the highest step
        ASSERT_EQ(agc.index, 28u);
        for (int i = 0; i < 4; ++i) EXPECT_FALSE(window(agc, 115, 140));
        EXPECT_EQ(agc.low_windows, 0u);
    }
    {
        // Nothing lies below index 0, so both a loud and a clipped window must return no change
        // instead of wrapping the unsigned index.
        TunerAgc agc(table, 4000, 0);
        EXPECT_FALSE(window(agc, 12, 243));  // loud at index 0
        EXPECT_EQ(window(agc, 0, 255), std::nullopt);
        TunerAgc loud(table, 4000, 25);
        // 12..243 is 115.5 / 127.5 = 0.9: loud but not clipped, which costs one step, from 14 to
        // 13.
        EXPECT_EQ(window(loud, 12, 243), 13u);
        EXPECT_EQ(loud.peak_text(), "-1");
    }
}

TEST(TunerAgc, SurplusCountsTowardTheNextWindow) {
    TunerAgc agc(rtl_tuner_gains(5), 4000, 25);
    ByteRange quiet{115, 140};
    // The block is longer than the window of 1000 pairs. It completes one window, which is low but
    // only the first of the four needed, and 500 pairs carry over.
    EXPECT_FALSE(agc.step(quiet, 1500));
    EXPECT_EQ(agc.count, 500u);
    EXPECT_EQ(agc.peak_text(), "-20");  // 12.5 / 127.5 is -20.2 dBFS
}

std::vector<std::uint8_t> alternating(std::size_t pairs, std::uint8_t a, std::uint8_t b) {
    std::vector<std::uint8_t> bytes(2 * pairs);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = (i / 2) % 2 ? b : a;
    return bytes;
}

TEST(HfCheck, SilentInputGetsBothLines) {
    HfCheck check(true, 1000);  // target 2000 pairs
    // 127 and 128 in turn have a mean of 127.5 and stay 0.5 away from it, hence 0.5 LSB RMS and 1
    // LSB peak to peak.
    auto bytes = alternating(1500, 127, 128);
    EXPECT_TRUE(check.feed(bytes.data(), 1500).empty());
    // The second block brings the total to 3000, past the target of 2000, so the report comes from
    // the call that crosses it.
    auto lines = check.feed(bytes.data(), 1500);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "RTL-SDR HF check (direct sampling, Q branch): 0.5 LSB RMS, 1 LSB peak to peak over 2 s");
    EXPECT_EQ(lines[1].rfind("This RTL-SDR hears nothing on HF with direct sampling.", 0), 0u);
    EXPECT_TRUE(check.feed(bytes.data(), 1500).empty());  // once per radio
}

TEST(HfCheck, SomethingHeardGetsOneLine) {
    HfCheck check(true, 1000);
    auto bytes = alternating(2000, 127, 128);
    // Odd offsets are Q bytes. One changed byte hardly moves the RMS, yet 134 - 127 = 7 peak to
    // peak is enough to leave out the line that says nothing is heard.
    bytes[7] = 134;  // a Q peak to peak of 7
    auto lines = check.feed(bytes.data(), 2000);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(", 7 LSB peak to peak"), std::string::npos);
    HfCheck off(false, 1000);
    EXPECT_TRUE(off.feed(bytes.data(), 2000).empty());
}

// The first case holds two known messages. The second of them alone gives "could not be opened",
// so the rule for "usb_open error -3" has to be tried before that general one.
TEST(RtlTcpProblem, FirstMatchingRuleWins) {
    struct {
        const char* output;
        const char* starts;
    } cases[] = {
        {"usb_open error -3\nFailed to open rtlsdr device #0.", "The RTL-SDR is in use by another program."},
        {"Please fix the device permissions, e.g. by installing the udev rules", "Morlith may not open the RTL-SDR"},
        {"usb_open error -5", "The system has no driver Morlith can use"},
        {"Detaching kernel driver failed!", "The RTL-SDR is held by the TV-tuner driver"},
        {"No supported devices found.", "The RTL-SDR is no longer plugged in."},
        {"No matching devices found.", "The RTL-SDR is no longer plugged in."},
        {"Failed to open rtlsdr device #0.", "The RTL-SDR could not be opened."},
        {"rtl_tcp bind error: Address in use", "rtl_tcp could not open its loopback port."},
        {"listening...", ""},
    };
    for (const auto& c : cases) {
        std::string advice = rtl_tcp_problem(c.output);
        EXPECT_EQ(advice.substr(0, std::string(c.starts).size()), c.starts) << c.output;
        // With an empty prefix the comparison above holds for whatever advice comes back, so
        // output that matches no rule needs this exact check.
        if (!*c.starts) {
            EXPECT_EQ(advice, "");
        }
    }
    EXPECT_TRUE(rtl_tcp_in_use("claimed by second instance of librtlsdr"));
    EXPECT_FALSE(rtl_tcp_in_use("usb_open error -5"));
}

TEST(RtlTcpOutput, DeviceListLines) {
    // Only the numbered lines after the "Found" line count. "Using device 0:" also has a number
    // and a colon but must not become a third dongle.
    auto listed = rtl_tcp_detail::listed_dongles(
        "Found 2 device(s):\n"
        "  0:  Realtek, RTL2838UHIDIR, SN: 00000001\n"
        "  1:  RTLSDRBlog, Blog V4, SN: 1\r\n"
        "\n"
        "Using device 0: Generic RTL2832U OEM\n");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].index, 1);
    EXPECT_EQ(listed[1].vendor, "RTLSDRBlog");
    EXPECT_EQ(listed[1].product, "Blog V4");
    // The carriage return must not stay in the serial, or it would never equal the one asked for.
    // Serials remain text, so the zeros of "00000001" are kept.
    EXPECT_EQ(listed[1].serial, "1");
    EXPECT_EQ(listed[0].serial, "00000001");
    EXPECT_TRUE(rtl_tcp_detail::listed_dongles("No supported devices found.\n").empty());
    // An index no int can hold ends the list instead of failing the start.
    EXPECT_TRUE(rtl_tcp_detail::listed_dongles("Found 1 device(s):\n  99999999999999999999:  Realtek, RTL, SN: 1\n")
                    .empty());
}

TEST(RtlTcpHelpers, ProgramLookupAndPorts) {
    testing_support::TempDir dir;
    // A directory exists but can't be run, so it gets the same message as a path that isn't there.
    for (std::string bad : {(dir / "missing").string(), dir.path().string()})
        EXPECT_EQ(testing_support::error_of([&] { find_rtl_tcp(bad); }),
                  "The RTL-SDR helper program " + bad + " is not there (--rtl-tcp-program)");
    EXPECT_EQ(find_rtl_tcp(testing_support::bin("fake_rtl_tcp")), testing_support::bin("fake_rtl_tcp"));
    EXPECT_GT(free_loopback_port(), 0);
}

TEST(RtlTcpHelpers, ListenerOwnerFromTheSocketTables) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one, and getsockname() reads
    // it back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    unsigned short port = ntohs(a.sin_port);
    EXPECT_FALSE(rtl_tcp_detail::listener_belongs_to(::getpid(), port));  // bound, not listening
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_TRUE(rtl_tcp_detail::listener_belongs_to(::getpid(), port));
    // The port is listening, but the parent process doesn't hold this socket: a match needs the
    // process as well as the port.
    EXPECT_FALSE(rtl_tcp_detail::listener_belongs_to(::getppid(), port));
    ::close(fd);
}

// A listener that never accepts, its queue filled, so the next connection is left
// waiting: running out of time on it is "nothing answered", never an error of its own.
TEST(RtlTcpHelpers, AConnectionLeftWaitingIsNothingAnswered) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Even with a backlog of 0 the kernel may queue a connection or so, which is why the loop
    // below fills the queue by trial.
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t size = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    const int port = ntohs(a.sin_port);

    std::vector<int> queued;
    bool waiting = false;
    // Each descriptor stays open until the end of the test, since the queued connections are what
    // keeps the next one waiting. The limit of 16 stops the loop if the queue never fills.
    for (int n = 0; n < 16 && !waiting; ++n) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        queued.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) continue;
        pollfd p{fd, POLLOUT, 0};
        waiting = ::poll(&p, 1, 1000) == 0;  // a loopback handshake that is not dropped ends within the call
    }
    // Without a full queue the attempts below would simply connect, and the test would say nothing
    // about running out of time.
    ASSERT_TRUE(waiting) << "the listener's queue never filled";

    using rtl_tcp_net::Clock;
    // The first two waits aren't whole milliseconds, the unit poll() counts in, so they cover how
    // a short remainder of the deadline is handled.
    for (auto wait : {std::chrono::microseconds(300), std::chrono::microseconds(1500), std::chrono::microseconds(150000)}) {
        rtl_tcp_net::Socket socket;
        // Starting from true means the check below holds only if try_connect() really returned
        // false. An empty error text shows that it did not throw.
        bool connected = true;
        EXPECT_EQ(testing_support::error_of([&] {
                      connected = rtl_tcp_net::try_connect(socket, "127.0.0.1", port, Clock::now() + wait);
                  }),
                  "");
        EXPECT_FALSE(connected);
        // After a failed attempt the caller's socket must hold no descriptor, so that a later
        // attempt starts from nothing.
        EXPECT_EQ(socket.get(), -1);
    }
    for (int fd : queued) ::close(fd);
    ::close(listener);
}

}  // namespace
