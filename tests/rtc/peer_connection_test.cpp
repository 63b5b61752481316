// Two of our peer connections in one process over loopback host candidates: channels open,
// messages of every kind and size arrive intact and in order, the send queue rises while
// the receiver stalls and drains after, states are reported once each, a description whose
// fingerprint was altered fails without a channel, closing gives back every descriptor and
// thread, and a remote peer's candidates are limited and filtered.
#include "rtc/rtc.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <random>

namespace {

using namespace std::chrono_literals;
using State = rtc::PeerConnection::State;

// The result includes "." and "..", and for /proc/self/fd also the descriptor opendir itself
// holds. That surplus is the same on each call, so compare two counts rather than reading one as a
// total. A folder that cannot be opened gives 0.
int count_entries(const char* folder) {
    int n = 0;
    if (DIR* dir = opendir(folder)) {
        while (readdir(dir)) ++n;
        closedir(dir);
    }
    return n;
}

rtc::Configuration loopback() {
    rtc::Configuration config;
    config.bindAddress = "127.0.0.1";
    config.allowLoopback = true;
    return config;
}

// What one side saw, in order.
struct Record {
    std::recursive_mutex lock;  // count() is also called from inside wait()
    // The _any variant is required because std::condition_variable works with std::mutex only.
    // Waiting gives up one level of the recursive lock, so a thread that already holds it must not
    // call wait(): note() could then never get in.
    std::condition_variable_any changed;
    std::vector<State> states;
    std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;  // by label
    std::map<std::string, std::vector<rtc::message_variant>> messages;   // by label
    // Counters rather than flags, so that an event reported twice can be told from one reported
    // once.
    std::map<std::string, int> opened, closed;
    std::vector<rtc::Candidate> candidates;  // local ones, as trickled

    // Runs `done` with the lock held, so a predicate may read the maps directly. Returns what the
    // predicate says last, which is false if the limit passes without it coming true.
    template <typename Predicate>
    bool wait(Predicate done, std::chrono::seconds limit = 30s) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, limit, [&] { return done(); });
    }
    // All changes to a record go through here. Making the change under the lock means a waiter
    // cannot check its predicate, miss the change and then sleep through the notification.
    // Notifying after the inner block lets the woken thread take the lock at once.
    void note(const std::function<void()>& change) {
        {
            std::lock_guard hold(lock);
            change();
        }
        changed.notify_all();
    }
    int count(State state) {
        std::lock_guard hold(lock);
        return static_cast<int>(std::count(states.begin(), states.end(), state));
    }
};

// The handlers keep a reference to the record, which must therefore outlive the channel's
// callbacks. They copy the label instead of holding the channel, since a shared_ptr stored in the
// channel's own handler would keep that channel alive for good.
void watch_channel(Record& record, const std::shared_ptr<rtc::DataChannel>& channel) {
    const std::string label = channel->label();
    channel->onOpen([&record, label] { record.note([&] { ++record.opened[label]; }); });
    channel->onClosed([&record, label] { record.note([&] { ++record.closed[label]; }); });
    channel->onMessage([&record, label](rtc::message_variant m) {
        record.note([&] { record.messages[label].push_back(std::move(m)); });
    });
}

// An offering and an answering connection wired to each other. `alter` may change the
// offer text on its way.
struct Pair {
    // Declared ahead of the connections and so destroyed after them: a state or message reported
    // while a connection is being torn down still finds its record.
    Record offerer_seen, answerer_seen;
    std::unique_ptr<rtc::PeerConnection> offerer, answerer;
    // Tests set these two before setLocalDescription, because the texts go across as soon as they
    // are made. By default the text passes unchanged.
    std::function<std::string(std::string)> alter = [](std::string s) { return s; };
    std::function<std::string(std::string)> alter_answer = [](std::string s) { return s; };
    std::function<void(rtc::binary&)> on_answerer_binary;  // runs on the answerer's thread
    // Filled inside answerer_seen.note(), so it is guarded by that record's lock and not by one of
    // its own.
    std::vector<std::uint16_t> answerer_ports;               // of its local candidates

