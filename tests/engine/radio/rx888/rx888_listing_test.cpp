#include <gtest/gtest.h>

#include <sstream>

#include "engine/radio/rx888/rx888_listing.hpp"
#include "engine/radio/rx888/rx888_route.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "rx888_fixture.hpp"
#include "support/stderr_capture.hpp"
#include "support/usb_fixture.hpp"

using namespace testing_support;
using rx888_test::Stand;

namespace {

struct Listed {
    std::string out, err;
    unsigned count = 0, notes = 0;
};

// Runs the listing with string streams in place of the real outputs. Numbering starts at first,
// and the count of notes comes back through a reference.
Listed list(const Options& o, unsigned first = 0) {
    Listed l;
    std::ostringstream out, err;
    l.count = list_rx888_uniform(o, first, l.notes, out, err);
    l.out = out.str();
    l.err = err.str();
    return l;
}

}  // namespace

TEST(Rx888Listing, ListsUnitsBootLoadersAndBusyUnitsWithTheirNotes) {
    // Four units, of which three get a line: the busy one is reported by a note alone.
    Stand stand("device serial=A1 port=2-1;device port=2-2 mode=boot;device serial=C3 port=2-3 busy=1;"
                "device serial=D4 port=2-4 speed=3");
    Options o = stand.options();
    o.rx888_firmware = "";
    StderrCapture err(stand.dir() / "err.txt");
    const auto t0 = std::chrono::steady_clock::now();
    Listed l = list(o, 2);
    // A generous bound that catches a listing which hangs on a unit that cannot be used.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(40));
    EXPECT_EQ(l.count, 3u);
    EXPECT_NE(l.out.find("2: RX-888 MKII serial=A1 available=1 backend=rx888\n"), std::string::npos) << l.out;
    // A unit in its boot loader shows no serial, so its port names it: 2-2 becomes usb-2-2.
    EXPECT_NE(l.out.find("3: RX-888 MKII (needs firmware) serial=usb-2-2 available=0 backend=rx888\n"),
              std::string::npos)
        << l.out;
    // D4 is number 4, not 5, because the busy unit before it takes no number. Its slow connection
    // brings a note but leaves it available.
    EXPECT_NE(l.out.find("4: RX-888 MKII serial=D4 available=1 backend=rx888\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("note: RX-888: Morlith's RX-888 firmware file is missing, so the RX-888 cannot be started."),
              std::string::npos);
    EXPECT_NE(l.out.find("note: RX-888: The RX-888 is in use by another program or by a running Morlith receiver."),
              std::string::npos);
    EXPECT_NE(l.out.find("note: RX-888: The RX-888 D4 is connected at USB 2 speed, which is too slow for it. "),
              std::string::npos);
    // One note each for the missing firmware, the busy unit and the USB 2 connection.
    EXPECT_EQ(l.notes, 3u);
    EXPECT_NE(l.err.find("RX-888 problem (busy): "), std::string::npos);
}

TEST(Rx888Listing, ABootLoaderUnitWithFirmwareIsLoadedAndListed) {
    Stand stand("device serial=A1 port=2-1 mode=boot boot_return=0.2");
    Options o = stand.options();
    o.rx888_firmware = write_fx3_image(stand.dir() / "fw.img", fx3_image({{0x100, 64}}, 0x100));
    StderrCapture err(stand.dir() / "err.txt");
    Listed l = list(o);
    // The line shows the unit as it is after the load: under its own serial, available, and
    // without the mark for missing firmware.
    EXPECT_EQ(l.out, "0: RX-888 MKII serial=A1 available=1 backend=rx888\n");
    EXPECT_EQ(l.notes, 0u);
}

TEST(Rx888Listing, NothingOnTheBusListsNothing) {
    Stand stand("");
    StderrCapture err(stand.dir() / "err.txt");
    Listed l = list(stand.options());
    EXPECT_EQ(l.out, "");
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.notes, 0u);
}

TEST(Rx888Listing, AMissingLibraryIsOneNote) {
    Stand stand("");
    Options o = stand.options();
    o.rx888_library = (stand.dir() / "nothing.so").string();
    Listed l = list(o);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.notes, 1u);
    // Compares the beginning only, since the loader's reason after "cannot load" depends on the
    // system.
    EXPECT_EQ(l.out.rfind("note: RX-888: Morlith's USB library could not be loaded (RX-888 USB library: " +
                              o.rx888_library + ": cannot load",
                          0),
              0u)
        << l.out;
}

TEST(Rx888Listing, CandidateListingForDiagnosis) {
    Stand stand("device serial=A1 port=2-1;device port=2-2 mode=boot");
    std::ostringstream out;
    // This variant leaves the boot loader unit as it is and prints its port with an empty serial,
    // where the other listing uses the port as the serial.
    list_rx888(stand.options(), out);
    EXPECT_EQ(out.str(),
              "RX-888 candidate serial=A1 port=usb-2-1 speed=5 model=4 firmware=2.2\n"
              "RX-888 candidate serial= port=usb-2-2 speed=5 Cypress FX3 bootloader (pass --rx888-firmware "
              "SDDC_FX3.img to load firmware)\n"
              "USB backend: libusb\n");
}

TEST(Rx888Census, ReadsTheKernelsDeviceTree) {
    TempDir root;
    // The values are given by position: location, vendor, product, serial, product text,
    // manufacturer, driver.
    add_usb_device(root.path(), {"2-1", "04b4", "00f1", "A1", "SDDC", "", "usbfs"});
    add_usb_device(root.path(), {"2-2.3", "04b4", "00f3", "", "FX3", "", ""});
    // Right vendor but another product, and below it another vendor altogether; neither may appear
    // among the nodes.
    add_usb_device(root.path(), {"2-4", "04b4", "1234", "", "", "", ""});
    add_usb_device(root.path(), {"3-1", "0bda", "2838", "", "", "", "dvb_usb_rtl28xxu"});
    ScopedEnv env("MORLITH_USB_ROOT", root.path().string());
    std::string error;
    auto nodes = usb_census::rx888_nodes(&error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].pid, 0x00F1);
    EXPECT_EQ(nodes[0].service, "usbfs");
    EXPECT_EQ(nodes[1].location, "usb-2-2-3");
    EXPECT_EQ(rx888_route::describe(nodes[1]), "04b4:00f3 2-2.3: driver (none) [no driver], \"FX3\", at usb-2-2-3");
    // The result points into the vector passed in, so it is valid only while that vector lives
    // unchanged.
    EXPECT_EQ(rx888_route::principal(nodes), &nodes[0]);
    EXPECT_EQ(usb_census::report({}, ""), "no RX-888 device node present (04b4:00f1 or 04b4:00f3)\n");

    // Another kernel driver on the unit keeps libusb out: the advice names it.
    rx888_route::Node other = nodes[0];
    other.service = "some_sdr";
    EXPECT_EQ(rx888_route::classify("some_sdr"), rx888_route::Driver::other);
    EXPECT_NE(rx888_route::unreachable_note(&other, "busy", {}).find("The kernel driver some_sdr holds the RX-888"),
              std::string::npos);
    // One node is on usbfs and the other has no driver, and the plan for both is libusb alone.
    EXPECT_EQ(route_list(rx888_route::plan(nodes, {})), "libusb");
    EXPECT_EQ(route_list({}), "none");
}
