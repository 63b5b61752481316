// Our peer connection against an independent one: headless Chromium loads a small page
// from a loopback server of this test, offers with the channels "vellix" and "rows", and
// our side answers. Messages of both kinds and of 1 and 262144 bytes go both ways and are
// checked by length and byte sum at the far end; the page closes "rows" alone, then its
// whole peer; and a close on our side reaches the page.
//
// Chromium switches for a loopback-only run: --allow-loopback-in-peer-connection (host
// candidates on 127.0.0.1) and --disable-features=WebRtcHideLocalIpsWithMdns (addresses
// instead of mDNS ".local" names, which our side drops). Only 127.0.0.1 candidates of the
// page are passed on, so every packet stays on loopback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/child.hpp"
#include "platform/program.hpp"
#include "rtc/rtc.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::uint32_t byte_sum(const void* data, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) sum += static_cast<const unsigned char*>(data)[i];
    return sum;
}

struct Station {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::string> outbox;  // JSON objects for the page
    std::vector<std::string> log, vellix_texts, page_candidates;
    std::vector<rtc::binary> vellix_binaries;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;
    std::vector<rtc::PeerConnection::State> states;
    int rows_closed = 0;
    std::unique_ptr<rtc::PeerConnection> pc;

    template <typename Predicate>
    bool wait(Predicate done, std::chrono::seconds limit = 60s) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, done);
    }
    void note(const std::function<void()>& change) {
        {
            std::lock_guard hold(lock);
            change();
        }
        changed.notify_all();
    }
    bool logged(const std::string& line) { return std::find(log.begin(), log.end(), line) != log.end(); }
    bool got_text(const std::string& text) {
        return std::find(vellix_texts.begin(), vellix_texts.end(), text) != vellix_texts.end();
    }
};

class ChromiumInterop : public ::testing::Test {
protected:
    // Serves the page, starts Chromium on it and waits for both channels to be open.
    void SetUp() override {
        const std::string browser = platform::find_program("chromium");
        if (browser.empty()) GTEST_SKIP() << "chromium is not installed (scripts/install-deps.sh)";

        std::ifstream file(fs::path(MORLITH_SOURCE_DIR) / "tests/rtc/chromium_peer.html");
        std::stringstream text;
        text << file.rdbuf();
        page = text.str();

        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        config.allowLoopback = true;
        station.pc = std::make_unique<rtc::PeerConnection>(config);
        station.pc->onStateChange([&](rtc::PeerConnection::State s) { station.note([&] { station.states.push_back(s); }); });
        station.pc->onLocalDescription([&](rtc::Description d) {
            station.note([&] {
                station.outbox.push_back("{\"type\":" + json_text(d.typeString()) + ",\"sdp\":" + json_text(d) + "}");
            });
        });
        station.pc->onLocalCandidate([&](rtc::Candidate c) {
            station.note([&] {
                station.outbox.push_back("{\"candidate\":" + json_text(c) + ",\"mid\":" + json_text(c.mid()) + "}");
            });
        });
        station.pc->onDataChannel([&](std::shared_ptr<rtc::DataChannel> channel) {
            if (channel->label() == "rows") channel->onClosed([&] { station.note([&] { ++station.rows_closed; }); });
            if (channel->label() == "vellix")
                channel->onMessage(
                    [&](rtc::binary b) { station.note([&] { station.vellix_binaries.push_back(std::move(b)); }); },
                    [&](std::string s) { station.note([&] { station.vellix_texts.push_back(std::move(s)); }); });
            station.note([&] { station.channels[channel->label()] = channel; });
        });

        server.route([&](const loopback::HttpRequest& request) -> loopback::HttpReply {
            if (request.method == "GET" && request.target == "/") return {200, "text/html; charset=utf-8", page};
            if (request.target == "/offer") {
                try {
                    station.pc->setRemoteDescription(rtc::Description(request.body, "offer"));
                } catch (const std::exception& e) {
                    station.note([&] { station.log.push_back(std::string("offer refused: ") + e.what()); });
                }
                return {};
            }
            if (request.target == "/candidate") {
                const auto cut = request.body.find('\n');
                const std::string mid = request.body.substr(0, cut), text = request.body.substr(cut + 1);
                station.note([&] { station.page_candidates.push_back(text); });
                if (text.find(" 127.0.0.1 ") != std::string::npos) station.pc->addRemoteCandidate(rtc::Candidate(text, mid));
                return {};
            }
            if (request.target == "/log") {
                station.note([&] { station.log.push_back(request.body); });
                return {};
            }
            if (request.target == "/signal") {
                std::string out = "[";
                std::lock_guard hold(station.lock);
                while (!station.outbox.empty()) {
                    out += (out.size() > 1 ? "," : "") + station.outbox.front();
                    station.outbox.pop_front();
                }
                return {200, "application/json", out + "]"};
            }
            return {404, "text/plain", "no such thing"};
        });

        profile = fs::temp_directory_path() / ("rtc-chromium-" + std::to_string(::getpid()));
        std::vector<std::string> argv = {browser, "--headless", "--disable-gpu", "--disable-dev-shm-usage",
                                         "--no-first-run", "--no-default-browser-check",
                                         "--user-data-dir=" + profile.string(), "--allow-loopback-in-peer-connection",
                                         "--disable-features=WebRtcHideLocalIpsWithMdns", server.url("/")};
        // Chromium's sandbox will not start as root; anyone else keeps it.
        if (::geteuid() == 0) argv.insert(argv.begin() + 2, "--no-sandbox");
        child = platform::Child::start(argv);

        const bool opened = station.wait([&] {
            return station.channels.count("vellix") && station.channels.count("rows") && station.logged("vellix open") &&
                   station.logged("rows open");
        });
        if (!opened) {
            std::lock_guard hold(station.lock);
            for (const auto& line : station.log) ADD_FAILURE() << "page: " << line;
            for (const auto& line : station.page_candidates) ADD_FAILURE() << "page candidate: " << line;
        }
        ASSERT_TRUE(opened);
        vellix = station.channels["vellix"];
        rows = station.channels["rows"];
    }
    void TearDown() override {
        if (station.pc) station.pc->close();
        if (child) {
            child->kill();
            child->wait();
        }
        std::error_code ignored;
        if (!profile.empty()) fs::remove_all(profile, ignored);
    }

