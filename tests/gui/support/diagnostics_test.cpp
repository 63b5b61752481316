// The diagnostics report: its sections in order, masking of the home folder and private
// values, and the cut at 1 MB on a character boundary.
#include <glib.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include "engine/decode/workspace.hpp"
#include "gui/support/diagnostics.hpp"
#include "platform/product_folders.hpp"
#include "platform/usb_log.hpp"
#include "platform/usb_service.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Builds diagnostics reports inside a temporary home folder and checks their text: the order of
// sections, what is masked, which logs are read, the USB census and the cut at the size limit. The
// environment settings send the state, settings, machine and USB paths into that folder, so the
// real station's files play no part. Most tests write log or settings files first, take the Input
// from input(), change it and then search the finished text. The two shape and cut tests need no
// fixture and call the masking and cutting functions directly.
struct Report : ::testing::Test {
    TempDir dir;
    ScopedEnv home{"HOME", (dir / "home" / "station").string()};
    ScopedEnv state{"XDG_STATE_HOME", (dir / "home" / "station" / ".local" / "state").string()};
    ScopedEnv config{"XDG_CONFIG_HOME", (dir / "home" / "station" / ".config").string()};
    ScopedEnv local{"LOCALAPPDATA", std::nullopt};
    ScopedEnv roaming{"APPDATA", std::nullopt};
    ScopedEnv machine{"PROGRAMDATA", (dir / "machine").string()};
    ScopedEnv usb{"MORLITH_USB_ROOT", (dir / "usb").string()};

    // The call sign and grid stand in the profile and again in an error line, so one report shows
    // masking both in the settings and in free text. Tests get their own Input and may clear parts
    // of it.
    diagnostics::Input input() {
        diagnostics::Input in;
        in.local_folder = platform::spotter_state_folder().string();
        launcher::SessionProfile profile;
        profile.values = {{"callsign", "N0CALL"}, {"grid", "FN31pr"}, {"bands", "20"}};
        launcher::ReceiverProfile r;
        r.serial = "DX1";
        r.model = "RSPdx";
        r.enabled = true;
        r.values = {{"gain-reduction", "40"}};
        profile.receivers.push_back(r);
        // Band 20 has a receiver and band 40 has none; the report is expected to list the first
        // and leave out the second.
        profile.assignments = {{"20", "DX1"}, {"40", ""}};
        in.profile = profile;
        in.error_lines[""] = {"launcher line"};
        in.error_lines["RSPdx · DX1"] = {"Error: N0CALL heard at FN31", "token 0123456789abcdef0123456789abcdef"};
        in.gpu_lines["RSPdx · DX1"] = {"Receive engine: CPU"};
        in.secrets = {"0123456789abcdef0123456789abcdef"};
        return in;
    }
};

