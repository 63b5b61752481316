/*
 * Checks the pass that frees RTL-SDR dongles from the kernel's DVB-T driver, using a made-up sysfs
 * tree in a temporary directory. Each test adds devices under the root and runs bind_pass, which
 * picks the devices to detach, hands their interfaces to a binder, fills a report and returns the
 * number of failures. Most tests use a binder that records its calls; one uses the sysfs binder on
 * plain files. An optional Memory carries what was already reported or tried from one pass to the
 * next.
 */
#include <gtest/gtest.h>

#include "engine/radio/usb/usb_binding.hpp"
#include "support/test_support.hpp"
#include "usb_fakes.hpp"

using namespace std::chrono_literals;
using testing_support::add_usb_device;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using usb_test::dongle;
using usb_test::FakeBinder;

namespace {

// The temporary directory is declared first because the other two members are built from it.
// PROGRAMDATA points inside it, so a test does not touch the user's real data.
struct BindingTest : ::testing::Test {
    TempDir dir;
    ScopedEnv data{"PROGRAMDATA", (dir / "data").string()};
    std::filesystem::path root = dir / "root";
};

}  // namespace

TEST_F(BindingTest, NothingToDoGivesAnEmptyReport) {
    add_usb_device(root, dongle("1-1", ""));
    add_usb_device(root, dongle("1-2", "usbfs"));  // rtl_tcp holds it
    add_usb_device(root, usb_test::rx888("2-1", "00f1"));
    FakeBinder binder(root);
    // The old text must disappear: a pass replaces the report and does not append to it.
    std::string report = "old";
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 0);
    EXPECT_EQ(report, "");
    EXPECT_TRUE(binder.calls.empty());
}

TEST_F(BindingTest, ADongleHeldByTheDvbDriverIsDetached) {
    add_usb_device(root, dongle("1-1.2", "dvb_usb_rtl28xxu"));
    FakeBinder binder(root);
    std::string report;
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 0);
    // The binder is given the interface, not the device: configuration 1, interface 0 of device
    // 1-1.2.
    EXPECT_EQ(binder.calls, std::vector<std::string>{"1-1.2:1.0"});
    EXPECT_EQ(usb_test::time_masked(report),
              "RTL-SDR (0bda:2838) USB\\VID_0BDA&PID_2838\\1-1.2: had Realtek's DVB-T driver (dvb_usb_rtl28xxu); "
              "detached in T s, free for receivers\n");
}

TEST_F(BindingTest, AFailingDetachIsCountedAndSaysWhy) {
    add_usb_device(root, dongle("1-1", "dvb_usb_rtl28xxu"));
    add_usb_device(root, dongle("1-2", "dvb_usb_rtl28xxu"));
    FakeBinder binder(root);
    binder.works = false;
    std::string report;
    // One failed dongle does not stop the pass; both are tried and each adds one to the result.
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 2);
    EXPECT_NE(report.find("RTL-SDR (0bda:2838) USB\\VID_0BDA&PID_2838\\1-1: had Realtek's DVB-T driver "
                          "(dvb_usb_rtl28xxu); it could not be detached: the kernel would not detach it"),
              std::string::npos)
        << report;
}

TEST_F(BindingTest, OtherDriversAreLeftAsTheyAreAndReportedOncePerRun) {
    add_usb_device(root, dongle("1-1", "some_vendor"));
    auto rx = usb_test::rx888("2-1", "00f3");
    // Both the device type and the driver must match before anything is detached.
    rx.driver = "dvb_usb_rtl28xxu";  // not an RTL-SDR, so not unbound
    add_usb_device(root, rx);
    FakeBinder binder(root);
    usb_binder::Memory memory;
    std::string report;
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory), 0);
    EXPECT_EQ(report,
              "RTL-SDR (0bda:2838) USB\\VID_0BDA&PID_2838\\1-1: has the some_vendor driver; left as it is\n"
              "RX-888 in its start-up state (04b4:00f3) USB\\VID_04B4&PID_00F3\\2-1: has the dvb_usb_rtl28xxu driver; "
              "left as it is\n");
    // The memory holds back lines that were already reported; without one, as in the pass after
    // this, they appear again.
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory), 0);
    EXPECT_EQ(report, "");
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 0);
    EXPECT_NE(report, "");
    EXPECT_TRUE(binder.calls.empty());
}

TEST_F(BindingTest, AFailingNodeIsTriedTwiceInTenMinutes) {
    add_usb_device(root, dongle("1-1", "dvb_usb_rtl28xxu"));
    FakeBinder binder(root);
    binder.works = false;
    usb_binder::Memory memory;
    std::string report;
    // The time is passed in, so ten minutes can go by without waiting.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory, t0), 1);
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory, t0 + 60s), 1);
    // The two earlier tries use up the allowance, so this pass makes no attempt, reports nothing
    // and counts no failure.
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory, t0 + 120s), 0);
    EXPECT_EQ(report, "");
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory, t0 + 600s), 0);
    EXPECT_EQ(binder.calls.size(), 2u);
    // At 600 s the first try still counts; one second later only the try at 60 s is left in the
    // window, so a third is allowed.
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, &memory, t0 + 601s), 1);
    EXPECT_EQ(binder.calls.size(), 3u);
}

TEST_F(BindingTest, TheKernelFormWritesTheInterfaceToTheDriversUnbind) {
    add_usb_device(root, dongle("3-2", "dvb_usb_rtl28xxu"));
    usb_binder::SysfsBinder binder(root);
    std::string report;
    // No "unbind" attribute: the kernel's refusal is the detail.
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 1);
    EXPECT_NE(report.find("it could not be detached: the kernel would not detach it (No such file or directory"),
              std::string::npos)
        << report;
    // An ordinary file stands in for the kernel attribute, so the write succeeds and can be read
    // back.
    testing_support::write_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind", "");
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 0);
    EXPECT_EQ(testing_support::read_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind"), "3-2:1.0");
    // The fixture's link stays, as if the driver had taken the dongle back.
    EXPECT_NE(report.find("but the dvb_usb_rtl28xxu driver took it again"), std::string::npos) << report;
}

TEST_F(BindingTest, NoDeviceListIsOneLineAndAFailure) {
    // No device was added, so the root has no device directory at all. That differs from an empty
    // list and counts as one failure.
    FakeBinder binder(root);
    std::string report;
    EXPECT_EQ(usb_binder::bind_pass(report, binder, root, nullptr), 1);
    EXPECT_EQ(report.rfind("USB binding: the USB devices could not be listed (", 0), 0u) << report;
}
