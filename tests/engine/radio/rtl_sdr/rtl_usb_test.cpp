#include "engine/radio/rtl_sdr/rtl_usb.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "support/usb_fixture.hpp"

namespace {

using testing_support::add_usb_device;
using testing_support::fake_libusb;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::UsbFixtureDevice;

class RtlUsb : public ::testing::Test {
protected:
    // Declared first because the next member's initializer reads its path; members are built in
    // declaration order and destroyed in reverse, so the folder outlasts the variable that points
    // to it.
    TempDir root;
    ScopedEnv usb_root{"MORLITH_USB_ROOT", root.path().string()};
    ScopedEnv no_failure{"FAKE_LIBUSB_FAIL", std::nullopt};
    ScopedEnv order{"FAKE_LIBUSB_ORDER", std::nullopt};

    void add(UsbFixtureDevice d) { add_usb_device(root.path(), d); }
};

TEST_F(RtlUsb, ListsCatalogDonglesInLibusbOrderWithSystemNames) {
    add({.location = "usb1", .vendor = "1d6b", .product_id = "0002", .devnum = 1});
    add({.location = "1-4.2", .serial = "SDR1", .product = "Blog V4", .manufacturer = "RTLSDRBlog",
         .driver = "dvb_usb_rtl28xxu", .devnum = 5});
    add({.location = "1-3", .vendor = "046d", .product_id = "c52b", .devnum = 3});  // a mouse
    // The vendor is written in capitals here and the product differs from the other dongle's; the
    // device must be recognized all the same.
    add({.location = "2-1", .vendor = "0BDA", .product_id = "2832", .serial = "00000001",
         .product = "RTL2838UHIDIR", .bus = 2, .devnum = 7});
    // The tree was filled with 1-4.2 before 2-1, yet 2-1 is expected at index 0: the index follows
    // libusb's order, not the tree's.
    ScopedEnv reverse("FAKE_LIBUSB_ORDER", "reverse");

    // Starts with text in it to prove that a successful listing clears the string.
    std::string problem = "stale";
    auto dongles = rtl_usb::list(fake_libusb(), problem);
    EXPECT_EQ(problem, "");
    ASSERT_EQ(dongles.size(), 2u);
    EXPECT_EQ(dongles[0].location, "2-1");
    EXPECT_EQ(dongles[0].index, 0);
    EXPECT_EQ(dongles[0].id, "00000001");
    EXPECT_EQ(rtl_usb::model(dongles[0]), "RTL-SDR (RTL2838UHIDIR)");
    // Bus 2 and device number 7 are padded to three digits each, giving 002/007.
    EXPECT_EQ(dongles[0].device_node, (root.path() / "dev/bus/usb/002/007").string());
    EXPECT_EQ(dongles[1].location, "1-4.2");
    EXPECT_EQ(dongles[1].index, 1);
    EXPECT_EQ(dongles[1].id, "SDR1");
    EXPECT_EQ(dongles[1].driver, "dvb_usb_rtl28xxu");
    EXPECT_EQ(rtl_usb::model(dongles[1]), "RTL-SDR Blog V4");
    EXPECT_EQ(rtl_usb::problem_note(dongles[1]), "");
}

TEST_F(RtlUsb, WithoutLibusbTheSystemTreeIsTheOnlySource) {
    add({.location = "1-1", .serial = "A"});
    add({.location = "1-2", .serial = "B", .devnum = 3});
    struct {
        // The four rows fail at successive stages: the file is absent, a real library lacks the
        // needed function, starting fails, and listing fails.
        std::string library, fail, problem;
    } cases[] = {
        {"/nonexistent/libusb-1.0.so.0", "", "libusb could not be loaded: /nonexistent/libusb-1.0.so.0: cannot load ("},
        {"libz.so.1", "", "libusb has no libusb_init"},
        {fake_libusb(), "init", "libusb could not start"},
        {fake_libusb(), "list", "libusb could not list the USB devices"},
    };
    for (const auto& c : cases) {
        ScopedEnv fail("FAKE_LIBUSB_FAIL", c.fail.empty() ? std::nullopt : std::optional(c.fail));
        std::string problem;
        auto dongles = rtl_usb::list(c.library, problem);
        // Only the beginning is compared, because the system loader's own wording follows in the
        // first row.
        EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem);
        ASSERT_EQ(dongles.size(), 2u);
        EXPECT_EQ(dongles[0].id, "A");
        // Without libusb the indexes are still handed out from 0, here in the order of the ports
        // 1-1 and 1-2.
        EXPECT_EQ(dongles[1].index, 1);
    }
}

TEST_F(RtlUsb, AttributesAreReadWithACap) {
    add({.location = "1-1", .serial = "A"});
    // An attribute that leads to an endless file is read no further than a page.
    auto product = root / "sys/bus/usb/devices/1-1/product";
    std::filesystem::remove(product);
    std::filesystem::create_symlink("/dev/zero", product);
    std::string problem;
    // The library path does not exist, so the texts can come only from the tree, which is where
    // the cap has to hold.
    auto dongles = rtl_usb::list("/nonexistent/libusb-1.0.so.0", problem);
    ASSERT_EQ(dongles.size(), 1u);
    EXPECT_EQ(dongles[0].id, "A");
    // A read without a cap would never end here, as /dev/zero has no end of file.
    EXPECT_LE(dongles[0].product.size(), 4096u);
}

