// The setup verbs as a user runs them: the service program (the shell with the setup
// hook) in a test root, with the data folder, unit folders and product key file moved
// there, stand-ins for systemctl, loginctl and useradd that record their calls, and the
// account files of a mount namespace of the test's own (a station owner "ham", 1500,
// and the service account that useradd adds).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "platform/installed.hpp"
#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"

namespace {
namespace fs = std::filesystem;
using testing_support::bin;
using testing_support::eventually;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// An account's user manager (--user -M NAME@, while the test runs user_managers) starts a
// unit's program as that account when the unit's ConditionUser= is theirs, as systemd does.
const char* const systemctl_stand_in = R"SH(#!/bin/sh
echo "systemctl $*" >> "$STAND_IN_ROOT/calls"
if [ "$1" = --user ] && [ "$4" = start ] && [ -p "$STAND_IN_ROOT/managers" ]; then
  unit="$VELLIX_USER_UNIT_DIR/$5"
  id=$(id -u "${3%@}") || exit 1
  [ "$(sed -n 's/^ConditionUser=//p' "$unit")" = "$id" ] || exit 0
  echo "$id $(sed -n 's/^ExecStart="\(.*\)"$/\1/p' "$unit")" > "$STAND_IN_ROOT/managers"
  exit 0
fi
[ "$1" = daemon-reload ] && [ -e "$STAND_IN_ROOT/crash" ] && kill -SEGV "$(cat "$STAND_IN_ROOT/pid")" && sleep 5
case "$1" in
  is-active) cat "$STAND_IN_ROOT/state" 2>/dev/null || echo inactive ;;
  start) if [ -e "$STAND_IN_ROOT/start-fails" ]; then echo failed; else echo active; fi > "$STAND_IN_ROOT/state" ;;
  stop) echo inactive > "$STAND_IN_ROOT/state" ;;
esac
exit 0
)SH";

// Keeps its state in files: seat-user holds the id of the person at the seat, and a file in
// lingering/ named after an account means that account lingers. A test sets up a situation by
// writing such a file and reads the outcome the same way. Without the file, show-seat and
// show-user complain on standard error and end with 1.
const char* const loginctl_stand_in = R"SH(#!/bin/sh
echo "loginctl $*" >> "$STAND_IN_ROOT/calls"
case "$1" in
  show-seat) [ -e "$STAND_IN_ROOT/seat-user" ] && echo c1 && exit 0; echo "No seat" >&2; exit 1 ;;
  show-session) cat "$STAND_IN_ROOT/seat-user" ;;
  show-user) [ -e "$STAND_IN_ROOT/lingering/$2" ] && echo yes && exit 0
             echo "Failed to get user: User $2 is not logged in or lingering" >&2; exit 1 ;;
  enable-linger) mkdir -p "$STAND_IN_ROOT/lingering" && touch "$STAND_IN_ROOT/lingering/$2" ;;
  disable-linger) rm -f "$STAND_IN_ROOT/lingering/$2" ;;
esac
)SH";

// The accounts' user managers, outside the verbs' process tree: each line asks for a
// program run as an account.
const char* const user_managers_stand_in = R"SH(
mkfifo "$STAND_IN_ROOT/managers.new" && mv "$STAND_IN_ROOT/managers.new" "$STAND_IN_ROOT/managers" || exit 1
echo up
while :; do
  while read -r id program; do
    setpriv --reuid="$id" --regid="$id" --clear-groups "$program" 600 </dev/null >/dev/null 2>&1 &
  done < "$STAND_IN_ROOT/managers"
done
)SH";

// Writes into the namespace's account files, as the real one would.
const char* const useradd_stand_in = R"SH(#!/bin/sh
echo "useradd $*" >> "$STAND_IN_ROOT/calls"
echo "vellix:x:990:990:Vellix web SDR:/nonexistent:/usr/sbin/nologin" >> /etc/passwd
echo "vellix:x:990:" >> /etc/group
)SH";

// Runs the rest of the arguments with the test's account files over the system's.
const char* const in_namespace =
    R"(mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group && shift 2 && echo $$ > "$STAND_IN_ROOT/pid" && exec "$@")";

// What a finished command left behind. The code starts at -1, which no program can return as its
// exit status.
struct Ran {
    int code = -1;
    std::string out;
};

// The running copies of `program` (as `account`, when given).
std::vector<pid_t> programs_of(const fs::path& program, std::optional<uid_t> account = std::nullopt) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code gone;
        struct stat st {};
        // The exe link names the file a process runs, whatever its arguments say. Entries of /proc
        // that are no processes, and processes that end during the walk, give an empty path and
        // are passed over. The owner of the /proc folder tells which account runs the program.
        if (fs::read_symlink(entry.path() / "exe", gone) != program || ::stat(entry.path().c_str(), &st) != 0) continue;
        // The name is a process id here. /proc/self leads to the test program, so it could match,
        // and make stoi throw, just when a caller asked for the test program itself.
        if (!account || st.st_uid == *account) found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// `first` is in `text`, and `then` after it.
