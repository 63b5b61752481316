// The real engine program as the USB service and as the one binding pass, on fixture
// trees in temporary folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "platform/child.hpp"
#include "platform/usb_service.hpp"
#include "support/capture.hpp"
#include "support/notify_stand_in.hpp"
#include "support/test_support.hpp"
#include "usb_fakes.hpp"

namespace fs = std::filesystem;
namespace us = platform::usb_service;
using testing_support::add_usb_device;
using testing_support::bin;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::run_separately;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Runs the built program against a fixture USB tree. The children inherit both variables, and the
// us:: calls made in the test see the same PROGRAMDATA, so the two sides meet in the same folders.
// The mouse gives every test a device that is neither an RX-888 nor an RTL-SDR and has to be left
// alone.
struct ProgramTest : ::testing::Test {
    TempDir dir;
    ScopedEnv data{"PROGRAMDATA", (dir / "data").string()};
    ScopedEnv root_env{"MORLITH_USB_ROOT", (dir / "root").string()};
    // The same path as in MORLITH_USB_ROOT; devices added here are the ones the program finds.
    fs::path root = dir / "root";
    void SetUp() override {
        testing_support::UsbFixtureDevice mouse;
        mouse.location = "1-9";
        mouse.vendor = "046d";
        mouse.product_id = "c077";
        mouse.driver = "usbhid";
        add_usb_device(root, mouse);
    }
};

// Plugs a device in whole: made aside, then moved into the tree in one step, as the
// kernel shows a new device only once it is complete.
void plug(const fs::path& root, const fs::path& aside, const testing_support::UsbFixtureDevice& device) {
    add_usb_device(aside, device);
    // A rename is a single step only within one file system, which holds here because callers keep
    // both trees under the same temporary folder.
    fs::rename(aside / "sys/bus/usb/devices" / device.location, root / "sys/bus/usb/devices" / device.location);
}

