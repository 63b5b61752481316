/*
 * Tests how receivers share recently heard callsigns, from the small parts up to whole OnlineCalls
 * objects. The parts (callsign filter, file lock, shared text file, reconnect schedule, cluster
 * dialogue, MQTT bytes) are driven directly, mostly with times passed in, so they need no network.
 * The OnlineFeeds tests run real objects in the background: the holder of the lock file runs the
 * feeds and writes the online file, which the others read. Their peers are a scripted loopback
 * socket, a child process or a local broker. They wait with eventually(), and start the stderr
 * capture before building the object whose messages they check.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "gate_fixture.hpp"
#include "platform/program.hpp"

using namespace testing_support;
using namespace callsign_test;
using callsign::OnlineCalls;

namespace {

constexpr double t0 = 1800000000;

// A clock that lets a feed connect at once: the object's start time (its first reading)
// lies more than the minimum 60 s before every later reading.
std::function<double()> started_long_ago() {
    // std::function needs a copyable callable and an atomic cannot be copied, so the flag sits
    // behind a shared_ptr. Copies of the clock share it: only the first reading over all of them
    // gets +0, later ones +61.
    auto first = std::make_shared<std::atomic<bool>>(true);
    return [first] { return callsign::system_now() + (first->exchange(false) ? 0 : 61); };
}

// Keeps the files inside the test's own directory and shortens the lock, write and read intervals
// to 0.1 s so that state changes show up quickly. Tests that need a live peer replace clock,
// clusters or mqtt_port before they move the config away.
OnlineCalls::Config config_for(const TempDir& dir) {
    OnlineCalls::Config c;
    c.online_file = (dir / "callsigns-online.txt").string();
    c.lock_file = (dir / "callsigns-online.lock").string();
    c.receiver_call = "n0call";
    c.mqtt_host = "127.0.0.1";
    c.mqtt_port = 1;
    c.lock_retry_s = 0.1;
    c.write_every_s = 0.1;
    c.read_every_s = 0.1;
    return c;
}

// A listening loopback socket on a free port.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so sin_port stays 0 and bind() lets the kernel pick a free port; getsockname()
        // below reads back which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            throw std::runtime_error("listen");
        socklen_t size = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
    // Waits at most `ms` for a client and returns -1 on timeout or error, so a script thread
    // cannot hang in accept. The caller owns the returned descriptor and has to close it.
    int accept(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, ms) <= 0) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// Everything the peer sends within `ms`, until it has sent `until` (when given).
std::string read_for(int fd, int ms, const std::string& until = "") {
    std::string got;
    auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Searches the whole text collected so far, because `until` may arrive split over two recv()
    // calls. The result can also hold bytes that came after `until` in the same chunk.
    while (std::chrono::steady_clock::now() < limit && (until.empty() || got.find(until) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        // Short 50 ms waits bring the loop back to its deadline check even when the peer stays
        // silent.
        if (::poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        ssize_t n = ::recv(fd, b, sizeof b, 0);
        // 0 means the peer closed the connection and a negative value is an error; either way the
        // text gathered up to then is returned.
        if (n <= 0) break;
        got.append(b, static_cast<std::size_t>(n));
    }
    return got;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE would
// end the whole test program.
void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

}  // namespace

TEST(FeedCall, NormalisesOutsideCallsigns) {
    // An empty result means the word is not taken as a callsign. Lower case is raised, trailing
    // punctuation is cut and a prefix such as VE3/ is kept, while a word without a digit (NOCALL)
    // or with an underscore gives nothing.
    const std::pair<const char*, const char*> cases[] = {
        {"k1abc", "K1ABC"}, {"K1ABC,.,", "K1ABC"}, {"VE3/K1ABC", "VE3/K1ABC"}, {"K1ABC/QRPPPPPPPP", ""},
        {"", ""},           {"NOCALL", ""},        {"K1_AB", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(callsign::feed_call(in), out) << in;
}

TEST(FileLock, OneWinnerAlsoWithinOneProcess) {
    TempDir dir;
    // Nothing here creates "sub", so the lock has to make the missing directory itself.
    const std::string path = (dir / "sub" / "x.lock").string();
    auto a = std::make_unique<callsign::FileLock>(path);
    callsign::FileLock b(path);
    EXPECT_TRUE(a->try_lock());
    // Asking again while already holding the lock succeeds, so a periodic retry does no harm to
    // the holder.
    EXPECT_TRUE(a->try_lock());
    // The lock belongs to the object, not the process: a second FileLock on the same path is
    // refused even here, and gets its turn only after the first is destroyed.
    EXPECT_FALSE(b.try_lock());
    a.reset();
    EXPECT_TRUE(b.try_lock());
}

// A FIFO (or a link) at the lock file is never opened: the feeds cannot run, and that is said
// once instead of silently, while the start-up line says the online check is on.
TEST(OnlineFeeds, AFifoAtTheLockFileIsRefusedWithASentence) {
    TempDir dir;
    auto config = config_for(dir);
    ASSERT_EQ(::mkfifo(config.lock_file.c_str(), 0600), 0);
    // Copied because the config is moved into OnlineCalls below, while the path is still needed
    // for the expected message and the final check.
    const std::string lock_file = config.lock_file;
    testing::internal::CaptureStderr();
    {
        OnlineCalls feeds(std::move(config));
        // With a retry every 0.1 s this leaves room for about five attempts; the exact comparison
        // of stderr afterwards then proves that the sentence is printed once and not per attempt.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // several lock attempts
        EXPECT_FALSE(feeds.runs_feeds());
        feeds.stop();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Callsign check: cannot use the lock file " + lock_file +
                  ": it is not a regular file; this receiver does not run the online feeds\n");
    // The FIFO is left in place, neither deleted nor replaced by a regular file.
    EXPECT_TRUE(fs::is_fifo(lock_file));
}

TEST(OnlineFile, WritesTheLastHourAndReadsTolerantly) {
    TempDir dir;
    const std::string path = (dir / "online.txt").string();
    // The hour is inclusive: t0 - 3600 = 1799996400 is written, one second older is left out.
    ASSERT_TRUE(callsign::write_online_file(path, {{"K1ABC", t0 - 3600}, {"W2OLD", t0 - 3601}}, t0));
    EXPECT_EQ(read_file(path),
              "# Morlith: callsigns spotted on a DX cluster (Reverse Beacon Network skimmers) and PSK Reporter in the "
              "last hour\nK1ABC 1799996400\n");
    // No leftover of the temporary name may remain beside the finished file.
    EXPECT_FALSE(fs::exists(path + ".part"));
    // Lines that do not parse are skipped without losing the rest: W4ABC has no time and the
    // 16-character word is no callsign. Times may lie up to 600 s ahead, so W2ABC at t0 + 600
    // stays and W3ABC at t0 + 601 goes. VE3AB appears twice and the later line wins, although its
    // time is the older one.
    write(path, "# header\n\nk1abc, 1800000000\r\nW2ABC 1800000600\nW3ABC 1800000601\nW4ABC\nK1ABC1234567890A 1800000000\n"
                "VE3AB   1799999900   \nVE3AB 1799999000\n");
    auto calls = callsign::read_online_file(path, t0);
    ASSERT_TRUE(calls);
    EXPECT_EQ(*calls, (callsign::CallTimes{{"K1ABC", t0}, {"W2ABC", t0 + 600}, {"VE3AB", 1799999000}}));
    // A missing file gives no value at all, which a caller can tell apart from a file without
    // calls.
    EXPECT_FALSE(callsign::read_online_file((dir / "none").string(), t0));
}

TEST(FeedPacing, BacksOffFromOneMinuteToHalfAnHour) {
    TempDir dir;
    FakeClock clock;
    const std::string path = (dir / "callsigns-online.state").string();
    callsign::FeedSchedule s(path, "mqtt", clock.fn(), t0);
    // Even the first attempt has to wait 60 s from the start time passed in, here t0.
    EXPECT_EQ(s.earliest(), t0 + 60);
    std::vector<double> gaps;
    double last = 0;
    for (int round = 0; round < 8; ++round) {
        *clock.now = std::max(s.earliest(), *clock.now + 0.0);
        // Round 0 has no predecessor, so eight attempts give seven gaps.
        if (round > 0) gaps.push_back(*clock.now - last);
        last = *clock.now;
        s.attempt();
        // The connection is refused at once.
        s.closed();
    }
    // The wait doubles after each failure until 960 * 2 = 1920 would exceed the limit and is held
    // at 1800.
    EXPECT_EQ(gaps, (std::vector<double>{60, 120, 240, 480, 960, 1800, 1800}));
    // A healthy connection resets the back-off: the next attempt after its end is 60 s later.
    s.healthy();
    *clock.now = s.earliest();
    s.attempt();
    clock.advance(700);
    s.closed();
    // Counted from the moment the connection closed, not from the attempt 700 s before it.
    EXPECT_EQ(s.earliest(), *clock.now + 60);
    // A next attempt far ahead is pulled back to half an hour.
    callsign::write_feed_states(path, {{"cluster", {*clock.now + 5000, 10}}});
    callsign::FeedSchedule c(path, "cluster", clock.fn(), t0);
    EXPECT_EQ(c.earliest(), *clock.now + 1800);
    c.attempt();  // a back-off of 10 is taken as 60
    // The new time is already in the file although closed() was not called: attempt() stores it
    // before the outcome is known, so a restarted program still keeps the pause.
    EXPECT_EQ(callsign::read_feed_states(path)["cluster"].next, *clock.now + 60);
    // The compared prefix is the header line plus the first two letters of "cluster", which leaves
    // out the numbers.
    EXPECT_EQ(read_file(path).substr(0, 78),
              "# Morlith: online feed reconnect pacing (feed, next attempt UTC, backoff s)\ncl");
}

// receive() and idle() take the time in seconds and return the text to send, empty when there is
// nothing to say. The banner selects the commands that follow the login.
TEST(ClusterSession, LogsInAndAsksForSkimmerSpotsByNodeSoftware) {
    struct Case {
        const char* banner;
        const char* commands;
    };
    const Case cases[] = {
        {"Welcome to dx spider node\n", "SET/SKIMMER\r\n"},
        {"This is AR-Cluster v6\n", ""},
        {"CC-Cluster node\n", "SET/SKIMMER\r\nSET/FT8\r\nSET/FT4\r\n"},
        {"Hello\n", "SET/SKIMMER\r\nSET/FT8\r\nSET/FT4\r\n"},
    };
    for (const auto& c : cases) {
        callsign::ClusterSession s("N0CALL-16");
        EXPECT_EQ(s.receive(c.banner, std::strlen(c.banner), 0.5), "");
        // Starts with a three-byte telnet negotiation (IAC WILL ECHO) and has no line end. The
        // session must skip the former and recognise the prompt in an unfinished line.
        const std::string prompt = "\xFF\xFB\x01Please enter your call: ";
        EXPECT_EQ(s.receive(prompt.data(), prompt.size(), 1), "N0CALL-16\r\n");
        EXPECT_EQ(s.idle(2), "");
        const char* node_prompt = "N0CALL-16 de NODE 17-Dec-2026 0200Z >";
        EXPECT_EQ(s.receive(node_prompt, std::strlen(node_prompt), 2.5), c.commands) << c.banner;
        // The commands go out once; the later timeout must not repeat them.
        EXPECT_EQ(s.idle(40), "");
    }
    // Without a prompt: the login after 20 s, the commands 15 s after it.
    callsign::ClusterSession quiet("N0CALL-16");
    const char* inline_prompt = "login: \n";  // inside a complete line: no prompt
    EXPECT_EQ(quiet.receive(inline_prompt, std::strlen(inline_prompt), 1), "");
    EXPECT_EQ(quiet.idle(19.9), "");
    EXPECT_EQ(quiet.idle(20), "N0CALL-16\r\n");
    EXPECT_EQ(quiet.idle(34.9), "");
    // 20 + 15 = 35 s. No banner named the software, so the set for an unknown node is sent.
    EXPECT_EQ(quiet.idle(35), "SET/SKIMMER\r\nSET/FT8\r\nSET/FT4\r\n");
    callsign::ClusterSession none("");
    // Without a callsign to log in with, the session stays silent even after the timeouts.
    EXPECT_EQ(none.idle(100), "");
}

TEST(ClusterSession, ParsesSpotLines) {
    auto spot = callsign::parse_cluster_line("DX de DL8LAS-#:   14025.0  K1ABC        CW 12 dB 22 WPM CQ      0201Z");
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->spotter, "DL8LAS");
    EXPECT_EQ(spot->dx, "K1ABC");
    // One usable callsign is enough: the spotter is kept and dx is left empty. Further down, a
    // line in which neither word is a callsign gives no spot.
    spot = callsign::parse_cluster_line("DX de W3LPL:  7025.0  NOT-A-CALL  CW");
    ASSERT_TRUE(spot);
    EXPECT_EQ(spot->spotter, "W3LPL");
    EXPECT_EQ(spot->dx, "");
    EXPECT_FALSE(callsign::parse_cluster_line("DX de W3LPL:  7025,0  K1ABC  CW"));
    EXPECT_FALSE(callsign::parse_cluster_line("DX de ???:  7025.0  ???"));
    EXPECT_FALSE(callsign::parse_cluster_line("WWV de W3LPL: 7025.0 K1ABC"));
    callsign::ClusterSession s("N0CALL-16");
    // Telnet bytes and other text may stand before "DX de" on the same line, and the spot is still
    // found.
    const std::string line = "\xFF\xFD\x03noise DX de VE7CC-1: 14074.0 JA1XYZ FT8\r\n";
    s.receive(line.data(), line.size(), 0);
    auto spots = s.take_spots();
    ASSERT_EQ(spots.size(), 1u);
    EXPECT_EQ(spots[0].spotter, "VE7CC");
    EXPECT_EQ(spots[0].dx, "JA1XYZ");
    // take_spots() hands the spots over and empties the list, so none is counted twice.
    EXPECT_TRUE(s.take_spots().empty());
}

TEST(MqttWire, PacketsAndTheReader) {
    EXPECT_EQ(callsign::mqtt_pingreq(), std::string("\xC0\x00", 2));
    EXPECT_EQ(callsign::mqtt_disconnect(), std::string("\xE0\x00", 2));
    const std::string connect = callsign::mqtt_connect("morlith-0000abcd", 120);
    // The explicit length 30 is needed because the packet contains zero bytes. 0x1C = 28 bytes
    // follow the two-byte header: 10 of variable header, 2 of length and 16 of client ID. 0x0078
    // is the keep-alive of 120 s.
    EXPECT_EQ(connect, std::string("\x10\x1C\x00\x04MQTT\x04\x02\x00\x78\x00\x10morlith-0000abcd", 30));
    const std::string sub = callsign::mqtt_subscribe(1, {"a/b"});
    // The literal is split after \x03 because the following "a" would otherwise be read as a
    // further hex digit.
    EXPECT_EQ(sub, std::string("\x82\x08\x00\x01\x00\x03" "a/b\x00", 10));
    EXPECT_EQ(callsign::pskreporter_topics().front(), "pskr/filter/v2/+/PSK31/#");
    EXPECT_EQ(callsign::pskreporter_topics().size(), 5u);

    callsign::MqttReader r;
    const std::string body127(127, 'x'), body128(128, 'y');
    // 0x7F announces 127 bytes, the largest length that fits one byte. next() gives nothing until
    // the body is complete.
    r.feed("\x30\x7F", 2);
    EXPECT_FALSE(r.next());
    r.feed(body127.data(), body127.size());
    auto p = r.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->type, 3);
    EXPECT_EQ(p->body.size(), 127u);
    // 0x80 has the continuation bit set, so the length is unfinished, which is not a failure. With
    // 0x01 it becomes 0 + 1 * 128 = 128.
    r.feed("\x30\x80", 2);
    EXPECT_FALSE(r.next());
    EXPECT_FALSE(r.failed());
    r.feed("\x01", 1);
    r.feed(body128.data(), body128.size());
    ASSERT_TRUE(r.next());
    // The length bytes decode to 4 * 128 + 122 * 16384 = 1,999,360. The reader fails on the
    // announcement alone, before any of the body is buffered.
    r.feed("\x30\x80\x84\x7A", 4);  // 2,000,000 bytes announced
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.failed());

    callsign::MqttPacket publish{3, 0, std::string("\x00\x03", 2) + "t/x{\"sc\": \"k1abc\",\"rc\":\"W2XYZ\"}"};
    auto message = callsign::mqtt_publish(publish);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->first, "t/x");
    EXPECT_EQ(callsign::pskreporter_calls(message->second), (std::vector<std::string>{"K1ABC", "W2XYZ"}));
    // Flags 2 means QoS 1, where a packet identifier would follow the topic; only the plain form
    // is decoded.
    publish.flags = 2;
    EXPECT_FALSE(callsign::mqtt_publish(publish));
    // "rc" counts only as a key; as the value of another key it must not be matched.
    EXPECT_EQ(callsign::pskreporter_calls("{\"sc\":\"K1ABC\",\"x\":\"rc\"}"), (std::vector<std::string>{"K1ABC"}));
}

TEST(OnlineFeeds, ARunnerAndAReaderShareTheFile) {
    TempDir dir;
    auto reader_config = config_for(dir);
    reader_config.run_feeds = false;
    testing::internal::CaptureStderr();
    auto runner = std::make_unique<OnlineCalls>(config_for(dir));
    // The runner must hold the lock before the other object is built and compared with it.
    ASSERT_TRUE(eventually([&] { return runner->runs_feeds(); }));
    OnlineCalls reader(std::move(reader_config));
    runner->add("K1ABC");
    EXPECT_TRUE(runner->seen("K1ABC"));
    // The two objects share nothing but the files, so the call must have been written by one and
    // read back by the other.
    EXPECT_TRUE(eventually([&] { return reader.seen("K1ABC"); }));
    EXPECT_FALSE(reader.runs_feeds());
    // No connections and no failures: with the normal clock the first attempt is not due until 60
    // s after the start.
    EXPECT_EQ(runner->status(),
              "online feeds (this receiver runs them) calls=1 cluster_spots=0 mqtt_spots=0 connections=0 failures=0");
    EXPECT_EQ(reader.status().rfind("online feeds (read from another receiver) calls=1", 0), 0u);
    runner->stop();
    // A second stop(), and the destructor after it, must be harmless.
    runner->stop();
    runner.reset();
    reader.stop();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Callsign check: this receiver runs the online feeds (PSK Reporter; no DX cluster set)\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(OnlineCalls(config_for(dir)).state_path(), (dir / "callsigns-online.state").string());
}

TEST(OnlineFeeds, KillingTheRunnerHandsTheFeedsOver) {
    TempDir dir;
    auto config = config_for(dir);
    platform::Child::Options o;
    // The peer reports on stderr, so that has to be merged into the stream read below.
    o.merge_errors = true;
    auto peer = platform::Child::start({bin("callsign-peer"), "feeds", config.online_file, config.lock_file, "1"}, o);
    std::string said;
    char buffer[512];
    ASSERT_TRUE(eventually([&] {
        int n = peer->read_some(buffer, sizeof buffer, 50);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        return said.find("this receiver runs the online feeds") != std::string::npos;
    })) << said;
    config.lock_retry_s = 0.5;
    testing::internal::CaptureStderr();
    OnlineCalls second(std::move(config));
    // Longer than the 0.5 s retry interval, so the second receiver has had time to ask again and
    // be refused.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(second.runs_feeds());
    // A killed process cannot clean up after itself; the kernel drops the lock when its
    // descriptors close, and the next retry takes it.
    peer->kill();
    peer->wait();
    EXPECT_TRUE(eventually([&] { return second.runs_feeds(); }, std::chrono::seconds(20)));
    second.stop();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("this receiver runs the online feeds"), std::string::npos);
}

TEST(OnlineFeeds, TheDxClusterClientLogsInAndItsSpotsReachTheFile) {
    TempDir dir;
    Listener node;
    int refused;  // listed first: nothing listens there, so the same round tries the next
    {
        // `node` is already bound, so this port is a different one, and it is closed again at the
        // end of the block.
        Listener gone;
        refused = gone.port;
    }
    auto config = config_for(dir);
    config.clock = started_long_ago();
    config.clusters = {{"127.0.0.1", refused}, {"127.0.0.1", node.port}};
    std::string received;
    std::thread script([&] {
        int fd = node.accept(20000);
        if (fd < 0) return;
        send_text(fd, "\xFF\xFB\x01\xFF\xFB\x03Welcome to the DXSpider node\r\nlogin: ");
        received += read_for(fd, 5000, "\r\n");
        send_text(fd, "Hello N0CALL-16\r\nN0CALL-16 de NODE 17-Dec-2026 0200Z dxspider >\r\n");
        received += read_for(fd, 5000, "SKIMMER\r\n");
        send_text(fd, "DX de DL8LAS-#:   14025.0  K1ABC        CW 12 dB 22 WPM CQ      0201Z\r\n"
                      "DX de W3LPL:  7025.0  NOT-A-CALL  CW\r\n");
        // Keeps listening after the spots so that any unexpected extra command would end up in
        // `received` and break the exact comparison.
        received += read_for(fd, 1500);
        ::close(fd);
    });
    testing::internal::CaptureStderr();
    OnlineCalls feeds(std::move(config));
    // Stored rather than asserted: leaving the test before script.join() would destroy a joinable
    // thread and terminate the program. The join also makes it safe to read `received`.
    bool got = eventually([&] { return feeds.seen("K1ABC") && feeds.seen("DL8LAS") && feeds.seen("W3LPL"); }, std::chrono::seconds(30));
    script.join();
    EXPECT_TRUE(got);
    EXPECT_TRUE(eventually([&] {
        // The feeds' clock runs 61 s ahead after its first reading, so the file is read at the
        // same shifted time.
        auto file = callsign::read_online_file((dir / "callsigns-online.txt").string(), callsign::system_now() + 61);
        return file && file->count("K1ABC") && file->count("DL8LAS");
    }));
    feeds.stop();
    std::string said = testing::internal::GetCapturedStderr();
    // The banner named DXSpider, hence SET/SKIMMER alone, and the telnet negotiation drew no
    // reply.
    EXPECT_EQ(received, "N0CALL-16\r\nSET/SKIMMER\r\n");
    EXPECT_NE(said.find("Callsign check: DX cluster 127.0.0.1:" + std::to_string(node.port) +
                        " (DXSpider) logged in as N0CALL-16, spots arriving\n"),
              std::string::npos)
        << said;
    // Spots are counted per line, not per callsign: two lines brought three calls.
    EXPECT_NE(feeds.status().find("cluster_spots=2"), std::string::npos) << feeds.status();
}

TEST(OnlineFeeds, AnMqttPublishReachesTheFileAndAStopDisconnectsCleanly) {
    if (platform::find_program("/usr/sbin/mosquitto").empty() || platform::find_program("mosquitto_pub").empty())
        GTEST_SKIP() << "mosquitto and mosquitto_pub are not installed (Debian packages mosquitto, mosquitto-clients)";
    TempDir dir;
    int port;
    {
        Listener probe;
        port = probe.port;
    }
    write(dir / "broker.conf", "listener " + std::to_string(port) + " 127.0.0.1\nallow_anonymous true\nlog_dest file " +
                                   (dir / "broker.log").string() + "\nlog_type all\npersistence false\nuser root\n");
    auto broker = platform::Child::start({"/usr/sbin/mosquitto", "-c", (dir / "broker.conf").string()});
    // The broker must be listening before the client starts. A refused first attempt would
    // postpone the next by at least 60 s, beyond the 20 s allowed below.
    ASSERT_TRUE(eventually([&] { return read_file(dir / "broker.log").find("listen socket on port") != std::string::npos; }))
        << read_file(dir / "broker.log");

    auto config = config_for(dir);
    config.clock = started_long_ago();
    config.mqtt_port = port;
    testing::internal::CaptureStderr();
    auto feeds = std::make_unique<OnlineCalls>(std::move(config));
    // Publishes anew on each poll, because a message that is not retained is lost if it arrives
    // before the client has subscribed. The topic fits the filter pskr/filter/v2/+/PSK31/#, with
    // 20m in place of the plus sign.
    bool got = eventually(
        [&] {
            platform::run_captured({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port), "-t",
                                    "pskr/filter/v2/20m/PSK31/K1ABC/W2XYZ/FN42/FN31/291/291", "-m",
                                    "{\"sq\":1,\"f\":14070000,\"md\":\"PSK31\",\"sc\":\"k1abc\",\"rc\":\"W2XYZ\"}"},
                                   {}, 10, nullptr, 4096);
            return feeds->seen("K1ABC") && feeds->seen("W2XYZ");
        },
        std::chrono::seconds(20));
    EXPECT_TRUE(got) << read_file(dir / "broker.log");
    EXPECT_TRUE(eventually([&] {
        auto file = callsign::read_online_file((dir / "callsigns-online.txt").string(), callsign::system_now() + 61);
        return file && file->count("W2XYZ");
    }));
    // Destroying the object is the stop under test; the broker has to be alive still to log the
    // disconnect.
    feeds.reset();
    // The text is not needed, but the call ends the capture and restores stderr.
    testing::internal::GetCapturedStderr();
    // Our client's own clean disconnect: mosquitto_pub's clients log " disconnected." too.
    auto ours_disconnected = [&] {
        std::istringstream log(read_file(dir / "broker.log"));
        for (std::string line; std::getline(log, line);)
            if (line.find("Client morlith-") != std::string::npos && line.find(" disconnected.") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(eventually(ours_disconnected, std::chrono::seconds(10))) << read_file(dir / "broker.log");
    broker->kill();
    broker->wait();
}