    // Sets up the handlers and nothing more; negotiation begins when a test calls
    // setLocalDescription on the offerer. Signalling is a direct call from one connection's
    // callback into the other connection.
    Pair() : offerer(std::make_unique<rtc::PeerConnection>(loopback())), answerer(std::make_unique<rtc::PeerConnection>(loopback())) {
        offerer->onStateChange([this](State s) { offerer_seen.note([&] { offerer_seen.states.push_back(s); }); });
        answerer->onStateChange([this](State s) { answerer_seen.note([&] { answerer_seen.states.push_back(s); }); });
        // The description is turned into text, passed through `alter` and parsed again, as it
        // would be between two machines. An exception ends here and does not reach the
        // connection's callback code, so a refused description shows up in the test as a wait that
        // times out.
        offerer->onLocalDescription([this](rtc::Description d) {
            try {
                answerer->setRemoteDescription(rtc::Description(alter(d), d.typeString()));
            } catch (const std::exception&) {
            }
        });
        answerer->onLocalDescription([this](rtc::Description d) {
            try {
                offerer->setRemoteDescription(rtc::Description(alter_answer(d), d.typeString()));
            } catch (const std::exception&) {
            }
        });
        offerer->onLocalCandidate([this](rtc::Candidate c) {
            offerer_seen.note([&] { offerer_seen.candidates.push_back(c); });
            // Called after note() has returned, so the record's lock is not held while the other
            // connection does its work.
            answerer->addRemoteCandidate(c);
        });
        answerer->onLocalCandidate([this](rtc::Candidate c) {
            answerer_seen.note([&] {
                answerer_seen.candidates.push_back(c);
                answerer_ports.push_back(c.port());
            });
            offerer->addRemoteCandidate(c);
        });
        answerer->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
            const std::string label = channel->label();
            channel->onOpen([this, label] { answerer_seen.note([&] { ++answerer_seen.opened[label]; }); });
            channel->onClosed([this, label] { answerer_seen.note([&] { ++answerer_seen.closed[label]; }); });
            // This side uses separate binary and text handlers, while watch_channel uses the
            // single one taking a variant, so both forms of onMessage are exercised.
            channel->onMessage(
                [this, label](rtc::binary b) {
                    // Runs outside note(): a hook that blocks holds up the answerer's thread but
                    // not a test that is reading the record.
                    if (on_answerer_binary) on_answerer_binary(b);
                    answerer_seen.note([&] { answerer_seen.messages[label].push_back(std::move(b)); });
                },
                [this, label](std::string s) {
                    answerer_seen.note([&] {
                        answerer_seen.messages[label].emplace_back(std::in_place_type<std::string>, std::move(s));
                    });
                });
            // Stored last, so a test that finds the channel in the record also finds its handlers
            // in place. The stored pointer keeps the channel alive after this callback returns.
            answerer_seen.note([&] { answerer_seen.channels[label] = channel; });
        });
    }
    // Closes both while both still exist, since the callbacks of one use the pointer to the other.
    // Neither pointer may be null here. Several tests have already closed them, so close() has to
    // accept a second call.
    ~Pair() {
        offerer->close();
        answerer->close();
    }
    // Tests call this before setLocalDescription, so the handlers are in place before the channel
    // can open.
    std::shared_ptr<rtc::DataChannel> channel(const std::string& label) {
        auto made = offerer->createDataChannel(label);
        watch_channel(offerer_seen, made);
        offerer_seen.note([&] { offerer_seen.channels[label] = made; });
        return made;
    }
    // Waits for the offerer first and then for the answerer, up to 30 seconds each. Comparing with
    // exactly 1 keeps a channel that was seen to open twice from counting as open. Looking up a
    // label adds a zero entry to `opened`, so that map is no longer empty afterwards.
    bool open_both(const std::vector<std::string>& labels) {
        return offerer_seen.wait([&] {
                   for (const auto& l : labels)
                       if (offerer_seen.opened[l] != 1) return false;
                   return true;
               }) &&
               answerer_seen.wait([&] {
                   for (const auto& l : labels)
                       if (answerer_seen.opened[l] != 1) return false;
                   return true;
               });
    }
};

