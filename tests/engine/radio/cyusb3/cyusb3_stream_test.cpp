/*
 * Runs cyusb3::Stream against the fake driver, with the test completing reads while the stream
 * collects them, hands over their data and queues them again. Reads are queued before the stream
 * starts. A fault goes to the second callback, which may cancel, reset and queue afresh and return
 * true; if it returns false, the third callback gets the reason and the stream ends. The vectors
 * filled by the callbacks are shared with the test and guarded by the fixture's mutex.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "engine/radio/cyusb3/cyusb3_stream.hpp"
#include "fake_cyusb3.hpp"
#include "support/capture.hpp"
#include "support/test_support.hpp"

using cyusb3_test::FakeDriver;
using testing_support::eventually;
using testing_support::TempDir;

namespace {

// The order of the members matters: the stream is declared last and so destroyed first, while the
// device, the driver and the vectors its callbacks use still exist.
struct CyStreamTest : ::testing::Test {
    TempDir claims;
    FakeDriver driver;
    cyusb3::Device device{"unit", driver, claims.path()};
    std::mutex lock;
    std::vector<std::uint8_t> delivered;
    std::vector<std::string> reasons;
    std::vector<std::string> failures;
    bool resumes = true;
    cyusb3::Stream stream{[this] { return &device; },
                          {[this](const std::uint8_t* data, std::uint32_t) {
                               std::lock_guard<std::mutex> g(lock);
                               // The fake fills a whole buffer with one value, so the first byte
                               // is enough to tell which transfer arrived.
                               delivered.push_back(data[0]);
                           },
                           [this](const std::string& reason) {
                               {
                                   // The lock ends with this block, before the resume below, so
                                   // the test can look at the vectors while reads are cancelled
                                   // and queued again.
                                   std::lock_guard<std::mutex> g(lock);
                                   reasons.push_back(reason);
                               }
                               if (!resumes) return false;
                               // The old reads have to be gone before the pipe is reset and the
                               // slots are filled again; otherwise stale reads would still be
                               // queued next to the new ones.
                               stream.cancel_all();
                               device.reset_pipe(cyusb3::stream_endpoint);
                               stream.queue_all();
                               return true;
                           },
                           [this](const std::string& text) {
                               std::lock_guard<std::mutex> g(lock);
                               failures.push_back(text);
                           }}};
    std::size_t count_delivered() {
        std::lock_guard<std::mutex> g(lock);
        return delivered.size();
    }
    std::size_t count_reasons() {
        std::lock_guard<std::mutex> g(lock);
        return reasons.size();
    }
};

TEST_F(CyStreamTest, SixteenReadsStayInFlightAndFaultsResume) {
    testing_support::StderrCapture err;
    stream.queue_all();
    EXPECT_EQ(driver.reads_in_flight(), 16u);
    stream.start();
    // Twenty completions are more than the sixteen reads first queued, so the last four succeed
    // only if the stream puts collected reads back. The fake waits up to a second for each to
    // appear.
    for (int i = 1; i <= 20; ++i) ASSERT_TRUE(driver.complete_read(static_cast<std::uint8_t>(i), 262144));
    ASSERT_TRUE(eventually([&] { return count_delivered() == 20; }));
    EXPECT_TRUE(eventually([&] { return driver.reads_in_flight() == 16; }));
    {
        std::lock_guard<std::mutex> g(lock);
        // The values 1 to 20 must arrive in the order in which the reads were queued, including
        // where the slots wrap round after 16.
        for (int i = 0; i < 20; ++i) EXPECT_EQ(delivered[i], i + 1);
    }

    // Nothing for a second: a time-out, the stream resumes from the first slot.
    ASSERT_TRUE(eventually([&] { return count_reasons() == 1; }, std::chrono::seconds(5)));
    EXPECT_EQ(reasons[0], "RX-888 stopped sending samples (USB transfer timed out); loss length unknown");
    EXPECT_TRUE(eventually([&] { return driver.reads_in_flight() == 16; }));
    // One fault so far, so one reset: the resume callback ran once.
    EXPECT_EQ(driver.calls_of(cyusb3::reset_request).size(), 1u);
    ASSERT_TRUE(driver.complete_read(21, 262144));
    ASSERT_TRUE(eventually([&] { return count_delivered() == 21; }));

    // 1000 of 262144 bytes: the request succeeds, yet a gap in the samples cannot be ruled out, so
    // it is handled as a fault.
    ASSERT_TRUE(driver.complete_read(22, 1000));  // short
    ASSERT_TRUE(eventually([&] { return count_reasons() == 2; }));
    EXPECT_EQ(reasons[1], "RX-888 short USB transfer; sample continuity unknown");
    EXPECT_TRUE(eventually([&] { return driver.reads_in_flight() == 16; }));
    ASSERT_TRUE(driver.complete_read(23, 262144, 0xC0000011));  // the driver reports a failure
    ASSERT_TRUE(eventually([&] { return count_reasons() == 3; }));
    EXPECT_EQ(reasons[2], "RX-888 USB transfer error (bus or link fault); loss length unknown");
    // The count of 21 is the 20 transfers before the time-out plus the one after it; the short and
    // the failed transfer are not included.
    EXPECT_TRUE(err.has("RX-888 stream fault (CyUSB3): RX-888 USB transfer error (bus or link fault); loss length "
                        "unknown after 21 transfers (driver status 0xc0000011, USB status 0x00000000)"));

    stream.stop();
    // Stopping must leave no read behind, since the driver would still hold pointers into the
    // stream's buffers.
    EXPECT_EQ(driver.reads_in_flight(), 0u);
    EXPECT_TRUE(failures.empty());
}

TEST_F(CyStreamTest, AFaultThatCannotBeResumedEndsTheStream) {
    testing_support::StderrCapture err;
    // The fault callback now returns false before it cancels or queues anything, so clearing up is
    // left to the stream.
    resumes = false;
    stream.queue_all();
    stream.start();
    ASSERT_TRUE(driver.complete_read(1, 10));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return !failures.empty();
    }));
    EXPECT_EQ(failures, std::vector<std::string>{"RX-888 short USB transfer; sample continuity unknown"});
    // One read was completed; the others must be cancelled by the stream itself, before stop() is
    // called.
    EXPECT_TRUE(eventually([&] { return driver.reads_in_flight() == 0; }));
    // Stopping a stream that has already ended is allowed and must not report the failure a second
    // time.
    stream.stop();
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(CyStreamTest, ARefusedReadStopsTheStart) {
    // Three reads are taken and the fourth is refused, in the middle of filling the slots.
    driver.refuse_reads_after = 3;
    EXPECT_EQ(testing_support::error_of([&] { stream.queue_all(); }).rfind("RX-888 (CyUSB3): the driver refused a read: ", 0),
              0u);
    // The first start is accepted even though queuing failed; the second one is what throws.
    EXPECT_EQ(testing_support::error_of([&] {
                  stream.start();
                  stream.start();
              }),
              "RX-888 is already streaming");
}

}  // namespace
