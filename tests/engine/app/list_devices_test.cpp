// The receiver listing: in-process for the catalog's cases, and through the engine
// program as the desktop program runs it (--config /dev/null --list-devices).
#include "engine/app/radio_factory.hpp"
#include "engine/radio/rtl_sdr/rtl_sdr_backend.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/capture.hpp"
#include "support/test_support.hpp"
#include "support/usb_fixture.hpp"

namespace {

using namespace testing_support;

using Listing = SeparateOutput;

// Runs the engine program with its state in `dir`.
Listing run_morlith(const TempDir& dir, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{bin("morlith")};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Both settings hold only for this call. Removing LOCALAPPDATA keeps a value from the
    // surrounding environment from deciding where the state goes.
    ScopedEnv state("XDG_STATE_HOME", (dir / "state").string()), local("LOCALAPPDATA", std::nullopt);
    return run_separately(dir.path(), argv);
}

// `dir` is declared first because the two settings after it are built from its path; it also
// outlives them. The USB root is only named here, so each test decides whether the folder exists
// and what is in it.
class ListDevices : public ::testing::Test {
protected:
    TempDir dir;
    ScopedEnv root{"MORLITH_USB_ROOT", (dir / "usb").string()};
    // The default backend takes libusb by its plain name: the stand-in answers to it here.
    ScopedEnv libraries{"LD_LIBRARY_PATH", fake_libusb_folder(dir.path())};

    // One dongle is free and one is taken. The usbfs driver on the second means that a program
    // already holds it, which the listing turns into available=0 and a note.
    void two_dongles() {
        add_usb_device(dir / "usb", {.location = "1-4.2", .serial = "SDR1", .product = "Blog V4",
                                     .manufacturer = "RTLSDRBlog", .driver = "dvb_usb_rtl28xxu", .devnum = 5});
        add_usb_device(dir / "usb", {.location = "2-1", .product_id = "2832", .serial = "00000001",
                                     .product = "RTL2838UHIDIR", .driver = "usbfs", .bus = 2, .devnum = 3});
    }
};

// What the listing says when no SDRplay API is installed: the standard places it tried.
bool no_sdrplay_api(const std::string& line) {
    return line.rfind("SDRplay enumeration unavailable: Cannot load the SDRplay API (install SDRplay API 3.x); "
                      "tried /usr/local/lib/libsdrplay_api.so.3: cannot load (",
                      0) == 0 &&
           line.find("), libsdrplay_api.so.3: cannot load (") != std::string::npos && line.ends_with(")\n");
}

const char* const general_note =
    "note: No receiver found. Plug the RX-888 into a USB 3 port (usually blue), wait a few seconds and press "
    "Refresh receivers. An SDRplay receiver also needs the SDRplay API, from https://www.sdrplay.com/.\n";

TEST_F(ListDevices, NothingPresent) {
    // An empty USB root stands for a system with no devices, as opposed to one whose device list
    // is missing.
    std::filesystem::create_directories(dir / "usb");
    Listing l = run_morlith(dir, {"--config", "/dev/null", "--list-devices"});
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out, std::string(general_note) + "No receivers found\n");
    // The missing API is reported on standard error only; the listing itself still succeeds.
    EXPECT_TRUE(no_sdrplay_api(l.err)) << l.err;
}