TEST_F(Report, SectionsInOrderWithPrivateValuesMasked) {
    auto in = input();
    // An empty device folder gives the census a tree to read with nothing in it, which leads to
    // the "no RX-888 or SDRplay device" text checked at the end.
    fs::create_directories(dir / "usb" / "sys" / "bus" / "usb" / "devices");
    fs::create_directories(platform::launcher_log_file().parent_path());
    // The log line holds a path under the home folder and the call in small letters, though the
    // profile has it in capitals.
    write_file(platform::launcher_log_file(),
               "saved " + (dir / "home" / "station" / "ALL.TXT").string() + " for n0call\n");
    // With this mask a file made with the usual 0666 would end as 0644, readable by others.
    // Finding 0600 below therefore shows that write() narrows the permissions itself. The mask
    // belongs to the whole process, so it is put back straight after.
    const mode_t was = ::umask(022);
    fs::path path = diagnostics::write(in);
    ::umask(was);
    // What masking cannot know to take out stays the owner's alone.
    EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(path.parent_path(), fs::path(in.local_folder));
    EXPECT_TRUE(path.filename().string().starts_with("diagnostics-"));
    EXPECT_TRUE(path.filename().string().ends_with("Z.txt"));
    std::string text = read_file(path);
    EXPECT_TRUE(text.starts_with("Morlith diagnostics\nWritten: ")) << text.substr(0, 200);
    EXPECT_NE(text.find(std::string("\nVersion: ") + platform::version + "\nSystem: "), std::string::npos);
    EXPECT_NE(text.find("\nProcessor: "), std::string::npos);
    EXPECT_NE(text.find("\nMemory: "), std::string::npos);
    EXPECT_NE(text.find("\nLauncher window open: no (report written from the command line); receivers running: 0\n"),
              std::string::npos);
    std::size_t at = 0;
    // Each search starts one character past the heading found before it, so a section that stands
    // too early in the text is not found and the test stops with its title.
    for (const auto& title : diagnostics::section_titles()) {
        std::size_t next = text.find("\n\n==== " + title + " ====\n", at);
        ASSERT_NE(next, std::string::npos) << title;
        at = next + 1;
    }
    EXPECT_EQ(diagnostics::section_titles().size(), 13u);
    // Masked everywhere: the home folder, the call sign and grid in any case, the token.
    EXPECT_EQ(text.find("N0CALL"), std::string::npos);
    EXPECT_EQ(text.find("n0call"), std::string::npos);
    // The profile has FN31pr while the error line says FN31, so this also shows that the
    // four-character square of a longer grid is masked.
    EXPECT_EQ(text.find("FN31"), std::string::npos);
    EXPECT_EQ(text.find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find((dir / "home" / "station").string()), std::string::npos);
    EXPECT_NE(text.find("saved ~/ALL.TXT for [redacted]\n"), std::string::npos);
    EXPECT_NE(text.find("callsign = [redacted]\ngrid = [redacted]\n"), std::string::npos);
    // The receiver's heading, its own values and then the band assignments must follow each other
    // with nothing between them.
    EXPECT_NE(text.find("[receiver RSPdx · DX1, ticked]\n  gain-reduction = 40\nband 20 -> DX1\n"), std::string::npos);
    EXPECT_EQ(text.find("band 40"), std::string::npos);
    EXPECT_NE(text.find("--- (launcher) ---\nlauncher line\n--- RSPdx · DX1 ---\nError: [redacted] heard at [redacted]\n"),
              std::string::npos);
    EXPECT_NE(text.find("--- what the receivers said about the GPU ---\n[RSPdx · DX1]\nReceive engine: CPU\n"),
              std::string::npos);
    EXPECT_NE(text.find("Receiver performance (each receiver's Performance: lines, last 120) ====\n(none this session)\n"),
              std::string::npos);
    EXPECT_NE(text.find("==== USB drivers at installation ====\nLinux has no USB driver installation step"),
              std::string::npos);
    EXPECT_NE(text.find("==== NVIDIA GPU set-up by the installer ====\nLinux has no GPU set-up step"), std::string::npos);
    EXPECT_NE(text.find("(no RX-888 or SDRplay device is connected)\n"), std::string::npos);
}

// Takes a bare Input with no profile, so each section has to say in words that it has nothing to
// show. With window_open set, the remark about the command line must also disappear.
TEST_F(Report, WithoutSettingsOrListing) {
    diagnostics::Input in;
    in.local_folder = (dir / "local").string();
    in.window_open = true;
    in.receivers_running = 2;
    std::string text = diagnostics::report_text(in);
    EXPECT_NE(text.find("\nLauncher window open: yes; receivers running: 2\n"), std::string::npos);
    EXPECT_NE(text.find("==== Settings (callsign, grid, tokens and passwords left out) ====\n(no saved settings)\n"),
              std::string::npos);
    // The home folder is masked in the note of the missing report, as everywhere.
    const std::string missing =
        "(no file ~/" + platform::discovery_report().lexically_relative(dir / "home" / "station").string() + ")\n";
    // The path is written relative to the home folder, because the report replaces that folder
    // with ~ here too. The text ends with a line end, so the note must be the first whole line of
    // the section.
    EXPECT_NE(text.find("==== Receiver listing (--list-devices) ====\n" + missing), std::string::npos) << text;
    EXPECT_NE(text.find("(no receiver has said anything about the GPU this session)\n"), std::string::npos);
}