// Without the i >> 8 term the bytes would repeat every 256, and swapped blocks would go unnoticed.
// With seed 2, byte 0 is 14 and byte 256 is 15. The factor 7 gives seeds 0 to 23 different first
// bytes, from 0 to 161, so messages out of order are noticed too.
rtc::binary pattern(std::size_t size, unsigned seed) {
    rtc::binary out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = std::byte((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

// Plain lower-case letters, so the result is valid UTF-8 at any length; seed 3 starts at 'd'.
std::string text_pattern(std::size_t size, unsigned seed) {
    std::string out(size, ' ');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i + seed) % 26);
    return out;
}

TEST(PeerConnection, ChannelsOpenAndCarryMessagesIntactAndInOrder) {
    Pair pair;
    auto vellix = pair.channel("vellix");
    auto rows = pair.channel("rows");
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.open_both({"vellix", "rows"}));
    EXPECT_EQ(pair.answerer_seen.channels.size(), 2u);
    EXPECT_EQ(vellix->maxMessageSize(), 262144u);
    // Without ICE servers only host candidates, on the bound address.
    for (Record* seen : {&pair.offerer_seen, &pair.answerer_seen}) {
        // Candidates are added from the connection's own callbacks, so the list is read under the
        // lock.
        std::lock_guard hold(seen->lock);
        ASSERT_FALSE(seen->candidates.empty());
        for (const auto& c : seen->candidates) {
            EXPECT_EQ(c.type(), rtc::Candidate::Type::Host) << c.candidate();
            EXPECT_EQ(c.address(), "127.0.0.1");
            EXPECT_EQ(c.mid(), "0");
        }
    }

    // Both directions, every kind and both ends of the size range.
    const std::vector<rtc::message_variant> sent = {
        text_pattern(1, 1), pattern(1, 2), text_pattern(262144, 3), pattern(262144, 4),
        std::string(),      rtc::binary(), text_pattern(1000, 5),   pattern(70000, 6),
    };
    for (const auto& m : sent) ASSERT_TRUE(vellix->send(m));
    // A message on the second channel shows that the two are kept apart: it must arrive under
    // "rows" and not among those of "vellix".
    ASSERT_TRUE(rows->send(pattern(1, 9)));
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["vellix"].size() == sent.size(); }));
    // Comparing variants compares the kind as well as the content, so an empty binary message
    // delivered as an empty string would fail here.
    EXPECT_EQ(pair.answerer_seen.messages["vellix"], sent);
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["rows"].size() == 1; }));
    EXPECT_EQ(pair.answerer_seen.messages["rows"][0], rtc::message_variant(pattern(1, 9)));

    std::shared_ptr<rtc::DataChannel> back;
    {
        std::lock_guard hold(pair.answerer_seen.lock);
        // This is the channel the answerer was handed, not one it created; sending on it tests the
        // way back over the same channel.
        back = pair.answerer_seen.channels["vellix"];
    }
    for (const auto& m : sent) ASSERT_TRUE(back->send(m));
    ASSERT_TRUE(pair.offerer_seen.wait([&] { return pair.offerer_seen.messages["vellix"].size() == sent.size(); }));
    EXPECT_EQ(pair.offerer_seen.messages["vellix"], sent);
    // One byte over the limit is a caller's mistake and throws, while sending on a closed channel,
    // further down, merely returns false.
    EXPECT_THROW(vellix->send(pattern(262145, 1)), std::invalid_argument);

    // Closing "rows" alone closes it on both sides and leaves "vellix" working.
    rows->close();
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.closed["rows"] == 1; }));
    ASSERT_TRUE(pair.offerer_seen.wait([&] { return pair.offerer_seen.closed["rows"] == 1; }));
    EXPECT_FALSE(rows->send(std::string("late")));
    ASSERT_TRUE(vellix->send(std::string("still here")));
    // Asks for exactly one message more than before, so a late duplicate of an earlier one would
    // also make this fail.
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["vellix"].size() == sent.size() + 1; }));
    EXPECT_EQ(pair.answerer_seen.closed["vellix"], 0);

    pair.offerer->close();
    // The answerer has not been closed yet, so it must learn from the offerer that the connection
    // has ended. Its own close() afterwards must not report Closed a second time, which the counts
    // below check.
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.count(State::Closed) == 1; }));
    pair.answerer->close();
    for (Record* seen : {&pair.offerer_seen, &pair.answerer_seen}) {
        EXPECT_EQ(seen->count(State::Connected), 1);
        EXPECT_EQ(seen->count(State::Closed), 1);
        EXPECT_EQ(seen->count(State::Failed), 0);
        EXPECT_EQ(seen->closed["vellix"], 1);
    }
}

