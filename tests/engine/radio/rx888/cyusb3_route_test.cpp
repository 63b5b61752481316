// The RX-888's CyUSB3 route: the listing of the driver's units (through the in-process
// stand-in driver) and the forced route on a system without the driver.
#include <gtest/gtest.h>

#include <cstring>

#include "../cyusb3/fake_cyusb3.hpp"
#include "engine/radio/rx888/cyusb3_route.hpp"
#include "engine/radio/rx888/rx888_radio.hpp"
#include "rx888_fixture.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

// Plays a unit that answers its control requests. The buffer starts with 38 bytes of header, with
// the request code at offset 1 and its value at 2 and 3, low byte first; data goes in from offset
// 38. The return value counts header and data, so 38 means an answer without data, 42 four bytes
// and 56 a whole device descriptor.
std::uint32_t answering(std::uint8_t* b, std::size_t) {
    const std::uint16_t value = static_cast<std::uint16_t>(b[2] | b[3] << 8);
    if (b[1] == 0xAC) {
        const std::uint8_t identity[4] = {4, 2, 2, 0};
        std::memcpy(b + 38, identity, 4);
        return 42;
    }
    if (b[1] == 6 && value == 0x0100) {
        std::uint8_t descriptor[18] = {18, 1};
        descriptor[16] = 0;  // no serial string
        std::memcpy(b + 38, descriptor, 18);
        return 56;
    }
    return 38;
}

TEST(Cyusb3Route, TheDriversUnitsAreListed) {
    TempDir claims;
    cyusb3_test::FakeDriver driver;
    // The first two units are of the kind looked for; the third has another vendor and must not
    // even count as seen.
    driver.units = {{"a", "USB\\VID_04B4&PID_00F3\\5&1"},
                    {"b", "USB\\VID_04B4&PID_00F1\\5&2A3B&0&4"},
                    {"c", "USB\\VID_1234&PID_00F1\\1"}};
    driver.on_control = answering;
    driver.speed_code = 3;
    // Numbering starts at the 2 passed in, so the lines read 2 and 3.
    auto listing = discover_cyusb3(2, Deadline::none(), driver, claims.path());
    EXPECT_EQ(listing.lines,
              "2: RX-888 MKII (needs firmware) serial=cyusb3-5-1 available=0 backend=rx888\n"
              "3: RX-888 MKII serial=cyusb3-5-2A3B-0-4 available=1 backend=rx888\n");
    EXPECT_EQ(listing.listed, 2);
    EXPECT_EQ(listing.usable, 1);
    EXPECT_EQ(listing.seen, 2u);
    ASSERT_EQ(listing.notes.size(), 1u);
    EXPECT_EQ(listing.notes[0].first, "usb2");
    // Header-only answers carry no identity, which turns the second unit into one that is not
    // responding.
    driver.on_control = [](std::uint8_t*, std::size_t) { return 38u; };
    listing = discover_cyusb3(0, Deadline::none(), driver, claims.path());
    // Skips the first line, the unit that needs firmware, to compare the second alone.
    EXPECT_EQ(listing.lines.substr(listing.lines.find('\n') + 1),
              "1: RX-888 MKII (not responding) serial=cyusb3-5-2A3B-0-4 available=0 backend=rx888\n");
    EXPECT_EQ(listing.first_kind, "not-responding");
    EXPECT_EQ(discover_cyusb3(0, Deadline::none()).listed, 0);
}

TEST(Cyusb3Route, TheForcedRouteSaysTheUnitIsNotListed) {
    rx888_test::Stand stand("device serial=A1 port=2-1");
    // Must come after the Stand, whose constructor sets the same variable to no value.
    ScopedEnv backend("MORLITH_USB_BACKEND", "CyUSB3");
    try {
        Rx888Radio radio(stand.options());
        FAIL() << "opened";
    } catch (const Rx888Problem& p) {
        EXPECT_STREQ(p.what(), "The RX-888 is not listed by its Cypress USB driver.");
        EXPECT_EQ(p.kind, "gone");
    }
}

}  // namespace
