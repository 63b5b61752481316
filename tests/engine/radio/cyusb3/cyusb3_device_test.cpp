/*
 * Drives cyusb3::Device against the in-process driver and checks both ends of each request: the
 * bytes handed to the driver and the value or error text the caller gets back. A control transfer
 * is one buffer, a 38-byte record followed by the data, which also carries the reply; a stream
 * read sends the record alone and lands in the caller's buffer. Reads go through begin_read, then
 * finish_read until they are no longer pending, or cancel. An open device also holds a claim file,
 * which is why each fixture has a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fake_cyusb3.hpp"
#include "support/test_support.hpp"

using cyusb3::Device;
using cyusb3_test::FakeDriver;
using testing_support::TempDir;

namespace {

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more moved up by
// 24 bits does not fit a signed int. The caller must make sure that four bytes exist from the
// given offset.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Tests hold their devices in local variables, which are destroyed before the driver and the claim
// directory, both fixture members.
struct CyDeviceTest : ::testing::Test {
    TempDir claims;
    FakeDriver driver;
    std::unique_ptr<Device> open(const std::string& path = "\\\\?\\usb#vid_04b4&pid_00f1#1") {
        return std::make_unique<Device>(path, driver, claims.path());
    }
};

TEST_F(CyDeviceTest, AControlTransferCarriesTheRecordLayout) {
    auto device = open();
    driver.on_control = [](std::uint8_t* buffer, std::size_t) {
        const std::uint8_t reply[4] = {4, 2, 2, 0};
        std::memcpy(buffer + 38, reply, 4);
        // The count covers the whole buffer: 38 bytes of record plus 4 of reply, which control()
        // reports as 4.
        return 42u;
    };
    std::uint8_t data[4] = {};
    EXPECT_EQ(device->control(0xC0, 0xAC, 0x1234, 0x5678, data, 4, 1000), 4);
    EXPECT_EQ(data[0], 4);
    EXPECT_EQ(data[2], 2);
    auto calls = driver.calls_of(cyusb3::control_request);
    ASSERT_EQ(calls.size(), 1u);
    // This is the copy the fake took before the handler ran, so it shows the record as sent, with
    // the status fields still zero.
    const auto& in = calls[0].in;
    ASSERT_EQ(in.size(), 42u);
    EXPECT_EQ(calls[0].out_size, 42u);
    // The first eight bytes are the USB setup packet in little-endian order, so 0x1234 goes out as
    // 34 12. The time-out in seconds follows at offset 8, here 1 for 1000 ms.
    const std::vector<std::uint8_t> head = {0xC0, 0xAC, 0x34, 0x12, 0x78, 0x56, 0x04, 0x00, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(in.begin(), in.begin() + 14), head);
    EXPECT_EQ(le32(in, 14), 0u);
    EXPECT_EQ(le32(in, 18), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(in.begin() + 22, in.begin() + 30), std::vector<std::uint8_t>(8, 0));
    // Offsets 30 and 34 hold where the data starts in the buffer and how long it is: 38 and 4,
    // which add up to the 42 bytes sent.
    EXPECT_EQ(le32(in, 30), 38u);
    EXPECT_EQ(le32(in, 34), 4u);
}

// The driver is given whole seconds, rounded up and at least 1, while the wait on our side is one
// second longer. For 1001 ms that makes 2 seconds and a wait of 3000 ms, so the driver's own
// time-out falls due first.
TEST_F(CyDeviceTest, TimeOutsRoundUpToWholeSecondsWithOneSpare) {
    auto device = open();
    struct Case {
        int timeout_ms;
        std::uint32_t seconds;
        int wait_ms;
    } cases[] = {{0, 1, 2000}, {1, 1, 2000}, {1000, 1, 2000}, {1001, 2, 3000}, {3000, 3, 4000}};
    for (const auto& c : cases) {
        // Forgetting earlier calls makes at(0) the request of the current case.
        driver.calls.clear();
        device->control(0x40, 0xAA, 0, 0, nullptr, 0, c.timeout_ms);
        auto call = driver.calls_of(cyusb3::control_request).at(0);
        EXPECT_EQ(le32(call.in, 8), c.seconds) << c.timeout_ms;
        EXPECT_EQ(call.state->last_wait, c.wait_ms) << c.timeout_ms;
    }
}

TEST_F(CyDeviceTest, BytesMovedFollowTheReply) {
    auto device = open();
    std::uint8_t out[3] = {7, 8, 9};
    // For outgoing data a reply of just the record still counts as all 3 bytes sent. For incoming
    // data the count is what lies beyond the record, and a reply shorter than the record, such as
    // 20 bytes, gives 0 rather than a negative number.
    driver.on_control = [](std::uint8_t*, std::size_t) { return 38u; };
    EXPECT_EQ(device->control(0x40, 0xB0, 0, 0, out, 3, 1000), 3);  // only the record came back
    EXPECT_EQ(driver.calls_of(cyusb3::control_request).back().in[38], 7);
    driver.on_control = [](std::uint8_t*, std::size_t) { return 20u; };
    std::uint8_t in[8] = {};
    EXPECT_EQ(device->control(0xC0, 0xB1, 0, 0, in, 8, 1000), 0);
    // Both status fields are set although 46 bytes, a full record and 8 of data, came back: a
    // status in the record outweighs the byte count.
    driver.on_control = [](std::uint8_t* b, std::size_t) {
        std::uint32_t driver_status = 1, usb_status = 0xC0000004;
        std::memcpy(b + 14, &driver_status, 4);
        std::memcpy(b + 18, &usb_status, 4);
        return 46u;
    };
    EXPECT_EQ(device->control(0xC0, 0xB1, 0, 0, in, 8, 1000), -1);
    EXPECT_EQ(device->error(), "driver status 0x00000001, USB status 0xc0000004");
    // A 1 ms time-out is rounded up to one second plus the spare one, so this step takes about two
    // seconds. The abandoned request must then be cancelled, as it still points at the caller's
    // buffer.
    driver.control_hangs = true;
    EXPECT_EQ(device->control(0xC0, 0xB1, 0, 0, in, 8, 1), -1);
    EXPECT_EQ(device->error(), "timed out");
    EXPECT_TRUE(driver.calls_of(cyusb3::control_request).back().state->cancelled);
}

TEST_F(CyDeviceTest, StringDescriptorsAreReadAsEnglishText) {
    auto device = open();
    std::vector<std::uint8_t> reply;
    // The reply is captured by reference, so each assignment below changes what the next transfer
    // returns.
    driver.on_control = [&](std::uint8_t* b, std::size_t) {
        std::memcpy(b + 38, reply.data(), reply.size());
        return static_cast<std::uint32_t>(38 + reply.size());
    };
    // A string descriptor starts with its length and the type 3, followed by UTF-16 units, low
    // byte first. The last unit is 0x263A, which is not ASCII and becomes a question mark.
    reply = {8, 3, 'A', 0, 'B', 0, 0x3A, 0x26};
    EXPECT_EQ(device->string_descriptor(3, 1000), "AB?");
    auto call = driver.calls_of(cyusb3::control_request).back();
    EXPECT_EQ(call.in[0], 0x80);
    EXPECT_EQ(call.in[1], 6);
    // The value holds the descriptor type in the high byte and the string index in the low one, so
    // string 3 is 0x0303. The index field 0x0409 asks for US English.
    EXPECT_EQ(call.in[2] | call.in[3] << 8, 0x0303);
    EXPECT_EQ(call.in[4] | call.in[5] << 8, 0x0409);
    EXPECT_EQ(call.in[6] | call.in[7] << 8, 255);
    reply = {7, 3, 'A', 0, 'B', 0, 'C'};  // odd length: the last whole unit ends it
    EXPECT_EQ(device->string_descriptor(3, 1000), "AB");
    reply = {6, 3, 'A', 0, 0, 0};  // a zero unit is kept
    EXPECT_EQ(device->string_descriptor(3, 1000), std::string("A\0", 2));
    reply = {3, 3, 'A'};
    EXPECT_EQ(device->string_descriptor(3, 1000), "");
    // Type 2 is not a string descriptor, so the text is refused although the rest is well formed.
    reply = {6, 2, 'A', 0, 'B', 0};
    EXPECT_EQ(device->string_descriptor(3, 1000), "");
    // In USB descriptors index 0 means that there is no string, so the answer is empty and no
    // request goes out.
    const auto before = driver.calls.size();
    EXPECT_EQ(device->string_descriptor(0, 1000), "");
    EXPECT_EQ(driver.calls.size(), before);
}

TEST_F(CyDeviceTest, SmallRequestsSendTheirBlocks) {
    auto device = open();
    driver.speed_code = 2;
    EXPECT_EQ(device->speed(), 2u);
    EXPECT_EQ(driver.calls_of(cyusb3::speed_request).at(0).in, std::vector<std::uint8_t>(4, 0));
    EXPECT_TRUE(device->set_transfer_size(0x81, 262144));
    // One byte of endpoint address, then the size as 32 bits, low byte first: 262144 is
    // 0x00040000, hence 0, 0, 4, 0.
    EXPECT_EQ(driver.calls_of(cyusb3::transfer_size_request).at(0).in, (std::vector<std::uint8_t>{0x81, 0, 0, 4, 0}));
    EXPECT_TRUE(device->abort_pipe(0x81));
    EXPECT_TRUE(device->reset_pipe(0x81));
    EXPECT_EQ(driver.calls_of(cyusb3::abort_request).at(0).in, std::vector<std::uint8_t>{0x81});
    EXPECT_EQ(driver.calls_of(cyusb3::reset_request).at(0).out_size, 0u);
}

// finish_read returns 0 for a completed read, 1 while it is still queued and 2 for a failure,
// which includes asking about a read that was never begun.
TEST_F(CyDeviceTest, ReadsStayQueuedUntilCollected) {
    auto device = open();
    Device::Read read;
    std::vector<std::uint8_t> buffer(262144);
    std::uint32_t bytes = 99;
    EXPECT_EQ(device->finish_read(read, 0, bytes), 2);
    EXPECT_EQ(device->error(), "no read queued");
    ASSERT_TRUE(device->begin_read(read, 0x81, buffer.data(), 262144));
    auto call = driver.calls_of(cyusb3::data_request).at(0);
    std::vector<std::uint8_t> record(38, 0);
    // Apart from the endpoint address at offset 13 the record is all zeros, and unlike a control
    // transfer it has no data behind it.
    record[13] = 0x81;
    EXPECT_EQ(call.in, record);
    EXPECT_EQ(call.out_size, 262144u);
    EXPECT_EQ(device->finish_read(read, 0, bytes), 1);
    EXPECT_TRUE(read.is_pending());
    ASSERT_TRUE(driver.complete_read(0x5A, 262144));
    EXPECT_EQ(device->finish_read(read, 0, bytes), 0);
    EXPECT_EQ(bytes, 262144u);
    EXPECT_EQ(buffer[1000], 0x5A);
    EXPECT_FALSE(read.is_pending());

    ASSERT_TRUE(device->begin_read(read, 0x81, buffer.data(), 262144));
    // The request itself succeeds with 100 bytes, but the status left in the record turns it into
    // a failure. The same Read can be begun again afterwards.
    ASSERT_TRUE(driver.complete_read(0, 100, 0xC0000011));
    EXPECT_EQ(device->finish_read(read, 1000, bytes), 2);
    EXPECT_EQ(device->error(), "driver status 0xc0000011, USB status 0x00000000");

    ASSERT_TRUE(device->begin_read(read, 0x81, buffer.data(), 262144));
    // Cancelling has to finish the request as well as forget it, because the buffer must not be
    // written to once the caller reuses it.
    device->cancel(read);
    EXPECT_FALSE(read.is_pending());
    EXPECT_EQ(driver.reads_in_flight(), 0u);
}

TEST_F(CyDeviceTest, TheClaimTellsInUseFromOtherFailures) {
    const std::string path = "\\\\?\\usb#vid_04b4&pid_00f1#5&2a3b";
    auto first = open(path);
    EXPECT_EQ(testing_support::error_of([&] { open(path); }), "in use by another program (Morlith has it open)");
    EXPECT_TRUE(std::filesystem::exists(claims / "morlith.cyusb3.____usb_vid_04b4_pid_00f1_5_2a3b.lock"));
    // Destroying the device gives up the claim; without this the next open would be refused as in
    // use.
    first.reset();
    EXPECT_NO_THROW(open(path));
    driver.open_errors["busy"] = EBUSY;
    driver.open_errors["denied"] = EACCES;
    driver.open_errors["gone"] = ENOENT;
    // Searching backwards from position 0 tests for a prefix, which leaves out the system's own
    // error text in the parentheses.
    EXPECT_EQ(testing_support::error_of([&] { open("busy"); }).rfind("in use by another program (", 0), 0u);
    EXPECT_EQ(testing_support::error_of([&] { open("denied"); }).rfind("access denied (", 0), 0u);
    EXPECT_EQ(testing_support::error_of([&] { open("gone"); }).rfind("could not be opened (", 0), 0u);
}

// Matching ignores case and wants the USB prefix and four hex digits for each number. PID_00F is
// one digit short, so the vendor is reported as 0 too rather than half an answer.
TEST(CyUsb3Listing, IdsComeFromTheInstanceId) {
    struct Case {
        const char* id;
        std::uint16_t vid, pid;
    } cases[] = {{"USB\\VID_04B4&PID_00F3\\5&2A3B&0&4", 0x04B4, 0x00F3},
                 {"usb\\vid_04b4&pid_00f1\\1", 0x04B4, 0x00F1},
                 {"USB\\VID_04B4&PID_00F", 0, 0},
                 {"USB\\VID_04B4&PID_00F1", 0x04B4, 0x00F1},
                 {"HID\\VID_04B4&PID_00F1\\1", 0, 0},
                 {"", 0, 0}};
    for (const auto& c : cases) {
        auto f = cyusb3::found_of({"p", c.id});
        EXPECT_EQ(f.vid, c.vid) << c.id;
        EXPECT_EQ(f.pid, c.pid) << c.id;
    }
    EXPECT_TRUE(cyusb3::list().empty());  // no Cypress driver on this system
}

}  // namespace