TEST(PeerConnection, TheOffersSetupDecidesTheDtlsRoles) {
    for (const std::string setup : {"active", "passive"}) {
        SCOPED_TRACE(setup);
        Pair pair;
        pair.alter = [setup](std::string sdp) {
            // 15 is the length of "a=setup:actpass": 8 for "a=setup:" and 7 for the value.
            return sdp.replace(sdp.find("a=setup:actpass"), 15, "a=setup:" + setup);
        };
        auto vellix = pair.channel("vellix");
        pair.offerer->setLocalDescription();
        ASSERT_TRUE(pair.open_both({"vellix"}));
        const auto answer = pair.offerer->remoteDescription();
        ASSERT_TRUE(answer);
        // The answer takes the side opposite to the offered one: "active" is answered with
        // passive, "passive" with active. The offerer itself wrote actpass, so it learns its own
        // role from this answer alone, and the channel opens only if both sides settle on
        // different roles.
        EXPECT_EQ(answer->role(), setup == "active" ? rtc::Description::Role::Passive : rtc::Description::Role::Active);
        ASSERT_TRUE(vellix->send(std::string("x")));
        ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["vellix"].size() == 1; }));
    }
}

TEST(PeerConnection, BufferedAmountRisesWhileTheReceiverStallsAndDrainsAfter) {
    Pair pair;
    std::promise<void> stalled_promise, release_promise;
    auto stalled = stalled_promise.get_future();
    auto release = release_promise.get_future().share();
    std::once_flag once;
    // The answerer's loop thread stops at the first message: nothing more is read, so the
    // path stops draining however fast the machine is.
    pair.on_answerer_binary = [&](rtc::binary&) {
        // Only the first message blocks; once released, the others pass straight through.
        std::call_once(once, [&] {
            stalled_promise.set_value();
            // The wait has a limit, so a test that goes wrong before the release does not leave
            // the answerer's thread stuck for good.
            release.wait_for(60s);
        });
    };
    auto vellix = pair.channel("vellix");
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.open_both({"vellix"}));

    constexpr int kMessages = 24;  // 6 MiB, well past both SCTP buffers
    // send() returns true although the receiver has stopped reading: it takes the message into the
    // queue instead of waiting for room.
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(vellix->send(pattern(262144, i)));
    ASSERT_EQ(stalled.wait_for(30s), std::future_status::ready);
    // More than one whole message must still be queued, which shows that the count covers what is
    // waiting and not just the last send.
    EXPECT_GT(vellix->bufferedAmount(), 262144u);
    release_promise.set_value();

    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["vellix"].size() == kMessages; }, 60s));
    for (int i = 0; i < kMessages; ++i)
        EXPECT_EQ(pair.answerer_seen.messages["vellix"][i], rtc::message_variant(pattern(262144, i))) << i;
    // Back to exactly zero, so what each send added to the count has been taken off again.
    EXPECT_EQ(vellix->bufferedAmount(), 0u);
}

// Replaces the first digit with a different one that is still valid hex: 'A' becomes '0', and '0'
// becomes '1'. The text therefore still parses, and the failure has to come from comparing the
// certificate with the fingerprint, not from the reader.
std::string altered_fingerprint(std::string sdp) {
    const auto at = sdp.find("a=fingerprint:sha-256 ") + std::strlen("a=fingerprint:sha-256 ");
    sdp[at] = sdp[at] == '0' ? '1' : '0';
    return sdp;
}