// The report and diagnostic mode read each log where its program writes it: the window's
// discovery report and launcher log, the shared USB log through its writer, the USB
// service's log where the service is installed to keep it, and the web SDR's logs.
// A session file that no longer loads still names the station: its callsign, and the grid
// of the last session's engine profile, are masked in the log tails though no profile came.
TEST_F(Report, AnUnloadableSessionStillMasksTheStation) {
    const fs::path config = platform::spotter_config_folder();
    fs::create_directories(config);
    // The third setting lacks its closing quote and the last line is no setting, so the file
    // cannot load as a profile; the call sign before them must still be picked out.
    write_file(config / "session.conf", "# saved by a newer Morlith\nbackend = 'rtl-sdr'\ncallsign = 'K1ABC'\n"
                                        "receiver.DX1.model = 'RSPdx\nnot a setting at all\n");
    // The grid stands in double quotes here, while the other file uses single ones; both forms
    // have to be read.
    write_file(config / "session-4242.conf", "mode = 'decoder'\ngrid = \"FN42ab\"\nbands = '20'\n");
    fs::create_directories(platform::launcher_log_file().parent_path());
    write_file(platform::launcher_log_file(), "K1ABC heard at FN42ab (FN42), k1abc again\n");
    auto in = input();
    // With the profile and the secrets gone, the two files on disk are what is left to name the
    // station.
    in.profile.reset();
    in.secrets.clear();
    const std::string text = diagnostics::report_text(in);
    EXPECT_EQ(text.find("K1ABC"), std::string::npos);
    EXPECT_EQ(text.find("k1abc"), std::string::npos);
    EXPECT_EQ(text.find("FN42"), std::string::npos);
    // [redacted] marks a value known from settings, while words found by their shape become
    // [callsign] or [grid] in the tests below. This line therefore shows that the values were
    // really read from the files, and that FN42 goes along with FN42ab.
    EXPECT_NE(text.find("[redacted] heard at [redacted] ([redacted]), [redacted] again\n"), std::string::npos) << text;
    EXPECT_NE(text.find("(no saved settings)"), std::string::npos);
}