// Moves on by one character after a match, so overlapping matches count as well: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Having nothing to bind is a success, with exit code 0 and the message on standard output.
TEST_F(ProgramTest, BindingPassWithNothingToDo) {
    add_usb_device(root, usb_test::rx888("2-1", "00f3"));
    auto run = run_separately(dir.path(), {bin("morlith"), "--bind-usb-receivers"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "Every RX-888 and RTL-SDR already has a driver.\n");
}

TEST_F(ProgramTest, BindingPassDetachesTheDvbDriver) {
    add_usb_device(root, usb_test::dongle("1-1", "dvb_usb_rtl28xxu"));
    // Detaching means writing the interface name into the driver's unbind file. In the fixture
    // that is an ordinary file, which keeps what was written for the check at the end.
    write_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind", "");
    auto run = run_separately(dir.path(), {bin("morlith"), "--bind-usb-receivers"});
    EXPECT_EQ(run.code, 0) << run.err;
    // rfind with position 0 can only match at the start, so this tests a prefix. The measured time
    // is masked first, and the text after the comma is left open.
    EXPECT_EQ(usb_test::time_masked(run.out)
                  .rfind("RTL-SDR (0bda:2838) USB\\VID_0BDA&PID_2838\\1-1: had Realtek's DVB-T driver "
                         "(dvb_usb_rtl28xxu); detached in T s, ",
                         0),
              0u)
        << run.out;
    EXPECT_EQ(read_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind"), "1-1:1.0");
}

// Unlike the test before, no unbind file is made for the driver, so the detach fails.
TEST_F(ProgramTest, AFailingBindExitsOne) {
    add_usb_device(root, usb_test::dongle("1-1", "dvb_usb_rtl28xxu"));
    auto run = run_separately(dir.path(), {bin("morlith"), "--bind-usb-receivers"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.out.find("; it could not be detached: the kernel would not detach it ("), std::string::npos) << run.out;
}

// An exit status keeps only its low 8 bits. If the program returned the number of failures, 256
// would arrive as 0 and look like success, so the code has to be 1 however many devices fail.
TEST_F(ProgramTest, TwoHundredFiftySixFailuresAreNoSuccess) {
    for (int i = 1; i <= 256; ++i) add_usb_device(root, usb_test::dongle("3-" + std::to_string(i), "dvb_usb_rtl28xxu"));
    auto run = run_separately(dir.path(), {bin("morlith"), "--bind-usb-receivers"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(count(run.out, "it could not be detached"), 256u);
}

// A second option that would be valid by itself is enough for a refusal; the pass is not combined
// with other work.
TEST_F(ProgramTest, BindingPassMustBeTheOnlyOption) {
    auto run = run_separately(dir.path(), {bin("morlith"), "--bind-usb-receivers", "--list-devices"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("--bind-usb-receivers must be the only option"), std::string::npos) << run.err;
}

// One service process is followed through its whole life, and the order matters: no service yet,
// start, replug requests, a dongle that can be detached, one that cannot, then SIGTERM. The later
// parts read the same growing log, so each searches for text naming its own port.
TEST_F(ProgramTest, TheServiceRunsServesAndStops) {
    add_usb_device(root, usb_test::rx888("2-1", "00f3"));
    // The replug toggles this file, so it has to exist before the request is sent.
    write_file(root / "sys/bus/usb/devices/2-1/authorized", "");
    const fs::path log = dir / "logs" / "usb-service.txt";
    std::string message;
    EXPECT_FALSE(us::replug("USB\\VID_04B4&PID_00F3\\2-1", 15, message));
    EXPECT_EQ(message, "the USB service is not running");

    auto service = platform::Child::start({bin("morlith"), "--usb-service", "Morlith", log.string()});
    // The firmware lock's line is the last of the start-up lines.
    ASSERT_TRUE(eventually([&] { return read_file(log).find("firmware lock ") != std::string::npos; },
                           std::chrono::seconds(20)))
        << read_file(log);
    EXPECT_NE(read_file(log).find("replug requests are taken in"), std::string::npos);
    EXPECT_NE(read_file(log).find(" MorlithUSB started (" + fs::canonical(bin("morlith")).string() + ")\n"),
              std::string::npos);
    // Asked from the test's process, so the service has made itself known outside its own process.
    EXPECT_EQ(us::state(), "running");
    // The firmware lock is there for the engines' group before any engine asks.
    EXPECT_NE(read_file(log).find("firmware lock " + us::firmware_lock().string() + " is open to the engines of group "),
              std::string::npos)
        << read_file(log);

    // Replug requests through the folder.
    EXPECT_TRUE(us::replug("USB\\VID_04B4&PID_00F3\\2-1", 15, message));
    EXPECT_EQ(message, "RX-888 in its start-up state (04b4:00f3): disabled and enabled");
    // The request really reached the device tree: the last value written is the one that enables
    // the device.
    EXPECT_EQ(read_file(root / "sys/bus/usb/devices/2-1/authorized"), "1");
    EXPECT_FALSE(us::replug("USB\\VID_0BDA&PID_2838\\1-1", 15, message));
    EXPECT_EQ(message, "not an RX-888");
    EXPECT_FALSE(us::replug("", 15, message));
    EXPECT_EQ(message, "the request names no device");

    // A dongle that arrives held by the DVB driver is detached after the settle delay.
    fs::create_directories(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu");
    write_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind", "");
    // Taken before the device appears, so the measured span includes the whole settle delay.
    // Polling the log can only lengthen it, which is why a lower bound is all that is checked.
    const auto plugged = std::chrono::steady_clock::now();
    plug(root, dir / "aside", usb_test::dongle("1-3", "dvb_usb_rtl28xxu"));
    const std::string bound = "USB\\VID_0BDA&PID_2838\\1-3: had Realtek's DVB-T driver (dvb_usb_rtl28xxu); detached in";
    ASSERT_TRUE(eventually([&] { return read_file(log).find(bound) != std::string::npos; }, std::chrono::seconds(20)))
        << read_file(log);
    EXPECT_GE(std::chrono::steady_clock::now() - plugged, std::chrono::milliseconds(700));
    // The interface name is the port followed by :1.0.
    EXPECT_EQ(read_file(root / "sys/bus/usb/drivers/dvb_usb_rtl28xxu/unbind"), "1-3:1.0");

    // One that cannot be detached is tried twice, then left for ten minutes.
    plug(root, dir / "aside", usb_test::dongle("1-4", "dvb_usb_rtl28xxs"));
    // This driver has no unbind file in the fixture, so each attempt fails. The leading \1-4 ties
    // the text to this dongle and keeps the one on 1-3 out of the count.
    const std::string failed = "\\1-4: had Realtek's DVB-T driver (dvb_usb_rtl28xxs); it could not be detached";
    ASSERT_TRUE(eventually([&] { return count(read_file(log), failed) == 1; }, std::chrono::seconds(20)));
    us::replug("", 15, message);  // each request wakes a pass
    // The second attempt comes with the pass that the request above has woken, although that
    // request itself was refused.
    ASSERT_TRUE(eventually([&] { return count(read_file(log), failed) == 2; }, std::chrono::seconds(20)));
    us::replug("", 15, message);
    us::replug("", 15, message);
    // A third attempt can only be shown not to happen by giving it time: two more passes have been
    // woken, and the count must still be 2 after this wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(count(read_file(log), failed), 2u) << read_file(log);

    // SIGTERM is the ordinary way to stop the service, so it must end by itself with code 0 and
    // log its stop.
    ASSERT_EQ(::kill(static_cast<pid_t>(service->id()), SIGTERM), 0);
    int code = -1;
    ASSERT_TRUE(eventually([&] { return service->exited(&code); }, std::chrono::seconds(20)));
    EXPECT_EQ(code, 0);
    EXPECT_NE(read_file(log).find(" MorlithUSB stopped\n"), std::string::npos);
    // No unit is installed in this test, so an ended service counts as absent; with a unit in
    // place the state would be stopped, as the install test shows.
    EXPECT_EQ(us::state(), "absent");
    EXPECT_FALSE(us::replug("USB\\VID_04B4&PID_00F3\\2-1", 15, message));
    EXPECT_EQ(message, "the USB service is not running");
}

TEST_F(ProgramTest, UnderAServiceManagerTheStopIsPendingWithItsWaitHint) {
    // The socket has to be listening before the service starts, or the READY message would have
    // nowhere to go.
    testing_support::NotifyStandIn manager(dir / "notify");
    testing_support::ScopedEnv notify("NOTIFY_SOCKET", (dir / "notify").string());
    auto service = platform::Child::start({bin("morlith"), "--usb-service", "Morlith", (dir / "usb.txt").string()});
    EXPECT_EQ(manager.next(20000), "READY=1\nSTATUS=Running");
    ASSERT_EQ(::kill(static_cast<pid_t>(service->id()), SIGTERM), 0);
    // The same wait is given in two units: 10000 ms in the status text and 10000000 microseconds
    // in the field that systemd reads.
    EXPECT_EQ(manager.next(20000),
              "STOPPING=1\nEXTEND_TIMEOUT_USEC=10000000\nSTATUS=Stop pending (check point 1, wait hint 10000 ms)");
    // Stopped is reported as a message of its own before the process exits.
    EXPECT_EQ(manager.next(20000), "STATUS=Stopped");
    int code = -1;
    ASSERT_TRUE(eventually([&] { return service->exited(&code); }, std::chrono::seconds(20)));
    EXPECT_EQ(code, 0);
}

// The folder of the log is checked before the log is opened. Since there is then no log to explain
// the refusal, the reason goes to standard error, and no file may appear in the open folder.
TEST_F(ProgramTest, TheServiceWritesNoLogWhereOthersCanWrite) {
    fs::create_directories(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    auto run = run_separately(dir.path(), {bin("morlith"), "--usb-service", "Morlith", (dir / "open" / "log.txt").string()});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.err.find("The MorlithUSB service does not run: other users can write in " + (dir / "open").string()),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / "open" / "log.txt"));
}

TEST_F(ProgramTest, InstallAndRemoveWriteTheUnit) {
    // Sends the unit file to a temporary folder, so the machine's own units are left alone. The
    // state calls below are made in this process and follow the same variable.
    ScopedEnv units("SYSTEMD_UNIT_PATH", (dir / "units").string());
    const std::string log = (dir / "logs" / "usb-service.txt").string();
    // The unit folder does not exist yet. The program reports that and does not create it.
    auto none = run_separately(dir.path(), {bin("morlith"), "--install-usb-service", "Morlith", log});
    EXPECT_EQ(none.code, 1);
    EXPECT_EQ(none.err, "The MorlithUSB service could not be created (there is no systemd unit folder " +
                            (dir / "units").string() + ").\n");
    fs::create_directories(dir / "units");
    auto installed = run_separately(dir.path(), {bin("morlith"), "--install-usb-service", "Morlith", log});
    // Exit code 1 does not mean that nothing was done: the unit has been written, and only the
    // start failed, because systemd takes no units from this folder.
    EXPECT_EQ(installed.code, 1);
    EXPECT_EQ(installed.err, "The MorlithUSB service is installed but did not start (systemd does not run the units of " +
                                 (dir / "units").string() + ").\n");
    std::string unit = read_file(dir / "units" / "MorlithUSB.service");
    // The unit names the program by its canonical path and quotes each argument, so a path with
    // spaces stays one argument.
    EXPECT_NE(unit.find("Type=notify\nExecStart=\"" + fs::canonical(bin("morlith")).string() +
                        "\" --usb-service \"Morlith\" \"" + log + "\"\n"),
              std::string::npos)
        << unit;
    // The unit alone makes the difference between stopped and absent; no service process has run
    // in this test.
    EXPECT_EQ(us::state(), "stopped");
    auto removed = run_separately(dir.path(), {bin("morlith"), "--remove-usb-service", "Morlith"});
    EXPECT_EQ(removed.code, 0);
    EXPECT_EQ(removed.out, "The MorlithUSB service is removed.\n");
    EXPECT_EQ(us::state(), "absent");
    auto again = run_separately(dir.path(), {bin("morlith"), "--remove-usb-service", "Morlith"});
    // Removing a service that is not there counts as success, so the removal can be repeated.
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(again.out, "No MorlithUSB service.\n");
}

// Wrong arguments end with code 2, apart from the 1 used when a properly formed command fails, so
// a caller can tell the two cases apart.
TEST_F(ProgramTest, MisusedServiceVerbsSayWhatTheyTake) {
    auto service = run_separately(dir.path(), {bin("morlith"), "--usb-service", "Morlith"});
    EXPECT_EQ(service.code, 2);
    EXPECT_EQ(service.err, "--usb-service takes a product name and a log file\n");
    auto remove = run_separately(dir.path(), {bin("morlith"), "--remove-usb-service"});
    EXPECT_EQ(remove.code, 2);
    EXPECT_EQ(remove.err, "--remove-usb-service takes a product name\n");
}

}  // namespace