// Checked by the DTLS client (the offer altered: the answerer verifies the offerer) and by
// the server (the answer altered).
TEST(PeerConnection, AnAlteredFingerprintFailsWithoutAChannel) {
    for (const bool in_offer : {true, false}) {
        SCOPED_TRACE(in_offer ? "offer altered" : "answer altered");
        Pair pair;
        (in_offer ? pair.alter : pair.alter_answer) = altered_fingerprint;
        auto vellix = pair.channel("vellix");
        pair.offerer->setLocalDescription();
        // Both sides must report Failed, not just the one that found the mismatch.
        ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.count(State::Failed) == 1; }));
        ASSERT_TRUE(pair.offerer_seen.wait([&] { return pair.offerer_seen.count(State::Failed) == 1; }));
        pair.offerer->close();
        pair.answerer->close();
        for (Record* seen : {&pair.offerer_seen, &pair.answerer_seen}) {
            EXPECT_EQ(seen->count(State::Connected), 0);
            EXPECT_EQ(seen->count(State::Failed), 1);
            // Checked right after close() with no wait, so Closed must have been reported by the
            // time close() returns, even after a failure.
            EXPECT_EQ(seen->count(State::Closed), 1);
            // The map can be tested for emptiness because open_both, which would add zero entries,
            // is not used here.
            EXPECT_TRUE(seen->opened.empty());
        }
        EXPECT_TRUE(pair.answerer_seen.channels.empty());
        EXPECT_FALSE(vellix->isOpen());
    }
}

TEST(PeerConnection, ClosingGivesBackDescriptorsAndThreads) {
    // Leaving the lambda destroys the Pair, so a cycle covers the whole life of two connections,
    // from creation to teardown.
    auto cycle = [] {
        Pair pair;
        pair.channel("vellix");
        pair.offerer->setLocalDescription();
        ASSERT_TRUE(pair.open_both({"vellix"}));
    };
    cycle();  // the process-wide SCTP stack and certificate are made once
    const int descriptors = count_entries("/proc/self/fd");
    const int threads = count_entries("/proc/self/task");
    for (int i = 0; i < 1000; ++i) cycle();
    // Counted straight after the last cycle and compared exactly, so sockets must be closed and
    // threads gone when the destructors return, not some time later. One descriptor lost per cycle
    // would show up as 1000 extra.
    EXPECT_EQ(count_entries("/proc/self/fd"), descriptors);
    EXPECT_EQ(count_entries("/proc/self/task"), threads);
}