bool in_order(const std::string& text, const std::string& first, const std::string& then) {
    // The search for the second text starts behind the first occurrence of the first, so the two
    // cannot overlap.
    auto at = text.find(first);
    return at != std::string::npos && text.find(then, at + first.size()) != std::string::npos;
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

struct Station : ::testing::Test {
    TempDir dir;
    // A copy laid out as an installed one: programs in bin/, the page in share/vellix/www.
    fs::path copy = dir / "usr" / "bin";
    fs::path programdata = dir / "programdata";
    // SetUp makes programdata but not this folder below it, so a test can see whether a verb
    // created it.
    fs::path data = programdata / platform::web_sdr_folder_name;
    fs::path units = dir / "units";
    fs::path user_units = dir / "user-units";
    fs::path tools = dir / "tools";
    fs::path calls = dir / "calls";
    // VELLIX_NFT names a file that SetUp does not make, so an install reports nft as not
    // installed. SUDO_UID and PKEXEC_UID are taken out because the suite may itself run under
    // sudo, and the person who started it would then become the station owner.
    ScopedEnv env[12] = {
        {"PROGRAMDATA", programdata.string()},
        {"VELLIX_UNIT_DIR", units.string()},
        {"VELLIX_USER_UNIT_DIR", user_units.string()},
        {"VELLIX_PRODUCTS", (dir / "etc-vellix" / "products").string()},
        {"VELLIX_SYSTEMCTL", (tools / "systemctl").string()},
        {"VELLIX_LOGINCTL", (tools / "loginctl").string()},
        {"VELLIX_USERADD", (tools / "useradd").string()},
        {"VELLIX_NFT", (tools / "no-nft").string()},
        {"STAND_IN_ROOT", dir.path().string()},
        {"SUDO_UID", std::nullopt},
        {"PKEXEC_UID", std::nullopt},
        {"VELLIX_SETUP_TRACE", std::nullopt},
    };

    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the verbs need root (a mount namespace for the test's account files)";
        fs::create_directories(copy);
        fs::create_directories(dir / "usr" / "share" / platform::web_sdr_package_name / "www");
        write_file(dir / "usr" / "share" / platform::web_sdr_package_name / "www" / "index.html", "<!doctype html>\n");
        // Others need search permission on the temporary folder so that the service account can
        // walk down to the programs. With the folder closed, an install would refuse the copy, as
        // InstallRefusesACopyTheServiceAccountCannotRun shows for a folder further down.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(programdata);
        fs::create_directories(tools);
        // Both names get the same driver program; its broker copy is replaced by sleep in tests
        // that need a broker to keep running.
        for (const char* name : {platform::installed::web_sdr_program, platform::installed::broker_program})
            fs::copy_file(bin("vellix-setup-driver"), copy / name);
        stand_in("systemctl", systemctl_stand_in);
        stand_in("loginctl", loginctl_stand_in);
        stand_in("useradd", useradd_stand_in);
        write_file(dir / "passwd", read_file("/etc/passwd") + "ham:x:1500:1500:Ham:/nonexistent:/bin/sh\n");
        write_file(dir / "group", read_file("/etc/group") + "ham:x:1500:\n");
        // A trial run of the whole wrapper. Where mount namespaces are not allowed, the test is
        // skipped here instead of failing later for an unrelated reason.
        if (exec({"true"}).code != 0) GTEST_SKIP() << "no mount namespace here (unshare -m)";
    }

    // The user managers run until the test ends, and what they started with them.
    std::unique_ptr<platform::Child> user_managers() {
        // Started outside exec(), so the managers outlive the single verb runs. The caller has to
        // hold on to the returned child for as long as it wants programs started.
        auto managers = platform::Child::start({"sh", "-c", user_managers_stand_in}, {});
        char up[8];
        EXPECT_GT(managers->read_some(up, sizeof up, 10000), 0);
        return managers;
    }

    void stand_in(const std::string& name, const char* text) {
        write_file(tools / name, text);
        // Owner permissions are enough, since the verbs that call these tools run as root.
        fs::permissions(tools / name, fs::perms::owner_all);
    }

    // Adds an account together with a group of the same name and number. The next exec() sees it,
    // because each run mounts the two files afresh.
    void add_account(const std::string& name, int id) {
        write_file(dir / "passwd", read_file(dir / "passwd") + name + ":x:" + std::to_string(id) + ":" +
                                       std::to_string(id) + "::/nonexistent:/bin/sh\n");
        write_file(dir / "group", read_file(dir / "group") + name + ":x:" + std::to_string(id) + ":\n");
    }

    // A program in the test's mount namespace; its standard output.
    Ran exec(const std::vector<std::string>& program) {
        // The second "sh" fills $0, so the account files become $1 and $2. The script mounts them,
        // shifts them away and replaces itself with the rest of the arguments. The program thus
        // keeps the process id saved in the pid file, and its exit code comes back unchanged. The
        // mounts end with the namespace.
        std::vector<std::string> argv{"unshare", "-m", "sh", "-c", in_namespace, "sh", (dir / "passwd").string(),
                                      (dir / "group").string()};
        argv.insert(argv.end(), program.begin(), program.end());
        auto r = platform::run_captured(argv, {}, 120, nullptr, 1 << 20);
        return {r.exit_code, r.output};
    }

    Ran vellix(const std::vector<std::string>& args) {
        std::vector<std::string> program{(copy / platform::installed::web_sdr_program).string()};
        program.insert(program.end(), args.begin(), args.end());
        return exec(program);
    }

    std::string unit() { return read_file(units / "vellix.service"); }
    std::string broker_unit() { return read_file(user_units / "vellix-broker.service"); }
    std::string called() { return read_file(calls); }

    // Uses lstat, so a link is described itself and not its target. A path that is missing gives a
    // zeroed result, which looks like root's but matches none of the modes the tests expect.
    static struct stat stat_of(const fs::path& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st;
    }
};

// A verb is recognised by its exact spelling, so --Install goes on to the program, and so do
// --product and --remove-settings when no verb comes with them. A verb with a missing or unfit
// argument ends with 2 and does not reach the program.
TEST_F(Station, ArgumentsThatAreNoVerbReachTheProgramAndBadUsageIsRefused) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{}, 0, "body:\n"},
        {{"--help"}, 0, "body: --help\n"},
        {{"--Install"}, 0, "body: --Install\n"},
        {{"--product", "Morlith"}, 0, "body: --product Morlith\n"},
        {{"--remove-settings"}, 0, "body: --remove-settings\n"},
        {{"--set-owner"}, 2, ""},
        {{"--set-owner", "foo"}, 2, "not an account: foo\n"},
        {{"--set-owner", "4242"}, 2, "not an account: 4242\n"},  // an id no account has
        {{"--set-owner", "0"}, 2,
         "not a person's account: root (0); the station owner is an ordinary account, from id 1000 to 60000\n"},
        {{"--set-owner", "1"}, 2,
         "not a person's account: daemon (1); the station owner is an ordinary account, from id 1000 to 60000\n"},
        {{"--set-owner", "65534"}, 2,
         "not a person's account: nobody (65534); the station owner is an ordinary account, from id 1000 to 60000\n"},
        // Names as well as ids, with the same refusals.
        {{"--set-owner", "nobody"}, 2,
         "not a person's account: nobody (65534); the station owner is an ordinary account, from id 1000 to 60000\n"},
        {{"--set-owner", "root"}, 2,
         "not a person's account: root (0); the station owner is an ordinary account, from id 1000 to 60000\n"},
        {{"--stay-on-air"}, 2, ""},
        {{"--stop-all"}, 0, ""},
        {{"--start-all"}, 0, ""},
    };
    // The cases share one folder, so the two checks after the loop speak for the whole table.
    for (const auto& c : cases) {
        Ran r = vellix(c.args);
        EXPECT_EQ(r.code, c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, c.out);
    }
    EXPECT_FALSE(fs::exists(data));  // nothing of these touched the data folder
    EXPECT_FALSE(fs::exists(calls));  // nor the system (no service installed to start or stop)

    // This one has to come after the two checks above: a well-formed --stay-on-air makes the data
    // folder before it finds that there is no owner, and so fails with 1 and not with 2.
    Ran r = vellix({"--stay-on-air", "on"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "made " + data.string() + "\nno station owner\n");
}