TEST_F(ListDevices, FixtureDongles) {
    two_dongles();
    Listing l = run_morlith(dir, {"--config", "/dev/null", "--list-devices"});
    EXPECT_EQ(l.code, 0);
    // The whole output is compared, so the order, both indexes and the place of the note after the
    // receivers are all fixed.
    EXPECT_EQ(l.out,
              "0: RTL-SDR Blog V4 serial=SDR1 available=1 backend=rtl-sdr usb=1-4.2 rtl-index=0\n"
              "1: RTL-SDR (RTL2838UHIDIR) serial=00000001 available=0 backend=rtl-sdr usb=2-1 rtl-index=1\n"
              "note: RTL-SDR: The RTL-SDR (RTL2838UHIDIR) 00000001 is in use by another program. Close other SDR "
              "programs and press Refresh receivers.\n");
    const std::string dongles =
        "RTL-SDR SDR1: USB bda:2838, product \"Blog V4\", driver dvb_usb_rtl28xxu\n"
        "RTL-SDR 00000001: USB bda:2832, product \"RTL2838UHIDIR\", driver usbfs\n";
    // The dongle details come first on standard error, and what remains must be the SDRplay line.
    EXPECT_EQ(l.err.substr(0, dongles.size()), dongles);
    EXPECT_TRUE(no_sdrplay_api(l.err.substr(dongles.size()))) << l.err;

    l = run_morlith(dir, {"--config", "/dev/null", "--list-devices", "--backend", "rtl-sdr", "--rtl-library",
                          fake_libusb()});
    EXPECT_EQ(l.out.substr(0, l.out.find('\n')),
              "0: RTL-SDR Blog V4 serial=SDR1 available=1 backend=rtl-sdr usb=1-4.2 rtl-index=0");
    // Choosing the rtl-sdr backend leaves the SDRplay API untried, so nothing is said about it.
    EXPECT_EQ(l.err.find("SDRplay"), std::string::npos);
}

TEST_F(ListDevices, MissingLibusb) {
    two_dongles();
    Listing l = run_morlith(dir, {"--config", "/dev/null", "--list-devices", "--backend", "rtl-sdr",
                                  "--rtl-library", (dir / "nowhere" / "libusb-1.0.so.0").string()});
    // Without libusb the dongles are still found through the system's device list, so the listing
    // succeeds and only standard error tells of the problem.
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out.substr(0, l.out.find('\n')),
              "0: RTL-SDR Blog V4 serial=SDR1 available=1 backend=rtl-sdr usb=1-4.2 rtl-index=0");
    const std::string reported = "RTL-SDR listing: libusb could not be loaded: " +
                                 (dir / "nowhere" / "libusb-1.0.so.0").string() + ": cannot load (";
    EXPECT_EQ(l.err.rfind(reported, 0), 0u) << l.err;
    EXPECT_NE(l.err.find(") (listed from the system's own device list)\n"), std::string::npos);

    // With the device list gone too, there is nothing to fall back on, and the remark about where
    // the listing came from must disappear.
    std::filesystem::remove_all(dir / "usb");
    l = run_morlith(dir, {"--config", "/dev/null", "--list-devices", "--backend", "rtl-sdr", "--rtl-library",
                          (dir / "nowhere" / "libusb-1.0.so.0").string()});
    // The general advice seen in NothingPresent is absent when a backend was chosen.
    EXPECT_EQ(l.out, "No receivers found\n");
    EXPECT_EQ(l.err.find("(listed from"), std::string::npos);
}

// Calls the listing function directly with a catalog that holds only a problem. The user's advice
// goes to `out`, the technical reason to `err`, and the result of 0 matches the lack of receivers.
TEST(ListRtl, CatalogProblemsAndAMissingCatalog) {
    radios::Catalog missing;
    missing.problems.push_back("radios.conf, Morlith's radio list, is not installed");
    Options options;
    options.backend = "rtl-sdr";
    std::ostringstream out, err;
    EXPECT_EQ(listing_detail::list_rtl(missing, options, 0, out, err), 0u);
    EXPECT_EQ(out.str(),
              "note: RTL-SDR: Morlith's radio list (radios.conf) is missing, so it cannot find RTL-SDR dongles. "
              "Install Morlith again.\n");
    EXPECT_EQ(err.str(), "RTL-SDR radio list: radios.conf, Morlith's radio list, is not installed\n");
}

TEST(OpenRadio, TheRx888NamesTheUsbLibraryItCannotLoad) {
    Options options;
    options.backend = "rx888";
    options.rx888_library = "/nonexistent/libusb-1.0.so.0";
    // The message must begin with the library's role and the exact path asked for; the loader's
    // reason after the bracket is left open.
    EXPECT_EQ(error_of([&] { open_radio(options); }).rfind(
                  "RX-888 USB library: /nonexistent/libusb-1.0.so.0: cannot load (", 0),
              0u);
}

}  // namespace