// A station no saved file names any more is still left out by the shape of its words, also
// when another private value (the support e-mail address) is known; receiver serials, USB
// ids and words of that shape stay.
TEST_F(Report, TheStationsCallAndGridGoByShapeAndDevicesAndWordsStay) {
    const fs::path config = platform::spotter_config_folder();
    fs::create_directories(config);
    // The length is given because the text holds zero bytes; without it the string would end at
    // the first one and the binary tail would be lost. A session file like this yields no call
    // sign.
    write_file(config / "session.conf", std::string("\x89PNG\r\n\x1a\n\0\0binary", 16));
    write_file(config / "activity.ini", "[Support]\nemail=owner@example.org\n");
    // K1SDR has the shape of a call sign but is a receiver's serial, named by the setting's key.
    // That is what lets it stay in the log lines and headings below.
    write_file(config / "receivers.conf", "gui-format = 'multi-receiver-v1'\nreceiver.K1SDR.model = 'RSP1A'\n");
    fs::create_directories(platform::launcher_log_file().parent_path());
    write_file(platform::launcher_log_file(),
               "2026-12-29 09:00:00Z Reporting as K9TST from EM10AB; grid EM10, portable K9TST/P\n"
               "2026-12-29 09:00:01Z [RSP1A \xC2\xB7 K1SDR] serial=1A2B ready, JS8Call, a11y, i18n\n"
               "2026-12-29 09:00:02Z USB 1d6b:0002 and 046d:c52b, replies to owner@example.org\n");
    // A second log, so that masking by shape is seen to work on more than the launcher's own.
    write_file(launcher::state_path("gui.log"), "2026-12-29 09:00:03Z CQ W1AW FN31pr; k9tst heard\n");
    auto in = input();
    in.profile.reset();
    in.secrets.clear();
    // Replaces the lines from input() with a heading and a message that both hold the serial,
    // which must come through unchanged.
    in.error_lines = {{"RSP1A \xC2\xB7 K1SDR", {"K1SDR overload"}}};
    const std::string text = diagnostics::report_text(in);
    for (const char* gone : {"K9TST", "k9tst", "EM10", "W1AW", "FN31pr", "owner@example.org"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    EXPECT_NE(text.find("Reporting as [callsign] from [grid]; grid [grid], portable [callsign]\n"), std::string::npos)
        << text;
    // These lines must survive as written apart from the marks: 1A2B, JS8Call, a11y, i18n and the
    // USB ids mix letters with digits as calls do, and yet they stay.
    for (const char* kept : {"[RSP1A \xC2\xB7 K1SDR] serial=1A2B ready, JS8Call, a11y, i18n\n",
                             "USB 1d6b:0002 and 046d:c52b, replies to [redacted]\n", "--- RSP1A \xC2\xB7 K1SDR ---\n",
                             "K1SDR overload\n", "CQ [callsign] [grid]; [callsign] heard\n"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept << "\n" << text;
}

// Shapes are masked in any case and known values as whole words: the owner's call only in
// another case than saved, a grid as WSPRnet writes it, an address no file holds, while the
// model whose name holds the saved call keeps its name.
TEST_F(Report, CallsGridsAndAddressesGoInAnyCaseAndOnlyAsWholeWords) {
    const fs::path config = platform::spotter_config_folder();
    fs::create_directories(config);
    write_file(config / "activity.ini", "[Support]\nemail=owner@example.org\n");
    // SP1A is also the end of the model name RSP1A. Replacing the saved call wherever its letters
    // occur would leave R[redacted], so it may go only where it stands as a word.
    write_file(config / "session.conf", "gui-format = 'multi-receiver-v1'\ncallsign = 'SP1A'\n"
                                        "receiver.K1SDR.model = 'RSP1A'\n");
    fs::create_directories(platform::launcher_log_file().parent_path());
    // Calls and grids in mixed case, and an address that is in no settings file. Two of the calls
    // and both grids can be found by shape alone.
    write_file(platform::launcher_log_file(),
               "WSPR K9tst em10ab 37 -21; k9TST EM10Ab; sp1a on RSP1A; ask friend.ham@mail.example.net.\n");
    auto in = input();
    in.profile.reset();
    in.secrets.clear();
    const std::string text = diagnostics::report_text(in);
    for (const char* gone : {"K9tst", "k9TST", "em10ab", "EM10Ab", "sp1a", "friend.ham", "example.net"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << "\n" << text;
    // The saved call becomes [redacted] and the others get the mark of their shape. The full stop
    // after the address is not part of it and has to remain.
    EXPECT_NE(text.find("WSPR [callsign] [grid] 37 -21; [callsign] [grid]; [redacted] on RSP1A; ask [e-mail].\n"),
              std::string::npos)
        << text;
}

// By shape alone (no saved setting names them), calls of every shape the amateur rules allow
// go whatever joins them to words and paths, in capitals or as typed small; words that only
// look like calls or squares, and the random end of a name the programs make, stay.
TEST(ReportShapes, CallsGoWhateverJoinsThemAndWordsThatOnlyLookLikeThemStay) {
    std::vector<std::string> calls;
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // A small generator with a fixed start makes the same words in every run, so a failure can be
    // repeated. The unsigned arithmetic wraps round by the rules of the language.
    unsigned seed = 7;
    auto pick = [&](const std::string& from) {
        seed = seed * 1103515245u + 12345u;
        // Takes the upper bits, since the low bits of a generator of this kind repeat after a few
        // steps.
        return from[(seed >> 16) % from.size()];
    };
    auto suffix = [&](std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += pick(letters);
        return out;
    };
    // One-letter prefixes start at two letters after the digit. With a single letter, as in W3C or
    // M3U, the word is expected to stay, and the word list further down tests just that.
    for (char lone : std::string("BFGIKMNRW"))
        for (std::size_t n = 2; n <= 4; ++n) calls.push_back(std::string(1, lone) + pick("0123456789") + suffix(n));
    // Two-character prefixes, some with a digit in them, are masked even with one letter at the
    // end, so n starts at 1 here.
    for (const std::string prefix : {"DL", "VK", "JA", "KD", "2E", "9A", "4X", "3D"})
        for (std::size_t n = 1; n <= 4; ++n) calls.push_back(prefix + pick("0123456789") + suffix(n));
    for (const std::string ending : {"/P", "/M", "/MM", "/QRP", "/7"}) calls.push_back("KD8QZ" + ending);
    const std::string joins[] = {"{}_backup",   "backup_{}",    "files/{}_2026/log.txt", "{}-2026",
                                 "/home/u/{}/x", "{}.adi",       "log.{}",                "x_{}_y",
                                 "{}",           "QSO with {}.", "[{}]"};
    // join is taken by value, so the replacement changes a copy and the table of joins stays whole
    // for the next word.
    auto placed = [](std::string join, const std::string& word) { return join.replace(join.find("{}"), 2, word); };
    // 64 calls, each as built and in small letters, go through 11 joins: 1408 texts in all.
    for (const auto& call : calls)
        for (const std::string& as : {call, [&] {
                 std::string small = call;
                 for (char& c : small) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 return small;
             }()})
            for (const auto& join : joins) {
                const std::string text = placed(join, as);
                const std::string out = diagnostics::mask_station_words(text, {});
                // For KD8QZ/P the part to look for is KD8QZ. Without a slash find gives npos and
                // substr returns the whole call. What becomes of the ending is left open; the base
                // has to be gone and a mark has to be there.
                const std::string base = as.substr(0, as.find('/'));
                EXPECT_EQ(out.find(base), std::string::npos) << text << " -> " << out;
                EXPECT_NE(out.find("[callsign]"), std::string::npos) << text << " -> " << out;
            }
    // Compares the whole result, so the text round a grid must stay as it was. Four characters
    // count as a grid in capitals; em10ab shows that six count in small letters too.
    for (const std::string grid : {"EM10", "EM10ab", "em10ab", "EM10AB", "JO62qn35"})
        for (const auto& join : joins)
            EXPECT_EQ(diagnostics::mask_station_words(placed(join, grid), {}), placed(join, "[grid]")) << grid;

    std::vector<std::string> words = {"P2P", "H2O", "W3C", "M3U", "k8s", "B2B", "ch10", "ab12", "i18n", "a11y",
                                      "SDDC_FX3", "JS8Call", "x86", "MP3", "h264"};
    for (char lone : std::string("BFGIKMNRW"))
        for (int i = 0; i < 3; ++i) {
            // A lone prefix letter, a digit and one letter, such as K3B, is too short to be taken
            // for a call, in capitals or small.
            std::string w = std::string(1, lone) + pick("0123456789") + pick(letters);
            words.push_back(w);
            for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            words.push_back(w);
        }
    // Two small letters from A to R and two digits have the form of a grid square, as in ch10 or
    // ab12. Only the capitals of EM10 make such a short word a grid, so these must stay.
    for (int i = 0; i < 10; ++i)
        words.push_back(std::string(1, static_cast<char>(std::tolower(pick("ABCDEFGHIJKLMNOPQR")))) +
                        static_cast<char>(std::tolower(pick("ABCDEFGHIJKLMNOPQR"))) + pick("0123456789") +
                        pick("0123456789"));
    // These are the 17 letters absent from the one-letter prefixes above. A word like Q2ABC has
    // the length of a call but no such prefix, so it stays.
    for (char lone : std::string("ACDEHJLOPQSTUVXYZ")) words.push_back(std::string(1, lone) + "2" + suffix(3));
    // The decoder's work folder as the engine names it, its random end one that reads as a call.
    testing_support::TempDir dir;
    // The folder is really created, so the fixed part of its name comes from the engine and not
    // from a copy in this test.
    const std::string folder = create_work_folder(dir.path()).filename().string();
    // Drops the last six characters, the random end, so that ends reading as calls can be put in
    // their place.
    const std::string made = folder.substr(0, folder.size() - 6);
    for (const std::string end : {"k4abcd", "dl1abc", "2e0abc", "w9xyzq"}) {
        words.push_back(made + end);
        // The same name in the middle of a full path, as a log line would show it.
        words.push_back((platform::spotter_state_folder() / "work" / (made + end) / "period.wav").string());
    }
    words.push_back("morlith-sharing-check-4711-K4ABCD");
    for (const auto& word : words)
        for (const auto& join : joins) {
            // Nothing may change in any join, which is the opposite of the loop over the calls.
            const std::string text = placed(join, word);
            EXPECT_EQ(diagnostics::mask_station_words(text, {}), text);
        }
}

TEST_F(Report, LogsAreReadWhereTheirProgramsWriteThem) {
    fs::create_directories(platform::discovery_report().parent_path());
    write_file(platform::discovery_report(), "Receiver listing at 12:00:00 (local time): morlith --list-devices\n");
    fs::create_directories(platform::launcher_log_file().parent_path());
    write_file(platform::launcher_log_file(), "Z Ready.\n");
    // This line and the next go through the programs' own writers. If a writer and the report
    // disagreed about the path, the section would lack the line.
    platform::usb_log::write("the RX-888 answered");
    platform::usb_service::Log(platform::usb_service_log()).line("MorlithUSB started");
    std::string text = diagnostics::report_text(input());
    // Cuts out the text between a heading and the next one. For the last section the second find
    // gives npos, and substr stops at the end of the text. A heading that is not there gives an
    // empty string, so the checks below fail and print the report.
    auto section = [&](diagnostics::Section s) {
        const std::string head = "==== " + diagnostics::section_titles()[s] + " ====\n";
        std::size_t at = text.find(head);
        if (at == std::string::npos) return std::string();
        at += head.size();
        return text.substr(at, text.find("\n\n==== ", at) - at);
    };
    // Searching inside one section shows that the log landed under its own heading, which a search
    // of the whole report could not tell.
    EXPECT_NE(section(diagnostics::listing).find("Receiver listing at 12:00:00"), std::string::npos) << text;
    EXPECT_NE(section(diagnostics::usb_log).find("the RX-888 answered"), std::string::npos) << text;
    EXPECT_NE(section(diagnostics::usb_service).find("MorlithUSB started"), std::string::npos) << text;
    EXPECT_NE(section(diagnostics::launcher_messages).find("Z Ready."), std::string::npos) << text;

    for (fs::path web_sdr_log : {platform::web_sdr_setup_log(), platform::web_sdr_service_log(), platform::broker_log()}) {
        fs::create_directories(web_sdr_log.parent_path());
        write_file(web_sdr_log, "a line\n");
    }
    std::vector<std::string> followed;
    // The list names logs whether or not they exist, so it is reduced to those written here. The
    // order of the labels is checked as well. The launcher's log exists too but has no place in
    // the expected list.
    for (const auto& f : diagnostics::followed_logs())
        if (fs::exists(f.path)) followed.push_back(f.label);
    EXPECT_EQ(followed, (std::vector<std::string>{"usb.log", "discovery.txt", "usb-service.txt", "Vellix setup.txt",
                                                  "vellix.log", "vellix-broker.log"}));
}

TEST_F(Report, TheUsbCensusNamesReceiversAndTheirDrivers) {
    fs::path device = dir / "usb" / "sys" / "bus" / "usb" / "devices" / "2-1";
    // The driver link sits in the interface folder below the device, so the census has to look one
    // level down to name the driver.
    fs::create_directories(device / "2-1:1.0");
    write_file(device / "idVendor", "1df7\n");
    write_file(device / "idProduct", "3050\n");
    write_file(device / "product", "SDRplay RSPdx\n");
    fs::create_directories(dir / "usb" / "drivers" / "usbfs");
    // The driver's name, usbfs, is the last part of the path the link points to.
    fs::create_directory_symlink(dir / "usb" / "drivers" / "usbfs", device / "2-1:1.0" / "driver");
    fs::path other = dir / "usb" / "sys" / "bus" / "usb" / "devices" / "1-1";
    fs::create_directories(other);
    // A device of another maker, with no product file. The exact comparison below shows that it
    // adds no line.
    write_file(other / "idVendor", "046d\n");
    EXPECT_EQ(diagnostics::usb_devices(), "1df7:3050 at 2-1 \"SDRplay RSPdx\", driver usbfs\n");
}

TEST(ReportCut, EndsOnACharacterBoundaryWithItsNote) {
    const std::string note = "\n(… the rest left out: the report is limited to 1 MB)\n";
    struct Case {
        std::string name;
        std::string text;
        std::string kept_end;  // what the cut text ends with before the note
        std::size_t kept;
    };
    // The three texts differ in what lies at byte 1,000,000. In each, the character that holds
    // this byte is dropped, whole or not: the euro sign starts at byte 1,000,000 and leaves
    // 999,999 bytes, Z is that byte and leaves the same, and é fills bytes 999,999 and 1,000,000
    // and leaves 999,998.
    std::string three = std::string(999999, 'a') + "\xE2\x82\xAC" + std::string(500000, 'b');  // byte 1,000,000 inside €
    std::string ascii = std::string(999999, 'a') + "Z" + std::string(500000, 'b');           // byte 1,000,000 is Z
    std::string two = std::string(999998, 'a') + "\xC3\xA9" + std::string(500000, 'b');    // é ends at 1,000,000
    Case cases[] = {
        {"three-byte character cut", three, "a", 999999},
        {"ascii at the limit dropped too", ascii, "a", 999999},
        {"two-byte character ending at the limit dropped", two, "a", 999998},
    };
    for (const auto& c : cases) {
        std::string cut = diagnostics::cut_report(c.text);
        ASSERT_TRUE(cut.ends_with(note)) << c.name;
        // The limit applies to the text before the note, so the note's length is taken off first.
        EXPECT_EQ(cut.size() - note.size(), c.kept) << c.name;
        // The length is passed in bytes; half a character left before the note would make this
        // false.
        EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr)) << c.name;
    }
    EXPECT_EQ(diagnostics::cut_report("short"), "short");
    // Exactly 1,000,000 bytes is still within the limit and comes back without a note.
    std::string exact(1000000, 'x');
    EXPECT_EQ(diagnostics::cut_report(exact), exact);
}

}  // namespace