// The service program itself carries the verbs.
TEST_F(Station, ServiceProgramAnswersTheVerbsBeforeItsOwnCommandLine) {
    // Puts the real service program where SetUp had placed the driver. The cases below expect the
    // same codes and sentences as the driver gives.
    fs::copy_file(bin("vellix"), copy / platform::installed::web_sdr_program, fs::copy_options::overwrite_existing);
    platform::Child::Options merged;
    // Standard error is joined to the output, so the text that must open with the usage line is
    // whatever came first on either stream.
    merged.merge_errors = true;
    auto help = platform::run_captured({(copy / platform::installed::web_sdr_program).string(), "--help"}, merged, 60, nullptr, 1 << 16);
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.output.rfind("usage: vellix ", 0), 0u) << help.output;
    // What --set-owner takes (the manual page is made from this text).
    EXPECT_TRUE(has(help.output, "  vellix --set-owner ACCOUNT make the account (a user name or id)")) << help.output;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {{"--set-owner", "foo"}, 2, "not an account: foo\n"},
        {{"--stay-on-air", "on"}, 1, "made " + data.string() + "\nno station owner\n"},
    };
    for (const auto& c : cases) {
        Ran r = vellix(c.args);
        EXPECT_EQ(r.code, c.code) << c.args[0];
        EXPECT_EQ(r.out, c.out);
    }
}

// One station's whole life in order: a first install for one product, a second for the other, the
// first product leaving, then the last. Later steps rely on what earlier ones registered and
// wrote, so they cannot be reordered.
TEST_F(Station, InstallRecordsTheOwnerInstallsBothUnitsAndUninstallRemovesThem) {
    // Plays the part of sudo run by ham, which is where setup learns who becomes the station
    // owner.
    ScopedEnv sudo{"SUDO_UID", "1500"};
    Ran first = vellix({"--install", "--product", "Morlith"});
    ASSERT_EQ(first.code, 0) << first.out;
    std::string program = (copy / platform::installed::web_sdr_program).string();
    // Some entries are wrapped in std::string because the loop's braced list needs one element
    // type; adding a bare literal beside the joined strings would not compile.
    for (const std::string& line :
         {"made " + data.string(), std::string("station owner: ham (1500), who is signed in to this session"),
          std::string("sharing waits for Morlith's first start (its one-time notice switches it on)"),
          "service Vellix: \"" + program + "\" --service as vellix, started at boot",
          "folder rules set on " + data.string(), std::string("firewall: nft is not installed, so no rule was added"),
          std::string("user unit vellix-broker.service for ham, started with their session"),
          std::string("stay on the air: off"), std::string("service Vellix started")})
        EXPECT_TRUE(has(first.out, line + "\n")) << line << "\n" << first.out;
    EXPECT_FALSE(has(first.out, "steps that reported a problem"));

    // What the settings program and the service read.
    EXPECT_EQ(read_file(data / "vellix.json"), "{\"sharing\": false, \"sharing_pending\": true}\n");
    // The id comes first and the name second, both lines ending in CR LF.
    EXPECT_EQ(read_file(data / "owner"), "1500\r\nham\r\n");
    struct Expect {
        fs::path path;
        uid_t uid;
        gid_t gid;
        mode_t mode;
    } modes[] = {
        {data, 990, 990, 0751},
        {data / "vellix.json", 990, 990, 0600},
        {data / "owner", 0, 0, 0644},
        {data / "logs", 990, 1500, 0750},
        {data / "run", 990, 1500, 0750},
        {data / "logs" / "setup.txt", 0, 1500, 0640},
    };
    for (const auto& m : modes) {
        struct stat st = stat_of(m.path);
        EXPECT_EQ(st.st_uid, m.uid) << m.path;
        EXPECT_EQ(st.st_gid, m.gid) << m.path;
        // The mask keeps the permission bits and drops the file type that st_mode also holds.
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    }
    // The pattern is tied to the start of the text: the journal must open with the line about the
    // new folder, stamped with date and time.
    std::string journal = read_file(data / "logs" / "setup.txt");
    EXPECT_TRUE(std::regex_search(journal, std::regex("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d made " +
                                                      data.string() + "\n")))
        << journal;

    std::string service = unit();
    // Entries ending in a line break check that the value stops there: CapabilityBoundingSet must
    // be empty. In ExecStartPre, systemd reads "-" as a failure that does not matter and "+" as
    // full privileges. Opening the port needs those, since the service itself runs as vellix
    // without capabilities.
    for (const std::string& key :
         {std::string("Type=notify"), "ExecStart=\"" + program + "\" --service", std::string("User=vellix"),
          "ExecStartPre=-+\"" + program + "\" --open-port\n", std::string("LimitNOFILE=65536\n"),
          std::string("SupplementaryGroups=ham"), std::string("After=network-online.target"),
          std::string("Restart=on-failure"), std::string("RestartSec=10"), std::string("TimeoutStopSec=5"),
          std::string("NoNewPrivileges=yes"), std::string("CapabilityBoundingSet=\n"),
          std::string("ProtectSystem=strict"), "ReadWritePaths=" + data.string(),
          std::string("RuntimeDirectory=") + platform::web_sdr_folder_name, "Environment=\"PROGRAMDATA=" + programdata.string() + "\""})
        EXPECT_TRUE(has(service, key)) << key;
    // The broker unit is enabled for the user managers of all accounts at once, so this condition
    // is what keeps it from starting for anyone but ham.
    EXPECT_TRUE(has(broker_unit(), "ConditionUser=1500\n"));
    EXPECT_TRUE(has(broker_unit(), "WantedBy=default.target\n"));
    EXPECT_TRUE(has(broker_unit(), "ExecStart=\"" + (copy / platform::installed::broker_program).string() + "\"\n"));
    EXPECT_TRUE(has(broker_unit(), "Restart=on-failure\n"));  // a killed broker comes back
    // at once (listeners hear nothing meanwhile), however often
    EXPECT_TRUE(has(broker_unit(), "RestartSec=1\n"));
    EXPECT_TRUE(has(broker_unit(), "StartLimitIntervalSec=0\n"));
    // The path unit watches the settings file and triggers the service of the same name, which
    // runs --open-port. A changed port thus gets its firewall rule without another install.
    EXPECT_TRUE(has(read_file(units / "vellix-port.path"), "PathChanged=" + (data / "vellix.json").string() + "\n"));
    EXPECT_TRUE(has(read_file(units / "vellix-port.service"), "ExecStart=\"" + program + "\" --open-port\n"));
    // "--user -M ham@" addresses ham's own user manager from root's process, so the broker can
    // start in a session that is already open.
    for (const std::string& call :
         {std::string("useradd --system"), std::string("systemctl enable vellix.service"),
          std::string("systemctl --global enable vellix-broker.service"),
          std::string("systemctl start --no-block vellix.service"),
          std::string("systemctl enable --now vellix-port.path"),
          std::string("systemctl --user -M ham@ start vellix-broker.service")})
        EXPECT_TRUE(has(called(), call)) << call << "\n" << called();

    // systemd itself accepts both units, with the programs at their places.
    fs::create_directories(dir / "xdg-runtime");
    fs::permissions(dir / "xdg-runtime", fs::perms::owner_all);
    // The user-mode check below gets a private runtime folder of its own instead of that of
    // whoever runs the tests.
    ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "xdg-runtime").string()};
    Ran verified = exec({"systemd-analyze", "verify", (units / "vellix.service").string(),
                         (units / "vellix-port.path").string(), (units / "vellix-port.service").string()});
    EXPECT_EQ(verified.code, 0);
    EXPECT_EQ(verified.out, "");
    platform::Child::Options merged;
    merged.merge_errors = true;
    auto user = platform::run_captured(
        {"systemd-analyze", "--user", "verify", (user_units / "vellix-broker.service").string()}, merged, 60, nullptr,
        1 << 16);
    EXPECT_EQ(user.exit_code, 0);
    EXPECT_EQ(user.output, "");
    // Repeats the check of the service unit with standard error joined in. exec() returns standard
    // output alone, and complaints written to the other stream would be missed, so its wrapper is
    // spelled out here.
    auto system = platform::run_captured({"unshare", "-m", "sh", "-c", in_namespace, "sh", (dir / "passwd").string(),
                                          (dir / "group").string(), "systemd-analyze", "verify",
                                          (units / "vellix.service").string()},
                                         merged, 60, nullptr, 1 << 16);
    EXPECT_EQ(system.output, "");

    // A second run keeps the owner and the settings.
    write_file(data / "vellix.json", "{\"sharing\": true}\n");
    // Runs without a product name, which registers Vellix beside the Morlith of the first run. The
    // owner file is already there, so the owner is reported as kept, and the hand-written settings
    // must come through unchanged.
    Ran second = vellix({"--install"});
    ASSERT_EQ(second.code, 0) << second.out;
    EXPECT_TRUE(has(second.out, "station owner: ham (kept)\n")) << second.out;
    EXPECT_FALSE(has(second.out, "made "));
    EXPECT_FALSE(has(second.out, "sharing waits"));
    EXPECT_EQ(read_file(data / "vellix.json"), "{\"sharing\": true}\n");
    EXPECT_EQ(count_of(second.out, "service Vellix stopped\n"), 1u);

    // One product leaves: the service stays for the other, settings kept.
    Ran leave = vellix({"--uninstall", "--product", "Morlith", "--remove-settings"});
    EXPECT_EQ(leave.code, 0);
    // Vellix is still registered, so this run just takes Morlith off the list. --remove-settings
    // has no effect while another product uses the service.
    EXPECT_TRUE(has(leave.out, "Vellix stays for Vellix\n")) << leave.out;
    EXPECT_TRUE(fs::exists(data / "owner"));
    EXPECT_TRUE(fs::exists(units / "vellix.service"));

    // The last one removes everything, and says so on standard output only.
    Ran last = vellix({"--uninstall", "--remove-settings"});
    EXPECT_EQ(last.code, 0);
    for (const char* line : {"service Vellix removed\n", "tasks removed\n", "stay on the air: off\n"})
        EXPECT_TRUE(has(last.out, line)) << line << last.out;
    // "settings removed" and its line break are 17 characters, and they must be the very end of
    // the output. The size is tested first because the subtraction would wrap around on a shorter
    // text.
    EXPECT_TRUE(last.out.size() > 17 && last.out.substr(last.out.size() - 17) == "settings removed\n") << last.out;
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(units / "vellix.service"));
    EXPECT_FALSE(fs::exists(units / "vellix-port.path"));
    EXPECT_FALSE(fs::exists(units / "vellix-port.service"));
    EXPECT_FALSE(fs::exists(user_units / "vellix-broker.service"));
    // The calls file was not cleared in this test, so it holds the calls of all four runs.
    EXPECT_TRUE(has(called(), "systemctl disable vellix.service"));
    EXPECT_TRUE(has(called(), "systemctl --global disable vellix-broker.service"));
}

