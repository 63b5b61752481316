/*
 * Checks open_unit, which goes from the driver's list of units to an opened device with its
 * serial, and the kind of Problem thrown when that fails. The fake lists units by instance ID, and
 * a handler plays the radio's side of the control transfers that open_unit makes along the way.
 * Device claims last as long as the returned device, so the tests must release one before opening
 * the same unit again.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine/radio/cyusb3/cyusb3_open.hpp"
#include "fake_cyusb3.hpp"
#include "support/test_support.hpp"

using cyusb3_test::FakeDriver;
using testing_support::TempDir;

namespace {

// Answers the identity (model 4, firmware 2.2), the device descriptor (serial at
// string 3) and the serial string.
std::uint32_t rx888_answers(std::uint8_t* b, std::size_t) {
    const std::uint8_t request = b[1];
    // The value is in bytes 2 and 3 of the setup packet, low byte first. For descriptor requests
    // it is the type and the index: 0x0100 is the device descriptor, 0x0303 string 3.
    const std::uint16_t value = static_cast<std::uint16_t>(b[2] | b[3] << 8);
    if (request == 0xAC) {
        const std::uint8_t identity[4] = {4, 2, 2, 0};
        std::memcpy(b + 38, identity, 4);
        // Each return value is the 38-byte record plus the data: 4 make 42 here, 18 make 56 and 8
        // make 46 below.
        return 42;
    }
    if (request == 6 && value == 0x0100) {
        std::uint8_t descriptor[18] = {18, 1};
        // Byte 16 of a device descriptor is the index of the serial string, which leads the caller
        // to the 0x0303 request.
        descriptor[16] = 3;
        std::memcpy(b + 38, descriptor, 18);
        return 56;
    }
    if (request == 6 && value == 0x0303) {
        const std::uint8_t text[8] = {8, 3, 'S', 0, 'N', 0, '1', 0};
        std::memcpy(b + 38, text, 8);
        return 46;
    }
    // Just the record and no data: the answer to any other request.
    return 38;
}

struct CyOpenTest : ::testing::Test {
    TempDir claims;
    FakeDriver driver;
    void SetUp() override {
        // The bootloader comes first in the list and must not count as a candidate, or opening
        // without a serial would find two units to choose from.
        driver.units = {{"bootloader", "USB\\VID_04B4&PID_00F3\\9"}, {"unit", "USB\\VID_04B4&PID_00F1\\5&2A3B&0&4"}};
        driver.on_control = rx888_answers;
    }
};

TEST(CyUsb3Open, WithoutTheDriverNothingIsListed) {
    try {
        cyusb3::open_unit("");
        FAIL() << "opened";
    } catch (const cyusb3::Problem& p) {
        EXPECT_STREQ(p.what(), "The RX-888 is not listed by its Cypress USB driver.");
        EXPECT_EQ(p.kind(), "gone");
    }
}

TEST(CyUsb3Open, FallbackIdsAndAdvice) {
    // The fallback ID is the part after the last backslash with each & turned into a hyphen; an ID
    // without a backslash is used whole.
    EXPECT_EQ(cyusb3::fallback_id("USB\\VID_04B4&PID_00F1\\5&2A3B&0&4"), "cyusb3-5-2A3B-0-4");
    EXPECT_EQ(cyusb3::fallback_id("plain"), "cyusb3-plain");
    // The kind is derived from the text of the failure, so the wording produced when a device is
    // opened has to stay in step with it.
    EXPECT_EQ(cyusb3::open_problem("in use by another program (Morlith has it open)").kind(), "busy");
    auto failed = cyusb3::open_problem("access denied (Permission denied (13))");
    EXPECT_EQ(failed.kind(), "open-failed");
    EXPECT_STREQ(failed.what(), "Morlith could not open the RX-888 through its Cypress USB driver (cyusb3): access denied "
                                "(Permission denied (13)). Press Send diagnostics on the Logs tab.");
}

TEST_F(CyOpenTest, TheUnitRunningItsFirmwareIsOpenedBySerialOrFallback) {
    auto opened = cyusb3::open_unit("", driver, claims.path());
    ASSERT_TRUE(opened.device);
    EXPECT_EQ(opened.serial, "SN1");
    EXPECT_EQ(driver.calls_of(cyusb3::transfer_size_request).size(), 1u);
    // Frees the claim on the unit, which the next open needs. That one finds it by fallback ID
    // even though it reports a serial.
    opened.device.reset();
    EXPECT_TRUE(cyusb3::open_unit("cyusb3-5-2A3B-0-4", driver, claims.path()).device);
    EXPECT_EQ(testing_support::error_of([&] { cyusb3::open_unit("OTHER", driver, claims.path()); }),
              "The RX-888 is not listed by its Cypress USB driver.");
}

TEST_F(CyOpenTest, UnitsThatCannotServeAreRefused) {
    auto second = cyusb3::open_unit("", driver, claims.path());
    try {
        cyusb3::open_unit("", driver, claims.path());
        FAIL() << "opened twice";
    } catch (const cyusb3::Problem& p) {
        EXPECT_EQ(p.kind(), "busy");
    }
    // The first device goes before the speed changes, so that the next refusal comes from the
    // speed and not from the claim.
    second.device.reset();
    driver.speed_code = 2;
    try {
        cyusb3::open_unit("", driver, claims.path());
        FAIL() << "opened at USB 2 speed";
    } catch (const cyusb3::Problem& p) {
        EXPECT_EQ(p.kind(), "usb2");
    }
    // With the speed restored, the second unit with the same USB ID is the only obstacle left.
    driver.speed_code = 4;
    driver.units.push_back({"unit2", "USB\\VID_04B4&PID_00F1\\6"});
    EXPECT_EQ(testing_support::error_of([&] { cyusb3::open_unit("", driver, claims.path()); }),
              "Multiple RX-888 candidates; select --serial SERIAL_OR_USB_PORT");
    // Both units are still listed, but neither returns an identity any more, so the refusal is
    // about the silence and no longer about the choice between them.
    driver.on_control = [](std::uint8_t*, std::size_t) { return 38u; };
    try {
        cyusb3::open_unit("", driver, claims.path());
        FAIL() << "opened a silent unit";
    } catch (const cyusb3::Problem& p) {
        EXPECT_EQ(p.kind(), "not-responding");
    }
}

}  // namespace