TEST(PeerConnection, DatagramsFromAStrangerChangeNothing) {
    Pair pair;
    auto vellix = pair.channel("vellix");
    pair.offerer->setLocalDescription();
    ASSERT_TRUE(pair.open_both({"vellix"}));
    std::vector<std::uint16_t> ports;
    {
        // The answerer's callback writes the port list under this lock, so it is copied under it
        // and then used without.
        std::lock_guard hold(pair.answerer_seen.lock);
        ports = pair.answerer_ports;
    }
    ASSERT_FALSE(ports.empty());

    // Records that look like DTLS (every content type, short and long), STUN-like and
    // random bytes, sent to the answerer's port from a socket that is not its peer.
    const int stranger = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(stranger, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A fixed seed makes mt19937 produce the same datagrams on every run, so a failure can be
    // repeated.
    std::mt19937 random(41);
    for (int i = 0; i < 600; ++i) {
        std::vector<std::uint8_t> datagram(1 + random() % 1400);
        for (auto& b : datagram) b = static_cast<std::uint8_t>(random());
        // Every third datagram starts with a byte from 20 to 63, the range used for DTLS, the next
        // with 0 to 3 as STUN does, and the third with a random byte. For instance i = 3 gives 23
        // and i = 4 gives 0. Since 3 and 44 have no common factor, 600 rounds reach all 44 values
        // of the DTLS range.
        datagram[0] = static_cast<std::uint8_t>(i % 3 == 0 ? 20 + i % 44 : i % 3 == 1 ? i % 4 : random());
        if (datagram.size() > 3 && i % 2) datagram[1] = 0xFE, datagram[2] = 0xFD;  // DTLS 1.2 version
        for (auto port : ports) {
            to.sin_port = htons(port);
            ::sendto(stranger, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        }
    }
    ::close(stranger);

    // Delivery of this message shows that the existing session outlived the noise; the counts
    // below add that it did so without connecting anew, failing or closing.
    ASSERT_TRUE(vellix->send(std::string("after the noise")));
    ASSERT_TRUE(pair.answerer_seen.wait([&] { return pair.answerer_seen.messages["vellix"].size() == 1; }));
    EXPECT_EQ(pair.answerer_seen.messages["vellix"][0], rtc::message_variant(std::string("after the noise")));
    EXPECT_EQ(pair.answerer_seen.count(State::Connected), 1);
    EXPECT_EQ(pair.answerer_seen.count(State::Failed), 0);
    EXPECT_EQ(pair.answerer_seen.count(State::Closed), 0);
}

TEST(PeerConnection, ClosingFromItsOwnCallbackIsSafe) {
    auto pair = std::make_unique<Pair>();
    std::promise<void> done;
    auto closed = done.get_future();
    // The answerer is dropped by a callback running on its own thread.
    auto answerer = std::shared_ptr<rtc::PeerConnection>(std::move(pair->answerer));
    pair->answerer = std::make_unique<rtc::PeerConnection>(loopback());
    // A second owner for the callback to drop. Once `answerer` is reset further down, this is the
    // one that keeps the connection alive.
    std::shared_ptr<rtc::PeerConnection> holder = answerer;
    answerer->onStateChange([&, holder_ptr = &holder](State s) mutable {
        if (s == State::Connecting) {
            holder_ptr->reset();
            // Set after reset() has returned, so the future becomes ready only if letting go of
            // the connection inside its own callback neither hangs nor crashes.
            done.set_value();
        }
    });
    // Holds a weak pointer, as a shared one would keep the connection alive and the reset in the
    // callback would then destroy nothing.
    pair->offerer->onLocalDescription([answerer_weak = std::weak_ptr<rtc::PeerConnection>(answerer)](rtc::Description d) {
        if (auto a = answerer_weak.lock()) a->setRemoteDescription(d);
    });
    answerer.reset();
    pair->channel("vellix");
    pair->offerer->setLocalDescription();
    EXPECT_EQ(closed.wait_for(30s), std::future_status::ready);
}

// A STUN server on loopback that reports every client as 203.0.113.5 (a documentation
// address), so a server-reflexive candidate cannot be mistaken for the host one.
class StunServer {
public:
    StunServer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // The zeroed port asks the kernel for a free one, and getsockname then reads back which it
        // chose, so test runs side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot bind the STUN stand-in");
        port_ = ntohs(address.sin_port);
        // Started last, because serve() uses fd_ from its first round.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag ends the loop, join waits for it, at most about one 20 ms poll,
    // and only then is the socket closed. Closing it earlier would leave serve() polling a
    // descriptor that might already belong to something else.
    ~StunServer() {
        done_ = true;
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_; }

private:
    static std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = 0; i < size; ++i) {
            crc ^= data[i];
            // 0u - (crc & 1u) is a mask: all ones when the lowest bit is set, zero when it is not.
            // The polynomial is thus applied only for a set bit, without a branch.
            for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }
    void serve() {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The 20 ms limit brings the loop back to done_ even when nobody sends; a timeout and
            // an error are both just tried again.
            if (::poll(&p, 1, 20) <= 0) continue;
            std::uint8_t in[1500];
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &size);
            // 20 bytes is the STUN header, so the bytes copied from `in` further down have really
            // been received.
            if (got < 20 || in[0] != 0x00 || in[1] != 0x01) continue;  // binding requests only
            ++requests_;
            // libnice asks in the classic form (no magic cookie), answered with MAPPED-ADDRESS;
            // the current form gets XOR-MAPPED-ADDRESS and FINGERPRINT.
            const bool classic = !(in[4] == 0x21 && in[5] == 0x12 && in[6] == 0xA4 && in[7] == 0x42);
            const std::uint16_t port = ntohs(from.sin_port);
            // The length field leaves out the 20-byte header: 12 for the address attribute alone,
            // 20 when the 8-byte fingerprint follows. The remaining bytes start as zero.
            std::uint8_t out[40] = {0x01, 0x01, 0x00, static_cast<std::uint8_t>(classic ? 12 : 20)};
            // A client matches a reply to its request by these bytes, so they go back unchanged.
            // In the classic form all 16 are the transaction id.
            std::memcpy(out + 4, in + 4, 16);  // cookie and transaction id
            std::uint8_t mapped[12] = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, std::uint8_t(port >> 8), std::uint8_t(port),
                                       203, 0, 113, 5};
            if (!classic) {
                mapped[1] = 0x20;
                for (int i = 0; i < 6; ++i) mapped[6 + i] ^= in[4 + i];  // XOR with the cookie
            }
            std::memcpy(out + 20, mapped, sizeof mapped);
            std::size_t length = 32;
            if (!classic) {
                // The checksum covers the header and the address attribute, 20 + 12 bytes. The
                // length in the header already counts the fingerprint, as STUN requires, so it
                // must be in place before this runs.
                const std::uint32_t check = crc32(out, 32) ^ 0x5354554Eu;
                const std::uint8_t fingerprint[8] = {0x80, 0x28, 0x00, 0x04, std::uint8_t(check >> 24),
                                                     std::uint8_t(check >> 16), std::uint8_t(check >> 8), std::uint8_t(check)};
                std::memcpy(out + 32, fingerprint, sizeof fingerprint);
                length = 40;
            }
            ::sendto(fd_, out, length, 0, reinterpret_cast<sockaddr*>(&from), size);
        }
    }
    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic; requests_ goes the
    // other way, from that thread to the test.
    std::atomic<bool> done_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