TEST_F(Station, ServiceThatDoesNotStartIsJournaledAndNamedAtTheEnd) {
    write_file(dir / "start-fails", "");
    write_file(dir / "seat-user", "1500\n");  // nobody ran sudo: the seat's user
    Ran r = vellix({"--install"});
    // A service that does not start is no reason to fail the install: the code stays 0 and the
    // closing line names the step.
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "station owner: ham (1500), who is signed in to this session\n")) << r.out;
    EXPECT_TRUE(has(r.out, "the Vellix service did not start: it is failed\n")) << r.out;
    EXPECT_FALSE(has(r.out, "service Vellix started"));
    EXPECT_TRUE(r.out.size() > 0 && has(r.out, "installed; steps that reported a problem: starting the service\n"));
}

// A copy in a home folder closed to others (Debian's 0700): the service account could
// not start it, so the install refuses before it stops or writes anything.
TEST_F(Station, InstallRefusesACopyTheServiceAccountCannotRun) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    // The unit text of a good install is kept for comparison, and the calls file is cleared next,
    // so a "systemctl stop" found later can come just from the refused run.
    const std::string installed = unit();
    fs::remove(calls);
    // Mode 0700 shuts out the vellix account at usr, the topmost folder it may not enter, and the
    // message must name that folder and not the program's own.
    fs::permissions(dir / "usr", fs::perms::owner_all, fs::perm_options::replace);
    Ran r = vellix({"--install"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.out, "--install: the vellix account could not run " + (copy / platform::installed::web_sdr_program).string() +
                               ": it may not enter " + (dir / "usr").string() +
                               ". Install the packages (apt install ./morlith_*.deb ./vellix_*.deb) and run vellix "
                               "--install from there\n"))
        << r.out;
    EXPECT_EQ(unit(), installed);
    EXPECT_FALSE(has(called(), "systemctl stop"));  // the running service is left alone

    // The page too: the service would refuse to start without it.
    fs::permissions(dir / "usr", fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
    // usr can be passed again and share cannot, so the check of the program succeeds and the
    // refusal comes from the check of the page.
    fs::permissions(dir / "usr" / "share", fs::perms::owner_all, fs::perm_options::replace);
    r = vellix({"--install"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.out, "--install: the vellix account could not read the listener page " +
                               (dir / "usr" / "share" / platform::web_sdr_package_name / "www" / "index.html").string() +
                               ": it may not enter " + (dir / "usr" / "share").string() + ". Install the packages"))
        << r.out;
}

