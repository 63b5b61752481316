/*
 * Covers the replug path from the answer to a single request string, through the folder that
 * carries requests and answers as files, to the log and the firmware lock kept beside it. The
 * first tests hand a string and a fake or sysfs-backed device manager straight to answer_request.
 * Those on ReplugTest prepare a RequestFolder and let serve_requests answer what us::replug, or
 * the test itself, has put there. us::replug places nothing unless a pid file names a live
 * process, so pretend_running comes before it wherever a request has to get through. Steps that
 * need a second account run through setpriv and are skipped without root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "engine/radio/usb/usb_replug.hpp"
#include "platform/process.hpp"
#include "platform/program.hpp"
#include "platform/usb_service.hpp"
#include "support/test_support.hpp"
#include "usb_fakes.hpp"

namespace fs = std::filesystem;
namespace us = platform::usb_service;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;
using usb_test::FakeManager;

namespace {

// The answers call product 00F3 the start-up state. The part after the last backslash, 2-1, is the
// port, which the sysfs manager looks up as the folder devices/2-1.
const char* const start_up = "USB\\VID_04B4&PID_00F3\\2-1";

// The rows together are the decision tree of a replug. A failed enable falls back to
// re-enumerating the hub; a refused disable falls back to removing the device and finding it again
// through its hub. With disables and hub false, for example, the removal succeeds, the hub then
// fails, and the answer is FAILED with both errors named. Changing the wording of an answer breaks
// its row, as the whole text is compared.
TEST(UsbReplugAnswers, EachPathOfTheReplugHasItsAnswer) {
    struct Case {
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*setup)(FakeManager&);
        const char* answer;
    } cases[] = {
        {[](FakeManager&) {}, "OK RX-888 in its start-up state (04b4:00f3): disabled and enabled"},
        {[](FakeManager& m) { m.found = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): the device node was not found (locate error)"},
        {[](FakeManager& m) { m.enables = false; },
         "OK RX-888 in its start-up state (04b4:00f3): disabled, but not enabled again (enable error); its hub "
         "re-enumerated"},
        {[](FakeManager& m) { m.enables = m.hub = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): disabled, but not enabled again (enable error)"},
        {[](FakeManager& m) { m.enables = m.parent = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): disabled, but not enabled again (enable error)"},
        {[](FakeManager& m) { m.disables = m.parent = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): disable refused (disable error); no parent to re-enumerate"},
        {[](FakeManager& m) { m.disables = m.removes = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): disable refused (disable error); remove refused (remove "
         "error)"},
        {[](FakeManager& m) { m.disables = false; },
         "OK RX-888 in its start-up state (04b4:00f3): disable refused (disable error); removed and re-enumerated "
         "through its hub"},
        {[](FakeManager& m) { m.disables = m.hub = false; },
         "FAILED RX-888 in its start-up state (04b4:00f3): disable refused (disable error); removed, but its hub did "
         "not re-enumerate (hub error)"},
    };
    // A fresh manager for each row keeps the flags and recorded steps of one case out of the next.
    for (const auto& c : cases) {
        FakeManager m;
        c.setup(m);
        EXPECT_EQ(usb_binder::answer_request(start_up, m), c.answer);
    }
    FakeManager m;
    usb_binder::answer_request(start_up, m);
    // The pause has to fall between disable and enable. The fake only records it, so the test does
    // not spend the 1500 ms.
    EXPECT_EQ(m.steps, (std::vector<std::string>{"locate", "disable", "pause 1500", "enable"}));
}

// A refused request has to stop before locate, the first recorded step, which is why the step list
// must stay empty. The answers are fixed texts, so nothing of what was written in a request comes
// back in them.
TEST(UsbReplugAnswers, RequestsForOtherDevicesTouchNothingAndAreNotEchoed) {
    FakeManager m;
    EXPECT_EQ(usb_binder::answer_request("", m), "FAILED the request names no device");
    // An overlong request gets the same answer as an empty one, not the one for a wrong device.
    EXPECT_EQ(usb_binder::answer_request(std::string(401, 'A'), m), "FAILED the request names no device");
    EXPECT_EQ(usb_binder::answer_request("USB\\VID_0BDA&PID_2838\\1-1", m), "FAILED not an RX-888");
    // 00F1 without a suffix is accepted as the firmware state further down, so it is the interface
    // part, MI_00, that rules this id out.
    EXPECT_EQ(usb_binder::answer_request("USB\\VID_04B4&PID_00F1&MI_00\\2-1", m), "FAILED not an RX-888");
    // The id must match from its first character; a leading space is not trimmed away.
    EXPECT_EQ(usb_binder::answer_request(" USB\\VID_04B4&PID_00F3\\2-1", m), "FAILED not an RX-888");
    EXPECT_EQ(usb_binder::answer_request("root:x:0:0:secret", m), "FAILED not an RX-888");
    // The port part is checked as well as the vendor and product. It becomes a folder name in the
    // sysfs tree, where dots and slashes would lead elsewhere.
    EXPECT_EQ(usb_binder::answer_request("USB\\VID_04B4&PID_00F3\\../../etc", m), "FAILED not an RX-888");
    EXPECT_TRUE(m.steps.empty());
}

// Here the steps are real file writes on a fixture tree: disabling and enabling a device means
// writing to its authorized file.
TEST(UsbReplugAnswers, TheKernelFormTogglesAuthorized) {
    TempDir dir;
    testing_support::add_usb_device(dir / "root", usb_test::rx888("2-1", "00f3"));
    auto device = dir / "root/sys/bus/usb/devices/2-1";
    write_file(device / "authorized", "");
    struct Counting : usb_binder::SysfsDeviceManager {
        using SysfsDeviceManager::SysfsDeviceManager;
        // Keeps the real sysfs steps but drops the wait between them.
        void pause(int) override {}
    } m(dir / "root");
    EXPECT_EQ(usb_binder::answer_request(start_up, m),
              "OK RX-888 in its start-up state (04b4:00f3): disabled and enabled");
    // A single character is left because the second write replaces the first; had the enable been
    // missed, the file would still hold 0.
    EXPECT_EQ(read_file(device / "authorized"), "1");  // "0", then "1"
    // A different device at that port now is not the one asked for.
    EXPECT_EQ(usb_binder::answer_request("USB\\VID_04B4&PID_00F1\\2-1", m),
              "FAILED RX-888 running its firmware (04b4:00f1): the device node was not found (no such USB device)");
}

// A request folder with a serving thread, and this process standing as the running service.
struct ReplugTest : ::testing::Test {
    // Declared first because the members below build their paths from it, and so destroyed last,
    // after they are done with it.
    TempDir dir;
    // In place before SetUp asks for the service folder, which then lies inside the temporary
    // tree.
    ScopedEnv data{"PROGRAMDATA", (dir / "data").string()};
    FakeManager manager;
    us::Log log{dir / "logs" / "usb-service.txt"};

    void SetUp() override {
        ::chmod(dir.path().c_str(), 0755);  // other accounts reach the request folder
        // Only the parent is made here. The request folder is left to each test, since some check
        // how prepare() creates it or refuses one that already exists.
        fs::create_directories(us::service_folder());
    }
    // Writes the pid file by which the client recognises a running service. The start time stands
    // next to the pid because a pid alone may later be given to another process.
    void pretend_running() {
        unsigned long long start = 0;
        platform::process_start(static_cast<unsigned long>(::getpid()), start);
        std::ofstream(us::service_folder() / "MorlithUSB.pid") << ::getpid() << ' ' << start << '\n';
    }
    // Lists file names by their ending, in whatever order the directory gives them. If the folder
    // cannot be opened, the error code turns the loop into an empty one instead of throwing. Case
    // counts: 1-3.REQUEST does not end in .request.
    std::vector<std::string> entries(const std::string& suffix) {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(us::replug_folder(), ec)) {
            std::string n = e.path().filename().string();
            // The length test comes first because the sizes are unsigned: for a name shorter than
            // the suffix the subtraction would wrap and compare would throw.
            if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
                names.push_back(n);
        }
        return names;
    }
};

// Runs a shell script as nobody, without supplementary groups. The word sh fills $0, so arg
// arrives as $1. False can mean that the script failed or that it could not be run at all, so
// callers check for root and setpriv beforehand and skip.
bool as_nobody(const std::string& script, const std::string& arg) {
    if (::geteuid() != 0 || platform::find_program("setpriv").empty()) return false;
    auto run = platform::run_captured({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/sh", "-c",
                                       script, "sh", arg},
                                      {}, 20, nullptr, 1 << 16);
    return run.exit_code == 0;
}

TEST_F(ReplugTest, TheClientWithoutServiceWritesNothing) {
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    std::string message;
    EXPECT_EQ(us::state(), "absent");
    EXPECT_FALSE(us::replug(start_up, 15, message));
    EXPECT_EQ(message, "the USB service is not running");
    // The check for a running service comes before the request is placed, so nothing is left
    // waiting for a service that starts later.
    EXPECT_TRUE(fs::is_empty(us::replug_folder()));
    // A pid file of a process that is gone is no running service.
    std::ofstream(us::service_folder() / "MorlithUSB.pid") << 999999 << ' ' << 1 << '\n';
    EXPECT_FALSE(us::replug(start_up, 15, message));
    EXPECT_EQ(message, "the USB service is not running");
}

// us::replug blocks until its answer arrives, so the serving side needs a thread of its own. The
// results are compared after the join, when the folder and the log are at rest.
TEST_F(ReplugTest, ARequestIsServedThroughTheFolder) {
    us::RequestFolder folder(us::replug_folder());
    EXPECT_EQ(folder.prepare(), "replug requests are taken in " + us::replug_folder().string() + "\n");
    pretend_running();
    std::atomic<bool> done{false};
    std::thread service([&] {
        while (!done) {
            usb_binder::serve_requests(folder, manager, log);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    std::string message;
    bool ok = us::replug(start_up, 15, message);
    std::string rtl_message, empty_message;
    // The client turns the first word of the answer into its return value and passes on the rest:
    // "FAILED not an RX-888" becomes false and "not an RX-888".
    bool rtl = us::replug("USB\\VID_0BDA&PID_2838\\1-1", 15, rtl_message);
    bool empty = us::replug("", 15, empty_message);
    done = true;
    service.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "RX-888 in its start-up state (04b4:00f3): disabled and enabled");
    EXPECT_FALSE(rtl);
    EXPECT_EQ(rtl_message, "not an RX-888");
    EXPECT_FALSE(empty);
    EXPECT_EQ(empty_message, "the request names no device");
    // Refused requests are tidied up like the served one: neither a request nor an answer file
    // remains.
    EXPECT_TRUE(fs::is_empty(us::replug_folder()));
    std::string text = read_file(dir / "logs" / "usb-service.txt");
    EXPECT_NE(text.find(".request: OK RX-888 in its start-up state (04b4:00f3): disabled and enabled\n"), std::string::npos)
        << text;
}

TEST_F(ReplugTest, ARequestIsNeverSeenHalfPlaced) {
    // A service scanning without pause must never find a request it would refuse.
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    pretend_running();
    usb_binder::ReplugLimit limit;
    // Raised above the 40 requests below, all from one account; with the default limit some of
    // them would be turned down for their number.
    limit.per_minute = 1000;
    std::atomic<bool> done{false};
    // There is no sleep in this loop, so a scan can fall at any moment while the client is placing
    // its file.
    std::thread service([&] {
        while (!done) usb_binder::serve_requests(folder, manager, log, &limit);
    });
    int answered = 0;
    for (int i = 0; i < 40; ++i) {
        std::string message;
        if (us::replug(start_up, 15, message)) ++answered;
    }
    done = true;
    service.join();
    EXPECT_EQ(answered, 40);
    // The log uses this word for a file the service would not read, which is how a request caught
    // half placed would show up.
    EXPECT_EQ(read_file(dir / "logs" / "usb-service.txt").find("refused"), std::string::npos);
}

// The pid file claims a service but nobody serves the folder, so the client runs into its time
// limit.
TEST_F(ReplugTest, AnUnansweredRequestTimesOutAndIsRemoved) {
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    pretend_running();
    std::string message;
    EXPECT_FALSE(us::replug(start_up, 0.7, message));
    // The message gives whole seconds, cut off and not rounded: 0.7 becomes 0.
    EXPECT_EQ(message, "the USB service did not answer within 0 s");
    // The client takes its request back, or a service scanning later would replug the device for
    // someone who has stopped waiting.
    EXPECT_TRUE(fs::is_empty(us::replug_folder()));
}

TEST_F(ReplugTest, AnotherUsersForgedAnswerIsNotBelieved) {
    if (::geteuid() != 0 || platform::find_program("setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    pretend_running();
    std::string message;
    bool ok = true;
    // The client runs in the background so that the test can act while it waits.
    std::thread client([&] { ok = us::replug(start_up, 20, message); });
    ASSERT_TRUE(eventually([&] { return !entries(".request").empty(); }));
    std::string name = entries(".request").front();
    // ".request" has 8 characters, so 77-1.request would give 77-1 and the answer name 77-1.done,
    // the very file the client is waiting for.
    fs::path forged = us::replug_folder() / (name.substr(0, name.size() - 8) + ".done");
    ASSERT_TRUE(as_nobody("printf 'OK forged' > \"$1\"; chmod 600 \"$1\"", forged.string()));
    // Leaves the client time to come across the forged file before the real answer exists.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // The client has seen the forged answer and still waits; the service replaces it.
    usb_binder::serve_requests(folder, manager, log);
    client.join();
    EXPECT_TRUE(ok);
    // The text is the service's own, which shows that the client went by more than the file's name
    // and its leading OK.
    EXPECT_EQ(message, "RX-888 in its start-up state (04b4:00f3): disabled and enabled");
}

TEST_F(ReplugTest, AnswersBelongToWhoeverAsked) {
    if (::geteuid() != 0 || platform::find_program("setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    fs::path request = us::replug_folder() / "77-1.request";
    // Two layers of escaping apply: C++ halves the backslashes, then printf halves them again and
    // turns \r\n into a line end. The file holds USB\VID_0BDA&PID_2838\1-1 followed by CR and LF.
    ASSERT_TRUE(as_nobody("printf 'USB\\\\VID_0BDA&PID_2838\\\\1-1\\r\\n' > \"$1\"", request.string()));
    usb_binder::serve_requests(folder, manager, log);
    struct stat st {};
    fs::path answer = us::replug_folder() / "77-1.done";
    ASSERT_EQ(::stat(answer.c_str(), &st), 0);
    // The service runs as root here, yet the answer must not stay root's: with mode 0600 only its
    // owner, the account that asked, can read it.
    EXPECT_NE(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(answer), "FAILED not an RX-888");
    EXPECT_FALSE(fs::exists(request));
}

TEST_F(ReplugTest, LinkedRequestsAreNeverRead) {
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    write_file(us::replug_folder() / "secret", "USB\\VID_04B4&PID_00F3\\2-1\n");
    fs::create_symlink(us::replug_folder() / "secret", us::replug_folder() / "1-1.request");
    // A hard link looks like a plain file, but its link count is 2, and the service goes by that
    // count.
    fs::create_hard_link(us::replug_folder() / "secret", us::replug_folder() / "1-2.request");
    // The upper-case ending is not taken for a request, so this file is neither answered nor
    // removed by the serving pass.
    write_file(us::replug_folder() / "1-3.REQUEST", "USB\\VID_04B4&PID_00F3\\2-1\n");
    usb_binder::serve_requests(folder, manager, log);
    EXPECT_TRUE(manager.steps.empty());
    EXPECT_TRUE(entries(".done").empty());
    EXPECT_TRUE(fs::exists(us::replug_folder() / "secret"));
    EXPECT_TRUE(fs::exists(us::replug_folder() / "1-3.REQUEST"));
    // symlink_status looks at the link itself. A plain exists would follow it to the secret file,
    // which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(us::replug_folder() / "1-1.request")));
    std::string text = read_file(dir / "logs" / "usb-service.txt");
    EXPECT_NE(text.find("replug request 1-2.request refused: not a plain file with one link"), std::string::npos) << text;
}

TEST_F(ReplugTest, OldFilesAreCleanedUp) {
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    // Serving passes over this name, so only its age can get it removed.
    write_file(us::replug_folder() / "1-3.REQUEST", "x\n");
    write_file(us::replug_folder() / "1-4.done", "OK x");
    // Well past ten minutes: the clean-up reads the coarse clock, a tick behind this one.
    fs::last_write_time(us::replug_folder() / "1-3.REQUEST", fs::file_time_type::clock::now() - std::chrono::seconds(700));
    folder.clean_up();
    EXPECT_FALSE(fs::exists(us::replug_folder() / "1-3.REQUEST"));
    // A fresh answer has to survive the clean-up, as its client may not have read it yet.
    EXPECT_TRUE(fs::exists(us::replug_folder() / "1-4.done"));
}

TEST_F(ReplugTest, AFolderOfTheWrongModeOrOwnerIsRefused) {
    fs::create_directories(us::replug_folder());
    ::chmod(us::replug_folder().c_str(), 0777);
    us::RequestFolder open(us::replug_folder());
    EXPECT_NE(open.prepare().find("is refused"), std::string::npos);
    EXPECT_FALSE(open.usable());
    // Only root can give a folder away, so the check on the owner is confined to this branch.
    if (::geteuid() == 0) {
        ::chmod(us::replug_folder().c_str(), 01733);
        ASSERT_EQ(::chown(us::replug_folder().c_str(), 65534, 65534), 0);
        // The mode is right this time, so the foreign owner alone makes the folder unusable.
        us::RequestFolder foreign(us::replug_folder());
        foreign.prepare();
        EXPECT_FALSE(foreign.usable());
    }
    fs::remove(us::replug_folder());
    us::RequestFolder fresh(us::replug_folder());
    fresh.prepare();
    EXPECT_TRUE(fresh.usable());
    // Others may enter the folder and create files but not list it, and the sticky bit keeps
    // accounts from deleting each other's files. The mode must be exact whatever the umask: 022
    // applied to 01733 would leave 01711 and shut the clients out.
    EXPECT_EQ(fs::status(us::replug_folder()).permissions() & fs::perms::mask, static_cast<fs::perms>(01733));
}

TEST(UsbServiceLog, RotatesPastOneMebibyteAndSkipsBlankLines) {
    TempDir dir;
    us::Log log(dir / "logs" / "usb-service.txt");
    log.line("first\n\nsecond\n");
    std::string text = read_file(dir / "logs" / "usb-service.txt");
    ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    // The stamp with its trailing space takes 20 characters, so the text of a line begins at index
    // 20.
    EXPECT_EQ(text.substr(0, 20), text.substr(text.find('\n') + 1, 20));  // one stamp for both
    EXPECT_EQ(text.substr(20, 6), "first\n");
    write_file(dir / "logs" / "usb-service.txt.old", "older");
    // 0x100001 is 1048577, one byte more than a mebibyte.
    write_file(dir / "logs" / "usb-service.txt", std::string(0x100001, 'x'));
    log.line("after");
    // The size shows that the full log has replaced the earlier .old file, so just one old log is
    // kept.
    EXPECT_EQ(fs::file_size(dir / "logs" / "usb-service.txt.old"), 0x100001u);
    EXPECT_EQ(read_file(dir / "logs" / "usb-service.txt").substr(20), "after\n");
}

}  // namespace

// One account asking again and again gets its answers, but only a few replugs a minute
// are done and its flood takes one line of the service's log.
TEST_F(ReplugTest, AFloodFromOneAccountIsRefusedWithOneLogLine) {
    us::RequestFolder folder(us::replug_folder());
    folder.prepare();
    // The files, 9-100 to 9-139, are all written by this process and so count against one account.
    for (int i = 0; i < 40; ++i)
        write_file(us::replug_folder() / ("9-" + std::to_string(100 + i) + ".request"), "USB\\VID_04B4&PID_00F3\\2-1\n");
    usb_binder::ReplugLimit limit;
    // A single pass has to answer the whole batch, refusals included.
    usb_binder::serve_requests(folder, manager, log, &limit);
    EXPECT_TRUE(entries(".request").empty());
    const auto answers = entries(".done");
    EXPECT_EQ(answers.size(), 40u);
    int refused = 0;
    for (const auto& name : answers)
        refused += read_file(us::replug_folder() / name) == "FAILED too many replug requests; try again in a minute";
    EXPECT_EQ(refused, 40 - limit.per_minute);
    const std::string text = read_file(dir / "logs" / "usb-service.txt");
    // Each replug that is done takes a line, and all refusals together take one more. With a limit
    // of 3, for instance, 37 requests would be refused and the log would have 4 lines.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), limit.per_minute + 1) << text;
}

// The machine-wide firmware lock is the service's file, shared with the engines' group only:
// an account of that group opens it for writing and locks it, any other cannot open it.
TEST_F(ReplugTest, TheFirmwareLockIsMadeForTheEnginesGroupOnly) {
    const fs::path lock = us::firmware_lock();
    EXPECT_EQ(lock, us::service_folder() / "morlith-usb-firmware.lock");
    // Without root a file can only be given to a group the process belongs to, so its own group
    // stands in.
    const gid_t group = ::geteuid() == 0 ? us::engine_group() : ::getegid();
    // A file left with other rights is mended.
    write_file(lock, "");
    ::chmod(lock.c_str(), 0644);
    EXPECT_EQ(us::prepare_firmware_lock(lock, group),
              "firmware lock " + lock.string() + " is open to the engines of group " + std::to_string(group) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // Masking with 07777 lets a stray set-id or sticky bit fail the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_gid, group);
    if (::geteuid() != 0 || platform::find_program("setpriv").empty()) GTEST_SKIP() << "needs root and setpriv";
    ::chmod(us::service_folder().c_str(), 0755);
    // Tries the lock as nobody, either with the given supplementary group or with none, so the
    // group is the only difference between the two calls.
    auto as_nobody_in = [&](const std::string& groups) {
        std::vector<std::string> argv{"setpriv", "--reuid=nobody", "--regid=nogroup"};
        argv.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
        // Descriptor 3 is opened for reading and writing, then flock -n takes the lock or fails at
        // once. A failed open and a failed lock both give a non-zero exit.
        argv.insert(argv.end(), {"/bin/sh", "-c", "exec 3<>\"$1\" && flock -n 3", "sh", lock.string()});
        return platform::run_captured(argv, {}, 20, nullptr, 1 << 16).exit_code == 0;
    };
    EXPECT_TRUE(as_nobody_in(std::to_string(group)));
    EXPECT_FALSE(as_nobody_in(""));
    // A planted link is never followed nor given away.
    fs::remove(lock);
    // The link points to a file that does not exist. Following it while creating the lock would
    // make that file, which the last check would notice.
    fs::create_symlink(dir / "elsewhere", lock);
    EXPECT_NE(us::prepare_firmware_lock(lock, group).find("could not be made"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}