TEST(PeerConnection, IceServersGiveServerReflexiveCandidates) {
    StunServer stun;
    rtc::Configuration config = loopback();
    config.iceServers.emplace_back("stun:localhost:" + std::to_string(stun.port()));
    rtc::PeerConnection pc(config);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<rtc::Candidate> candidates;
    pc.onLocalCandidate([&](rtc::Candidate c) {
        std::lock_guard hold(lock);
        candidates.push_back(c);
        changed.notify_all();
    });
    pc.setLocalDescription();
    std::unique_lock hold(lock);
    // On a timeout the message gives the number of requests seen: zero means the server was never
    // asked, more means that its replies led to no candidate.
    ASSERT_TRUE(changed.wait_for(hold, 30s, [&] {
        return std::any_of(candidates.begin(), candidates.end(),
                           [](const rtc::Candidate& c) { return c.type() == rtc::Candidate::Type::ServerReflexive; });
    })) << stun.requests() << " requests";
    for (const auto& c : candidates)
        if (c.type() == rtc::Candidate::Type::ServerReflexive) { EXPECT_EQ(c.address(), "203.0.113.5") << c.candidate(); }
    EXPECT_GT(stun.requests(), 0);
    // The candidate callback takes this lock. If close() waited for such a callback while the test
    // still held the lock, neither could go on.
    hold.unlock();
    pc.close();
}