// The fixture has removed the sudo and pkexec variables and there is no seat-user file, so neither
// way of finding an owner gives an answer. The service must still be installed and started; just
// the parts that belong to an owner are left out.
TEST_F(Station, InstallWithNobodySignedInHasNoOwnerAndNoBroker) {
    Ran r = vellix({"--install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "no station owner yet: nobody is signed in to this session; the first user to open Vellix "
                           "settings can become it\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "service Vellix started\n"));
    EXPECT_FALSE(has(r.out, "user unit"));
    EXPECT_FALSE(fs::exists(data / "owner"));
    EXPECT_FALSE(fs::exists(user_units / "vellix-broker.service"));
    EXPECT_FALSE(has(unit(), "SupplementaryGroups="));
    EXPECT_FALSE(has(called(), "systemctl --user"));
    // With no owner there is no group to let in, so the folder is closed to the group: 0700 here
    // against 0750 after an install with an owner.
    EXPECT_EQ(stat_of(data / "run").st_mode & 07777, 0700u);
}

TEST_F(Station, NewerCopyOfTheSpotterStaysInUse) {
    fs::path spotter = dir / "opt" / "bin";
    fs::create_directories(spotter);
    fs::create_directories(dir / "opt" / "share" / platform::web_sdr_package_name / "www");
    write_file(dir / "opt" / "share" / platform::web_sdr_package_name / "www" / "index.html", "<!doctype html>\n");
    for (const char* name : {platform::installed::web_sdr_program, platform::installed::broker_program}) fs::copy_file(copy / name, spotter / name);
    fs::create_directories(dir / "etc-vellix");
    // Written by hand as if the other product had registered its copy earlier. The key 99.0.0 1 is
    // above this program's own, so the registered copy wins although the verb runs from the folder
    // in usr.
    write_file(dir / "etc-vellix" / "products",
               "[Products]\nMorlith=" + spotter.string() + "\n[Versions]\nMorlith=99.0.0 1\n");
    Ran r = vellix({"--install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, std::string("Vellix from Morlith (99.0.0 1) is newer than this copy (") + platform::version +
                               " 1793221123): it stays in use\n"))
        << r.out;
    // The unit must start the program in opt, not the one that carried out the install.
    EXPECT_TRUE(has(unit(), "ExecStart=\"" + (spotter / platform::installed::web_sdr_program).string() + "\" --service\n"));
}

TEST_F(Station, OwnersGroupSharedWithOthersIsWarnedAbout) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    // kin has an id of their own, but their primary group is 1500, ham's. Since logs is opened to
    // that group, kin could read them as well.
    write_file(dir / "passwd", read_file(dir / "passwd") + "kin:x:1502:1500::/nonexistent:/bin/sh\n");
    Ran r = vellix({"--install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "warning: the station owner's group is shared with kin, who can read the logs too\n"))
        << r.out;
    // The warning counts as a step with a problem and is named in the closing line, yet the
    // install succeeds.
    EXPECT_TRUE(has(r.out, "installed; steps that reported a problem: folder modes\n")) << r.out;
}

// Two files carry the state: stay-on-air holds the choice, and linger holds the id of the account
// for which setup itself switched lingering on. Switching off consults the second, so that
// lingering which was there before is left alone.
TEST_F(Station, StayingOnTheAirLingersOnlyWhereSetupSwitchedItOn) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    // Clears the calls of the install, so that the checks below see what --stay-on-air did.
    fs::remove(calls);

    Ran on = vellix({"--stay-on-air", "on"});
    EXPECT_EQ(on.code, 0);
    EXPECT_TRUE(has(on.out, "switched lingering on for ham\nuser unit vellix-broker.service for ham, started with "
                            "their session\nstay on the air: on\n"))
        << on.out;
    EXPECT_EQ(read_file(data / "linger"), "1500\n");
    EXPECT_EQ(read_file(data / "stay-on-air"), "on\n");
    EXPECT_TRUE(fs::exists(dir / "lingering" / "ham"));
    // The owner's running user manager reads the unit just written (else systemd says it
    // "changed on disk").
    EXPECT_TRUE(has(called(), "systemctl --global enable vellix-broker.service\n"
                              "systemctl --user -M ham@ daemon-reload\n"))
        << called();

    Ran again = vellix({"--stay-on-air", "on"});  // already lingering: nothing switched
    EXPECT_FALSE(has(again.out, "switched lingering"));
    // The record from the first run must outlive a repeated "on"; if it were dropped because
    // nothing was switched this time, a later "off" would leave ham lingering.
    EXPECT_EQ(read_file(data / "linger"), "1500\n");

    Ran off = vellix({"--stay-on-air", "Off"});  // anything but "on" is off
    EXPECT_EQ(off.code, 0);
    EXPECT_TRUE(has(off.out, "switched lingering off for ham\nstay on the air: off\n")) << off.out;
    EXPECT_FALSE(fs::exists(data / "linger"));
    EXPECT_FALSE(fs::exists(data / "stay-on-air"));
    EXPECT_FALSE(fs::exists(dir / "lingering" / "ham"));

    // An owner who lingered before setup keeps lingering.
    fs::create_directories(dir / "lingering");
    // Made by the test and not by setup, this file stands for lingering that ham had switched on
    // before.
    write_file(dir / "lingering" / "ham", "");
    fs::remove(calls);
    EXPECT_EQ(vellix({"--stay-on-air", "on"}).code, 0);
    // Without this record the "off" below has no lingering to take back, which is why neither
    // loginctl verb may appear in the calls.
    EXPECT_FALSE(fs::exists(data / "linger"));
    EXPECT_EQ(read_file(data / "stay-on-air"), "on\n");
    EXPECT_EQ(vellix({"--stay-on-air", "off"}).code, 0);
    EXPECT_FALSE(has(called(), "enable-linger"));
    EXPECT_FALSE(has(called(), "disable-linger"));
    EXPECT_TRUE(fs::exists(dir / "lingering" / "ham"));
}

TEST_F(Station, FailedBrokerUnitUndoesTheLingerItSwitchedOn) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    fs::remove_all(user_units);
    // A plain file in the place of the unit folder makes writing below it fail even for root, whom
    // permission bits would not stop.
    write_file(user_units, "not a folder");
    Ran r = vellix({"--stay-on-air", "on"});
    EXPECT_EQ(r.code, 1);
    // Lingering is switched on before the broker unit is written. When the writing fails it has to
    // be switched off again, so both lines appear, and neither the record, the choice nor the
    // lingering itself remains.
    EXPECT_TRUE(has(r.out, "switched lingering on for ham\n")) << r.out;
    EXPECT_TRUE(has(r.out, "switched lingering off for ham\n")) << r.out;
    EXPECT_TRUE(has(r.out, "--stay-on-air: registering the broker unit: cannot write ")) << r.out;
    EXPECT_FALSE(has(r.out, "stay on the air: on"));
    EXPECT_FALSE(fs::exists(data / "linger"));
    EXPECT_FALSE(fs::exists(data / "stay-on-air"));
    EXPECT_FALSE(fs::exists(dir / "lingering" / "ham"));
}

// The broker program (a stand-in that waits) running as an account, as its user manager runs it.
std::unique_ptr<platform::Child> broker_as(const fs::path& program, int account) {
    // program has to be a copy of sleep, since it is given 600 as its argument. The same number
    // serves as user and group id.
    std::string id = std::to_string(account);
    auto child = platform::Child::start(
        {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", program.string(), "600"}, {});
    const fs::path exe = "/proc/" + std::to_string(child->id()) + "/exe";
    // setpriv replaces itself with the program and keeps its process id, so the exe link changes
    // from the one to the other. Returning before that would let a test look for a broker that
    // does not run yet.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        return fs::read_symlink(exe, ec) == program;
    }));
    return child;
}

TEST_F(Station, NewOwnerGetsTheUnitsGroupsLogsAndLinger) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    ASSERT_EQ(vellix({"--stay-on-air", "on"}).code, 0);
    add_account("kim", 1501);
    fs::remove(calls);
    // The previous owner's broker goes with the station; another account's stays.
    fs::copy_file("/bin/sleep", copy / platform::installed::broker_program, fs::copy_options::overwrite_existing);
    // Two brokers run from the same file under different accounts, so the path alone does not tell
    // them apart; the change of owner has to look at the account as well.
    auto hams = broker_as(copy / platform::installed::broker_program, 1500);
    auto kims = broker_as(copy / platform::installed::broker_program, 1501);
    Ran r = vellix({"--set-owner", "kim"});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(has(r.out, "station owner: kim (1501), was ham\n")) << r.out;
    // Exactly one is counted: ham's ends because he is no longer the owner, and kim's runs on
    // although the station passes to kim.
    EXPECT_TRUE(has(r.out, "stopped 1 Vellix program(s)\n")) << r.out;
    int code = 0;
    EXPECT_TRUE(eventually([&] { return hams->exited(&code); }));
    EXPECT_FALSE(kims->exited(&code));
    // kim's broker is still running at this point, so the test ends it and collects it itself.
    kims->kill();
    kims->wait();
    EXPECT_EQ(read_file(data / "owner"), "1501\r\nkim\r\n");
    EXPECT_TRUE(has(unit(), "SupplementaryGroups=kim\n"));
    EXPECT_TRUE(has(broker_unit(), "ConditionUser=1501\n"));
    // The logs folder must follow to the new owner's group; otherwise kim could not read it, and
    // ham still could.
    EXPECT_EQ(stat_of(data / "logs").st_gid, 1501u);
    std::string c = called();
    // A process gets its supplementary groups when it starts, so the service must be stopped and
    // started again to gain kim's group. The broker's start comes after that.
    EXPECT_LT(c.find("systemctl stop --no-block vellix.service"), c.find("systemctl start --no-block vellix.service"));
    EXPECT_LT(c.find("systemctl start --no-block vellix.service"), c.find("systemctl --user -M kim@ start vellix-broker.service"))
        << c;
    EXPECT_TRUE(has(r.out, "service Vellix started\n"));
    // Staying on the air moves to the new owner.
    EXPECT_TRUE(has(c, "loginctl disable-linger ham\n")) << c;
    EXPECT_TRUE(has(c, "loginctl enable-linger kim\n")) << c;
    // The record names kim now, so a later "off" takes lingering back from the account that has
    // it.
    EXPECT_EQ(read_file(data / "linger"), "1501\n");
    EXPECT_EQ(read_file(data / "stay-on-air"), "on\n");

    // Starting it all runs the new owner's broker and leaves the journal file alone.
    std::string journal = read_file(data / "logs" / "setup.txt");
    // --start-all starts the service and the current owner's broker. It is not an install: its
    // output is the single line, and the journal must be the same text before and after.
    Ran start = vellix({"--start-all"});
    EXPECT_EQ(start.code, 0);
    EXPECT_EQ(start.out, "service Vellix started\n");
    EXPECT_TRUE(has(called(), "systemctl --user -M kim@ start vellix-broker.service\n"));
    EXPECT_EQ(read_file(data / "logs" / "setup.txt"), journal);
}