TEST_F(RtlUsb, SamePairOnTwoPortsKeepsEachDonglesOwnSerial) {
    add({.location = "1-1", .serial = "00000001", .product = "RTL2838UHIDIR", .devnum = 2});
    add({.location = "1-2", .serial = "00000001", .product = "RTL2838UHIDIR", .devnum = 3});
    // Same vendor and product as the other two but a serial of its own, so it must keep that
    // serial although its neighbours lose theirs.
    add({.location = "1-3", .serial = "OTHER", .product = "RTL2838UHIDIR", .devnum = 4});
    std::string problem;
    auto dongles = rtl_usb::list(fake_libusb(), problem);
    ASSERT_EQ(dongles.size(), 3u);
    // Shared serials fall back to the location ids.
    EXPECT_EQ(dongles[0].id, "rtl-usb-1-1");
    EXPECT_EQ(dongles[1].id, "rtl-usb-1-2");
    EXPECT_EQ(dongles[2].id, "OTHER");
}

TEST(RtlUsbNames, WithoutLocationsOnlyAgreedTextsAreCopied) {
    auto dongle = [](std::string location) {
        rtl_usb::Dongle d;
        d.vendor_id = 0x0bda;
        d.product_id = 0x2838;
        d.location = location;
        return d;
    };
    // These locations hold a bus but no port, so they cannot tell which system entry belongs to
    // which dongle.
    std::vector<rtl_usb::Dongle> dongles{dongle("1-"), dongle("2-")};
    auto a = dongle(""), b = dongle("");
    a.serial = "A";
    b.serial = "B";
    a.product = b.product = "RTL2838UHIDIR";
    a.driver = "usbfs";
    b.driver = "";
    // Both entries could be either dongle. The serials A and B differ and so do the drivers, so
    // both stay empty; the product is the same in both and can be copied.
    rtl_usb::name_from_system(dongles, {a, b});
    for (const auto& d : dongles) {
        EXPECT_EQ(d.serial, "");
        EXPECT_EQ(d.product, "RTL2838UHIDIR");
        EXPECT_EQ(d.driver, "");
    }
    // With one dongle and one entry there is nothing to disagree with, so serial and driver are
    // taken over as well.
    std::vector<rtl_usb::Dongle> one{dongle("")};
    rtl_usb::name_from_system(one, {a});
    EXPECT_EQ(one[0].serial, "A");
    EXPECT_EQ(one[0].driver, "usbfs");
}

TEST(RtlUsbIds, RulesInOrder) {
    struct {
        std::string serial, location;
        int index;
        std::string id;
    } cases[] = {
        {"ok_serial-1", "1-1", 0, "ok_serial-1"},
        {"with blank", "1-2.3", 1, "rtl-usb-1-2-3"},
        {std::string(57, 's'), "1-3", 2, "rtl-usb-1-3"},
        {std::string(56, 't'), "1-4", 3, std::string(56, 't')},
        {"", "1-", 4, "rtl-usb-4"},
        {"twin", "1-5", 5, "rtl-usb-1-5"},
        {"twin", "", 6, "rtl-usb-6"},
    };
    std::vector<rtl_usb::Dongle> dongles;
    for (const auto& c : cases) {
        rtl_usb::Dongle d;
        d.serial = c.serial;
        d.location = c.location;
        d.index = c.index;
        dongles.push_back(d);
    }
    rtl_usb::assign_ids(dongles);
    for (std::size_t i = 0; i < dongles.size(); ++i) EXPECT_EQ(dongles[i].id, cases[i].id) << i;
}

TEST_F(RtlUsb, ProblemNotes) {
    add({.location = "1-1", .serial = "HELD", .driver = "usbfs", .devnum = 2});
    add({.location = "1-2", .serial = "LOCKED", .devnum = 3, .node_writable = false});
    add({.location = "1-3", .serial = "FREE", .devnum = 4});
    std::string problem;
    auto dongles = rtl_usb::list(fake_libusb(), problem);
    ASSERT_EQ(dongles.size(), 3u);
    // The tree shows usbfs as this dongle's driver, which counts as being held by a program.
    EXPECT_TRUE(dongles[0].busy);
    EXPECT_EQ(rtl_usb::problem_note(dongles[0]),
              "The RTL-SDR HELD is in use by another program. Close other SDR programs and press Refresh receivers.");
    if (::geteuid() != 0) {  // root may open anything
        EXPECT_EQ(rtl_usb::problem_note(dongles[1]).rfind("This user may not open the RTL-SDR LOCKED (USB permissions).", 0),
                  0u);
    }
    EXPECT_EQ(rtl_usb::problem_note(dongles[2]), "");
}

}  // namespace
