// The relay tunnel's send queue against a stand-in relay (wss) that stops reading: whatever
// waits is bounded, and a write that cannot finish ends the tunnel.
#include <gtest/gtest.h>

#include <thread>

#include "tests/vellix/service/fresh_settings.hpp"
#include "directory_fixture.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/relay.hpp"

namespace {

struct StalledRelay {
    vellix_test::Directory directory;
    pid_t pid = -1;
    int port = 0;
    StalledRelay() {
        std::string d = directory.dir.path().string();
        testing_support::write_file(d + "/relay.json", R"({"mode":"stall"})");
        pid = ::fork();
        if (pid == 0) {
            std::string program = std::string(MORLITH_SOURCE_DIR) + "/tests/vellix/service/fake_relay.py";
            ::execl("/usr/bin/python3", "python3", program.c_str(), (d + "/dir.pem").c_str(), (d + "/dir.key").c_str(),
                    (d + "/relay.json").c_str(), (d + "/relay.log").c_str(), (d + "/relay_port").c_str(), nullptr);
            ::_exit(127);
        }
        testing_support::eventually([&] { return std::filesystem::exists(d + "/relay_port"); });
        port = std::stoi(testing_support::read_file(d + "/relay_port"));
        vellix_test::service().extra_trust = directory.ca;
        vellix_test::service().relay_record.set({{"state", "off"}});
    }
    ~StalledRelay() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // A welcomed tunnel running on its own thread.
    std::shared_ptr<vellix::Tunnel> tunnel(std::thread& loop) {
        auto t = std::make_shared<vellix::Tunnel>(vellix_test::service(), "SECRET", "KEY", "st-9", "127.0.0.1", std::to_string(port), "/station");
        t->run();
        loop = std::thread([t] { t->io.run(); });
        bool welcomed = testing_support::eventually([] {
            return vellix_test::service().relay_record.get().at("state") == "connected";
        });
        EXPECT_TRUE(welcomed);
        return t;
    }
};

}  // namespace

TEST(RelayTunnel, TextThatCannotBeSentIsBoundedToo) {
    StalledRelay relay;
    std::thread loop;
    auto t = relay.tunnel(loop);
    // Listener text is never shed; 50 MiB of it for a relay that reads nothing ends the tunnel
    // (well over the bound plus the ~10 MiB loopback socket buffers can take).
    for (int i = 0; i < 800; ++i) t->frame(1, 0, std::string(65536, 'x'), false);
    loop.join();
    EXPECT_EQ(t->reason, "the relay connection failed: more than 16 MiB waited to be sent");
    EXPECT_TRUE(t->welcomed);
}

TEST(RelayTunnel, AWriteThatDoesNotFinishEndsTheTunnel) {
    StalledRelay relay;
    std::thread loop;
    auto t = relay.tunnel(loop);
    // Below the bound, but more than the connection's buffers hold: the write hangs.
    for (int i = 0; i < 180; ++i) t->frame(1, 0, std::string(65536, 'x'), false);
    loop.join();
    EXPECT_EQ(t->reason, "the relay connection failed: nothing could be sent for 30 seconds");
}