TEST_F(Station, NewOwnersBrokerRunsAtOnceAndThePreviousManagerForgetsTheUnit) {
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    // Started after the install, so ham's broker was asked for while no manager listened and did
    // not start. It must be up before the first change of owner, whose start request would
    // otherwise be dropped.
    auto managers = user_managers();
    const fs::path broker = copy / platform::installed::broker_program;
    // The managers run the broker with the argument 600. The driver would print that and end at
    // once, while a copy of sleep stays to be found.
    fs::copy_file("/bin/sleep", broker, fs::copy_options::overwrite_existing);
    add_account("kim", 1501);
    add_account("lee", 1502);
    // The changes form a chain, ham to kim to lee, so previous is always the name from the step
    // before.
    struct Change {
        std::string given, name, previous;
        uid_t id;
    } changes[] = {{"kim", "kim", "ham", 1501}, {"1502", "lee", "kim", 1502}};  // by name and by id
    for (const auto& [given, name, previous, id] : changes) {
        // Cleared in each round, so the order checks cannot match calls from the round before.
        fs::remove(calls);
        Ran r = vellix({"--set-owner", given});
        EXPECT_EQ(r.code, 0) << r.out;
        // The new owner's user manager runs their broker now, not at their next login.
        EXPECT_TRUE(eventually([&] { return !programs_of(broker, id).empty(); })) << name << "\n" << called();
        std::string c = called();
        EXPECT_TRUE(in_order(c, "systemctl start --no-block vellix.service",
                             "systemctl --user -M " + name + "@ start vellix-broker.service"))
            << c;
        // The previous owner's manager reads the unit again once it is someone else's.
        EXPECT_TRUE(in_order(c, "systemctl --global enable vellix-broker.service",
                             "systemctl --user -M " + previous + "@ daemon-reload"))
            << c;
    }
    EXPECT_TRUE(programs_of(broker, 1501).empty());  // kim's went with the station

    // The unit removed: the owner's manager forgets it too.
    fs::remove(calls);
    // This time the unit is disabled and not handed on, and the owner's manager has to reload
    // after that, or it would go on knowing a unit that is gone.
    ASSERT_EQ(vellix({"--uninstall"}).code, 0);
    std::string c = called();
    EXPECT_TRUE(in_order(c, "systemctl --global disable vellix-broker.service", "systemctl --user -M lee@ daemon-reload"))
        << c;
}

