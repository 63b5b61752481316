// The port mapper against a real router: Debian's miniupnpd (nftables) in a network
// namespace, with the mapper in a LAN namespace behind it and an "ISP" one outside.
#include <gtest/gtest.h>

#include "support/router_namespaces.hpp"
#include "vellix/portmap/portmap.hpp"

using namespace vellix::portmap;

using namespace testing_support;

TEST(PortmapRouter, MiniupnpdForwardsThePortByUpnpAndTakesItBack) {
    std::string why;
    // The test needs a host where the namespaces and the daemon can be used; elsewhere it is
    // skipped with the reason in `why`.
    if (!router_usable(why)) GTEST_SKIP() << why;
    RouterNamespaces ns;
    ASSERT_TRUE(ns.ready);
    ASSERT_TRUE(ns.start_daemon(true));
    ASSERT_TRUE(ns.in_lan([&] {
        // The standard SSDP group and the router's LAN address, so the search runs over real
        // multicast.
        Mapper mapper({"239.255.255.250:1900", "192.168.77.1", 5351, 2.5});
        // Read once and reused, so the second ensure is exactly ten seconds later on the mapper's
        // clock.
        double now = steady_seconds();
        State st = mapper.ensure(8074, now);
        EXPECT_EQ(st.state, "mapped") << st.error;
        EXPECT_EQ(st.method, "UPnP IGD v2");
        // The outside address has to be a public one, or the mapper would report "cgnat" and not
        // "mapped".
        EXPECT_EQ(st.external_ip, "80.81.82.1");
        EXPECT_EQ(st.external_port, 8074);
        EXPECT_EQ(st.local_ip, "192.168.77.20");
        // The router's own list and the NAT rules are asked as well, so the test does not rest on
        // the mapper's word.
        std::string listed = ns.upnpc_list();
        EXPECT_NE(listed.find("Vellix"), std::string::npos) << listed;
        EXPECT_NE(listed.find("8074->192.168.77.20:8074"), std::string::npos) << listed;
        EXPECT_NE(ns.nat_rules().find("8074"), std::string::npos);
        // A second ensure is answered from the cache: the router's log does not grow.
        auto log_size = output("wc -c < " + ns.dir + "/miniupnpd.log");
        EXPECT_EQ(mapper.ensure(8074, now + 10).state, "mapped");
        EXPECT_EQ(output("wc -c < " + ns.dir + "/miniupnpd.log"), log_size);
        mapper.stop();
        EXPECT_EQ(mapper.state().state, "off");
        EXPECT_EQ(ns.upnpc_list().find("Vellix"), std::string::npos);
        // An entry could leave the list while its rule stays, so both are checked.
        EXPECT_EQ(ns.nat_rules().find("8074"), std::string::npos);
    }));
}

TEST(PortmapRouter, WithoutUpnpTheSameRouterMapsByPcp) {
    std::string why;
    if (!router_usable(why)) GTEST_SKIP() << why;
    RouterNamespaces ns;
    ASSERT_TRUE(ns.ready);
    ASSERT_TRUE(ns.start_daemon(false));
    ASSERT_TRUE(ns.in_lan([&] {
        // The same search address is given, but with UPnP off the mapper has to go on to PCP at
        // the router's address.
        Mapper mapper({"239.255.255.250:1900", "192.168.77.1", 5351, 1.0});
        State st = mapper.ensure(8074, steady_seconds());
        EXPECT_EQ(st.state, "mapped") << st.error;
        EXPECT_EQ(st.method, "PCP");
        EXPECT_EQ(st.external_ip, "80.81.82.1");
        // The NAT rules show that the mapping really took effect.
        EXPECT_NE(ns.nat_rules().find("8074"), std::string::npos);
        mapper.stop();
        EXPECT_EQ(ns.nat_rules().find("8074"), std::string::npos);
    }));
}
