// The PSK Reporter UDP link: the collector address and its override, a slow or failing
// name lookup, and a fresh socket after a send error.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "engine/report/reporter_udp.hpp"
#include "support/loopback.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PskUdpLink, CollectorAddressAndItsOverride) {
    {
        testing_support::ScopedEnv unset("MORLITH_PSKREPORTER_COLLECTOR", std::nullopt);
        CollectorAddress a = psk_collector();
        EXPECT_EQ(a.host, "report.pskreporter.info");
        EXPECT_EQ(a.service, "4739");
    }
    {
        testing_support::ScopedEnv set("MORLITH_PSKREPORTER_COLLECTOR", "127.0.0.1:14739");
        CollectorAddress a = psk_collector();
        EXPECT_EQ(a.host, "127.0.0.1");
        EXPECT_EQ(a.service, "14739");
    }
    {
        testing_support::ScopedEnv set("MORLITH_PSKREPORTER_COLLECTOR", "[::1]:4739");
        EXPECT_EQ(psk_collector().host, "::1");
    }
    // An override that is not host:port names no collector at all.
    for (const char* bad : {"host:0", "host:65536", "host:", ":4739", "host:47x9", "ho st:4739", "-x:4739x"}) {
        testing_support::ScopedEnv set("MORLITH_PSKREPORTER_COLLECTOR", bad);
        EXPECT_EQ(psk_collector().host, "") << bad;
    }
}

// A resolver that answers only when let go, counting how often it was asked.
struct SlowResolver {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    std::atomic<int> calls{0};

    PskUdpLink::Resolver resolver() {
        return [this](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
            ++calls;
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return go; });
            return ::getaddrinfo(host, service, hints, result);
        };
    }
    void release() {
        std::lock_guard lock(mutex);
        go = true;
        released.notify_all();
    }
};

std::string failure(PskUdpLink& link, const std::atomic<bool>& stop) {
    try {
        link.udp_socket(stop);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(PskUdpLink, AHangingLookupTimesOutAndIsNotStartedAgain) {
    loopback::UdpListener collector;
    testing_support::ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    auto slow = std::make_shared<SlowResolver>();
    {
        PskUdpLink link([slow](const char* h, const char* s, const addrinfo* hints, addrinfo** r) {
            return slow->resolver()(h, s, hints, r);
        });
        std::atomic<bool> stop{false};
        auto began = Clock::now();
        EXPECT_EQ(failure(link, stop), "PSK Reporter DNS lookup timed out or shutdown was requested");
        EXPECT_GE(Clock::now() - began, 1900ms);
        EXPECT_LT(Clock::now() - began, 4s);

        // The next batch waits on the same lookup instead of starting another thread;
        // a stop request ends that wait at once.
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop = true;
        });
        began = Clock::now();
        EXPECT_EQ(failure(link, stop), "PSK Reporter DNS lookup timed out or shutdown was requested");
        stopper.join();
        EXPECT_LT(Clock::now() - began, 1s);
        EXPECT_EQ(slow->calls.load(), 1);

        // Once it answers, its result opens the socket; later lookups start afresh.
        slow->release();
        stop = false;
        int fd = link.udp_socket(stop);
        EXPECT_GE(fd, 0);
        ::close(fd);
        EXPECT_EQ(slow->calls.load(), 1);
        fd = link.udp_socket(stop);
        ::close(fd);
        EXPECT_EQ(slow->calls.load(), 2);
    }
}

TEST(PskUdpLink, ResolverErrorsAndAStopSetBeforeTheFinalFlush) {
    PskUdpLink unknown([](const char*, const char*, const addrinfo*, addrinfo**) { return EAI_NONAME; });
    std::atomic<bool> stop{false};
    EXPECT_EQ(failure(unknown, stop), std::string("PSK Reporter DNS: ") + ::gai_strerror(EAI_NONAME));

    // With stop already set (the final flush) only the 2 s limit ends the wait: a lookup
    // that answers in 300 ms still gets through.
    loopback::UdpListener collector;
    testing_support::ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", collector.address());
    PskUdpLink late([](const char* h, const char* s, const addrinfo* hints, addrinfo** r) {
        std::this_thread::sleep_for(300ms);
        return ::getaddrinfo(h, s, hints, r);
    });
    std::atomic<bool> stopping{true};
    late.send({1, 2, 3}, stopping);
    auto got = collector.receive(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(PskUdpLink, ASendErrorClosesTheSocketAndTheNextSendOpensAnother) {
    std::uint16_t port;
    {
        loopback::UdpListener probe;
        port = probe.port();
    }
    testing_support::ScopedEnv at("MORLITH_PSKREPORTER_COLLECTOR", "127.0.0.1:" + std::to_string(port));
    PskUdpLink link;
    std::atomic<bool> stop{false};
    // Nobody listens: the port-unreachable answer fails a later send on the connected socket.
    std::string error;
    for (int i = 0; i < 20 && error.empty(); ++i) {
        try {
            link.send({1}, stop);
            std::this_thread::sleep_for(10ms);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    }
    EXPECT_EQ(error, "PSK Reporter UDP: Connection refused");
    EXPECT_EQ(link.socket(), -1);

    loopback::UdpListener collector(port);
    link.send({7, 7}, stop);
    EXPECT_GE(link.socket(), 0);
    auto got = collector.receive(2s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (std::vector<std::uint8_t>{7, 7}));
}

}  // namespace