TEST_F(Station, ForeignDataFolderOrEntriesGoAside) {
    // A link where the data folder belongs: the link goes aside, its target untouched.
    fs::create_directories(dir / "elsewhere");
    write_file(dir / "elsewhere" / "keep", "mine");
    // The fixture has not made the data folder, so the link can take its name.
    fs::create_directory_symlink(dir / "elsewhere", data);
    Ran r = vellix({"--stay-on-air", "off"});
    EXPECT_EQ(r.code, 1);  // no owner; the folder was claimed first
    // The match keeps positions inside r.out, so r must stay unchanged while aside is in use.
    // aside[1] is the name that the link was moved to.
    std::smatch aside;
    ASSERT_TRUE(std::regex_search(r.out, aside,
                                  std::regex(data.string() + " was not Vellix's own \\(it is not a plain folder\\): "
                                                             "moved aside to (\\S+\\.untrusted-\\d{8}-\\d{6}), a "
                                                             "fresh one made\n")))
        << r.out;
    EXPECT_TRUE(fs::is_symlink(aside[1].str()));
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data)));
    EXPECT_EQ(read_file(dir / "elsewhere" / "keep"), "mine");
    // Removes the moved link itself; the folder it points to stays.
    fs::remove(aside[1].str());

    // Inside a folder of ours only the entries not ours go aside; the rest stays.
    ScopedEnv sudo{"SUDO_UID", "1500"};
    ASSERT_EQ(vellix({"--install"}).code, 0);
    fs::create_symlink("/etc", data / "logs" / "link");
    write_file(data / "run" / "planted", "x");
    // The content is harmless; the owner is what makes the file foreign, and the message must give
    // that owner's name.
    ASSERT_EQ(::chown((data / "run" / "planted").c_str(), 1500, 1500), 0);
    // An entry that setup does not know but that root made. It is not foreign, so it must stay
    // where it is.
    fs::create_directories(data / "extra" / "deeper");
    Ran again = vellix({"--install"});
    EXPECT_EQ(again.code, 0);
    // The moved entries keep their place: logs/link goes to logs/link below a folder named after
    // the data folder, with ".untrusted-" and a time stamp added.
    EXPECT_TRUE(std::regex_search(again.out, std::regex(data.string() + "/logs/link is a link: moved aside to " +
                                                        data.string() + "\\.untrusted-\\d{8}-\\d{6}/logs/link\n")))
        << again.out;
    EXPECT_TRUE(has(again.out, data.string() + "/run/planted was made by ham: moved aside to ")) << again.out;
    EXPECT_TRUE(has(again.out, "station owner: ham (kept)\n"));
    // Looks at the name without following it, since the link's target exists and would blur the
    // answer.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "logs" / "link")));
    EXPECT_FALSE(fs::exists(data / "run" / "planted"));
    EXPECT_TRUE(fs::exists(data / "logs" / "setup.txt"));
    EXPECT_TRUE(fs::is_directory(data / "extra" / "deeper"));
    EXPECT_EQ(read_file("/etc/hostname").empty(), false);  // the link's target untouched
}

TEST_F(Station, FolderOfAnotherAccountGoesAsideUnchanged) {
    fs::create_directories(data / "logs");
    write_file(data / "vellix.json", "{}");
    // Gives the folder and what is in it to ham with open modes, so the later comparison notices
    // if setup changed an owner or a mode before moving them.
    for (const fs::path& p : {data, data / "logs", data / "vellix.json"}) {
        ASSERT_EQ(::chown(p.c_str(), 1500, 1500), 0);
        ASSERT_EQ(::chmod(p.c_str(), 0777), 0);
    }
    Ran r = vellix({"--stay-on-air", "on"});
    // The verb still fails, as the new folder has no owner file; claiming the folder comes before
    // that.
    EXPECT_EQ(r.code, 1);
    std::smatch aside;
    ASSERT_TRUE(std::regex_search(r.out, aside,
                                  std::regex(data.string() + " was not Vellix's own \\(it was made by ham\\): moved "
                                                             "aside to (\\S+), a fresh one made\n")))
        << r.out;
    // Looked at, not changed: its modes and owners are as they were.
    for (const fs::path& p : {fs::path(aside[1].str()), fs::path(aside[1].str()) / "logs",
                              fs::path(aside[1].str()) / "vellix.json"}) {
        EXPECT_EQ(stat_of(p).st_mode & 07777, 0777u) << p;
        EXPECT_EQ(stat_of(p).st_uid, 1500u) << p;
    }
    // The fresh folder under the old name has the usual owner and mode, so nothing of the old
    // one's was taken over.
    EXPECT_EQ(stat_of(data).st_uid, 990u);
    EXPECT_EQ(stat_of(data).st_mode & 07777, 0751u);
}

TEST_F(Station, StopAllEndsTheRegisteredCopysProgramsButNotItself) {
    fs::create_directories(dir / "etc-vellix");
    // No install runs in this test, so the copy is registered by hand; --stop-all goes by the
    // registered folders.
    write_file(dir / "etc-vellix" / "products", "[Products]\nVellix=" + copy.string() + "\n");
    platform::Child::Options options;
    std::vector<std::unique_ptr<platform::Child>> running;
    // "hold" ignores SIGTERM and has to be ended by stronger means, which gives the extra line in
    // the output. The two "wait" programs end at the first signal.
    for (auto args : std::vector<std::vector<std::string>>{{(copy / platform::installed::broker_program).string(), "hold"},
                                                           {(copy / platform::installed::broker_program).string(), "wait"},
                                                           {(copy / platform::installed::web_sdr_program).string(), "wait"}}) {
        // The driver prints its line after it has set up how it takes SIGTERM. Reading that line
        // first makes sure that "hold" already ignores the signal when --stop-all sends it.
        running.push_back(platform::Child::start(args, options));
        char buffer[16];
        ASSERT_GT(running.back()->read_some(buffer, sizeof buffer, 10000), 0);  // its first line: it runs
    }
    // An unrelated program of the same name elsewhere is not ours.
    fs::create_directories(dir / "other");
    fs::copy_file(copy / platform::installed::web_sdr_program, dir / "other" / platform::installed::web_sdr_program);
    // Same file name and same content, but in a folder that is not registered: programs are told
    // apart by their full path.
    auto stranger = platform::Child::start({(dir / "other" / platform::installed::web_sdr_program).string(), "wait"}, options);
    char buffer[16];
    ASSERT_GT(stranger->read_some(buffer, sizeof buffer, 10000), 0);

    Ran r = vellix({"--stop-all"});
    EXPECT_EQ(r.code, 0);
    // Three are counted, the ones started from the registered folder. The process that runs
    // --stop-all comes from that folder too and must neither count nor end itself.
    EXPECT_EQ(r.out, "ended a receiver broker that did not stop\nstopped 3 Vellix program(s)\n");
    for (auto& child : running) EXPECT_TRUE(eventually([&] { return child->exited(); }));
    EXPECT_FALSE(stranger->exited());
    // The unrelated program was left running on purpose, so the test ends it.
    stranger->kill();
}