    std::string page;
    Station station;
    loopback::HttpServer server;
    std::unique_ptr<platform::Child> child;
    fs::path profile;
    std::shared_ptr<rtc::DataChannel> vellix, rows;
};

TEST_F(ChromiumInterop, MessagesGoBothWaysAndThePageClosesItsPeer) {
    auto& pc = *station.pc;

    // From the page: a string and 262144 bytes of (i*7+3) & 255.
    ASSERT_TRUE(station.wait([&] { return station.got_text("hello from chromium") && station.vellix_binaries.size() == 1; }));
    {
        std::lock_guard hold(station.lock);
        ASSERT_EQ(station.vellix_binaries[0].size(), 262144u);
        for (std::size_t i = 0; i < 262144; ++i)
            ASSERT_EQ(std::to_integer<int>(station.vellix_binaries[0][i]), int((i * 7 + 3) & 255)) << i;
    }

    // To the page: each kind at 1 and 262144 bytes on "vellix", a row on "rows".
    std::string big_text(262144, ' ');
    for (std::size_t i = 0; i < big_text.size(); ++i) big_text[i] = static_cast<char>('A' + i % 57);
    rtc::binary big(262144);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte((i * 13 + 5) & 255);
    const rtc::binary one{std::byte{0xC3}};
    ASSERT_TRUE(vellix->send(std::string("x")));
    ASSERT_TRUE(vellix->send(big_text));
    ASSERT_TRUE(vellix->send(one));
    ASSERT_TRUE(vellix->send(big));
    ASSERT_TRUE(rows->send(big));

    const std::vector<std::string> expected = {
        "text 1 " + std::to_string(byte_sum("x", 1)),
        "text 262144 " + std::to_string(byte_sum(big_text.data(), big_text.size())),
        "bin 1 " + std::to_string(0xC3),
        "bin 262144 " + std::to_string(byte_sum(big.data(), big.size())),
    };
    const std::string row_reply = "rows 262144 " + std::to_string(byte_sum(big.data(), big.size()));
    ASSERT_TRUE(station.wait([&] {
        return station.got_text(row_reply) &&
               std::count_if(station.vellix_texts.begin(), station.vellix_texts.end(),
                             [](const std::string& t) { return t.rfind("text ", 0) == 0 || t.rfind("bin ", 0) == 0; }) == 4;
    })) << "page replies missing";
    {
        std::lock_guard hold(station.lock);
        std::vector<std::string> replies;
        for (const auto& t : station.vellix_texts)
            if (t.rfind("text ", 0) == 0 || t.rfind("bin ", 0) == 0) replies.push_back(t);
        EXPECT_EQ(replies, expected);  // intact and in order
    }

    // The page closes "rows" alone: ours sees it closed, and "vellix" goes on.
    ASSERT_TRUE(vellix->send(std::string("close rows")));
    ASSERT_TRUE(station.wait([&] { return station.rows_closed == 1 && station.logged("rows closed"); }));
    EXPECT_TRUE(rows->isClosed());
    ASSERT_TRUE(vellix->send(std::string("x")));
    ASSERT_TRUE(station.wait([&] { return std::count(station.vellix_texts.begin(), station.vellix_texts.end(), expected[0]) == 2; }));
    EXPECT_TRUE(vellix->isOpen());

    // The page closes its peer: ours reports it closed, and the channels with it.
    ASSERT_TRUE(vellix->send(std::string("bye")));
    EXPECT_TRUE(station.wait([&] {
        return std::count(station.states.begin(), station.states.end(), rtc::PeerConnection::State::Closed) == 1;
    }));
    EXPECT_TRUE(vellix->isClosed());
    pc.close();
    std::lock_guard hold(station.lock);
    EXPECT_EQ(std::count(station.states.begin(), station.states.end(), rtc::PeerConnection::State::Connected), 1);
    EXPECT_EQ(std::count(station.states.begin(), station.states.end(), rtc::PeerConnection::State::Closed), 1);
    for (const auto& c : pc.remoteCandidates()) EXPECT_EQ(c.address(), "127.0.0.1");
}

// The station drops the peer: the page sees its channels close (its cue to go back to the
// WebSocket).
TEST_F(ChromiumInterop, OurCloseReachesThePage) {
    station.pc->close();
    EXPECT_TRUE(station.wait([&] { return station.logged("vellix closed"); }));
    EXPECT_FALSE(vellix->isOpen());
}

}  // namespace