TEST(PeerConnection, RemoteCandidatesAreLimitedAndFiltered) {
    rtc::PeerConnection offerer(loopback());
    std::promise<rtc::Description> made;
    // Set before setLocalDescription, so the description cannot be missed. A promise takes one
    // value only, so a second report would throw.
    offerer.onLocalDescription([&](rtc::Description d) { made.set_value(d); });
    offerer.setLocalDescription();
    auto offer = made.get_future();
    ASSERT_EQ(offer.wait_for(30s), std::future_status::ready);
    const rtc::Description description = offer.get();

    // Foundation, component, priority and type are the same for all, so the candidates differ only
    // in address, port and transport.
    auto candidate = [](const std::string& address, int port, const char* transport = "udp") {
        return rtc::Candidate("candidate:1 1 " + std::string(transport) + " 2122260223 " + address + " " +
                                  std::to_string(port) + " typ host",
                              "0");
    };
    // These all parse as candidates, so it is addRemoteCandidate that has to turn them away, and
    // it does so without throwing.
    const std::vector<rtc::Candidate> hostile = {
        candidate("127.0.0.1", 40000),       candidate("169.254.10.1", 40000), candidate("224.0.0.1", 40000),
        candidate("0.0.0.0", 40000),         candidate("fe80::1", 40000),      candidate("ff02::1", 40000),
        candidate("abcd-1234.local", 40000), candidate("127.0.0.1", 40000, "tcp"),
    };
    {
        // A listener that did not come from loopback: none of these is taken.
        rtc::Configuration config;
        config.bindAddress = "127.0.0.1";
        rtc::PeerConnection station(config);
        station.setRemoteDescription(description);
        for (const auto& c : hostile) station.addRemoteCandidate(c);
        station.close();
        // The list can still be read after close(). It being empty also shows that the description
        // brought no candidates of its own.
        EXPECT_TRUE(station.remoteCandidates().empty());
    }
    {
        // A loopback listener sends 40 usable candidates (ports nobody listens on): 32 taken.
        rtc::PeerConnection station(loopback());
        station.setRemoteDescription(description);
        for (int i = 0; i < 40; ++i) station.addRemoteCandidate(candidate("127.0.0.1", 40000 + i));
        for (const auto& c : hostile) station.addRemoteCandidate(c);
        station.close();
        const auto taken = station.remoteCandidates();
        ASSERT_EQ(taken.size(), 32u);
        // The first 32 are kept in order of arrival, ports 40000 to 40031; later ones do not push
        // out earlier ones.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(taken[i].port(), 40000 + i);
    }
    offerer.close();
}

TEST(PeerConnection, RefusesDescriptionsThatDoNotFit) {
    rtc::PeerConnection a(loopback());
    std::promise<rtc::Description> made;
    a.onLocalDescription([&](rtc::Description d) { made.set_value(d); });
    a.setLocalDescription();
    auto offer = made.get_future();
    ASSERT_EQ(offer.wait_for(30s), std::future_status::ready);
    const rtc::Description description = offer.get();

    rtc::PeerConnection b(loopback());
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> answers;
    b.onLocalDescription([&](rtc::Description d) {
        std::lock_guard hold(lock);
        answers.push_back(d);
        changed.notify_all();
    });
    // An offer says actpass, which an answer may not, so the text is refused while it is being
    // read. `b` has seen nothing of it and takes the real offer next.
    EXPECT_THROW(b.setRemoteDescription(rtc::Description(std::string(description), "answer")), std::exception);
    b.setRemoteDescription(description);
    b.setRemoteDescription(description);  // the same offer again gets the same answer again
    {
        std::unique_lock hold(lock);
        ASSERT_TRUE(changed.wait_for(hold, 30s, [&] { return answers.size() == 2; }));
        // Equal texts mean that the repeated offer did not start a new session with other ICE
        // credentials.
        EXPECT_EQ(answers[0], answers[1]);
        EXPECT_NE(answers[0].find("a=setup:active"), std::string::npos);
    }
    std::string restarted = description;
    // 12 is the length of "a=ice-ufrag:", so this overwrites the first character of the ufrag. '#'
    // is not allowed in an ICE ufrag, so the result differs from the original whatever that was.
    restarted.replace(restarted.find("a=ice-ufrag:") + 12, 1, "#");
    EXPECT_THROW(b.setRemoteDescription(rtc::Description(restarted, "offer")), std::logic_error);
    b.close();
    // The same description was accepted twice before, so only the closed state can be the reason
    // for this refusal.
    EXPECT_THROW(b.setRemoteDescription(description), std::logic_error);
    EXPECT_EQ(b.state(), State::Closed);
}

}  // namespace