TEST_F(Station, FatalSignalIsTracedWhileTracing) {
    ScopedEnv tracing{"VELLIX_SETUP_TRACE", "1"};
    write_file(dir / "crash", "");  // the stand-in systemctl ends the setup with SIGSEGV
    Ran r = vellix({"--install"});
    EXPECT_NE(r.code, 0);
    // 0x0000000b is 11, the number of SIGSEGV on Linux. The end anchor demands that the trace is
    // the last thing printed.
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("\ntrace: exception 0x0000000b at 0x[0-9a-f]+ \\(/\\S+ \\+ 0x[0-9a-f]+\\), info 0 [0-9a-f]+\n$")))
        << r.out;
}

// A host firewall that drops what it does not know, in a network namespace of the
// test's own, beside arp and bridge tables with input chains (which take no TCP rule):
// the service's port answers only once setup has added its rule, a second install
// leaves one rule, the rule follows a new port, and the host's other rules stay.
const char* const firewall_script = R"SCRIPT(set -e
mount --bind "$1" /etc/passwd && mount --bind "$2" /etc/group
vellix="$3"
settings="$4"
ip link set lo up
"$VELLIX_NFT" -f - <<RULES
table arp guard {
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
table bridge lan {
  chain input {
    type filter hook input priority 0; policy accept;
  }
}
table inet host {
  chain input {
    type filter hook input priority 0; policy drop;
    ct state established,related accept
    tcp dport 22 accept comment "ssh"
  }
}
RULES
python3 -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8074))
s.listen(8)
open(sys.argv[1], "w").close()
while True:
    c, _ = s.accept()
    c.close()
' "$STAND_IN_ROOT/listening" &
server=$!
i=0
while [ ! -e "$STAND_IN_ROOT/listening" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i + 1)); done
probe() {
  python3 -c '
import socket, sys
try:
    socket.create_connection(("127.0.0.1", 8074), timeout=float(sys.argv[2])).close()
    print(sys.argv[1] + ": answered")
except OSError:
    print(sys.argv[1] + ": silent")
' "$1" "$2"
}
probe before 2
"$vellix" --install
"$vellix" --install
probe after 20
"$VELLIX_NFT" -a list ruleset > "$STAND_IN_ROOT/installed"
# A new port in the settings: what the path unit and the service's next start run.
echo '{"network": {"port": 8075}}' > "$settings"
"$vellix" --open-port
"$VELLIX_NFT" -a list ruleset > "$STAND_IN_ROOT/moved"
"$vellix" --uninstall
"$VELLIX_NFT" -a list ruleset > "$STAND_IN_ROOT/removed"
kill $server
)SCRIPT";

// The script leaves three listings of the rules behind: after two installs, after a change of port
// and after the uninstall. The test compares these with the printed lines.
TEST_F(Station, FirewallRuleOpensTheHostsDroppingInputChainOnce) {
    std::string nft = fs::exists("/usr/sbin/nft") ? "/usr/sbin/nft" : "";
    if (nft.empty()) GTEST_SKIP() << "nft is not installed (scripts/install-deps.sh installs nftables)";
    if (platform::run_captured({"unshare", "-n", "true"}, {}, 30, nullptr, 1 << 16).exit_code != 0)
        GTEST_SKIP() << "no network namespace here (unshare -n needs root)";
    // Replaces the fixture's path to a missing nft for this test, so the verbs and the script both
    // use the real tool.
    ScopedEnv real_nft{"VELLIX_NFT", nft};
    // A new network namespace has its own rules and its own loopback, so the host's firewall is
    // not touched. The script mounts the account files itself, as exec() cannot add a network
    // namespace. The settings path is worked out in this process from the fixture's PROGRAMDATA,
    // so it is the file the verbs read.
    auto r = platform::run_captured({"unshare", "-n", "-m", "sh", "-c", firewall_script, "sh",
                                     (dir / "passwd").string(), (dir / "group").string(), (copy / platform::installed::web_sdr_program).string(),
                                     platform::web_sdr_settings_file().string()},
                                    {}, 240, nullptr, 1 << 20);
    // The script runs under set -e, so 0 also says that each of the verbs it ran succeeded.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // The server is already listening at this time, so silence comes from the dropping chain and
    // not from a closed port.
    EXPECT_TRUE(has(r.output, "before: silent\n")) << r.output;
    EXPECT_TRUE(has(r.output, "after: answered\n")) << r.output;
    // Both installs report the rule, hence two lines here, while the listing below must show a
    // single rule: the second run may not add another beside it.
    EXPECT_EQ(count_of(r.output, "firewall rule Vellix: inbound TCP to the Vellix service (port 8074) in inet host input\n"),
              2u)
        << r.output;
    EXPECT_TRUE(has(r.output, "firewall rule Vellix removed\n"));
    std::string installed = read_file(dir / "installed");
    EXPECT_EQ(count_of(installed, "comment \"Vellix\""), 1u) << installed;
    EXPECT_TRUE(has(installed, "tcp dport 8074 accept comment \"Vellix\"")) << installed;
    EXPECT_TRUE(has(installed, "comment \"ssh\"")) << installed;
    EXPECT_TRUE(has(installed, "ct state established,related accept")) << installed;
    EXPECT_TRUE(has(r.output, "firewall rule Vellix: inbound TCP to the Vellix service (port 8075) in inet host input\n"))
        << r.output;
    std::string moved = read_file(dir / "moved");
    // One rule, and for 8075: --open-port has to replace the rule for 8074 and not leave the old
    // port open beside the new one.
    EXPECT_EQ(count_of(moved, "comment \"Vellix\""), 1u) << moved;
    EXPECT_TRUE(has(moved, "tcp dport 8075 accept comment \"Vellix\"")) << moved;
    std::string removed = read_file(dir / "removed");
    // Nothing with the name is left in the rules, neither a rule nor a table or chain, while the
    // host's own rule for ssh is still there.
    EXPECT_EQ(count_of(removed, "Vellix"), 0u) << removed;
    EXPECT_TRUE(has(removed, "comment \"ssh\"")) << removed;
}

}  // namespace
