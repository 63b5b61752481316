// Black-box tests of the engine program: the real `morlith` binary with its folders
// pointed into a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>

#include "platform/child.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/stop.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"

using namespace testing_support;

namespace {

using Args = std::vector<std::string>;

// Fixture for runs of the real program. The expected paths come from the same platform folder
// functions, called in the test process while the private folders are in force, so messages that
// name a path can be compared in full.
class Engine : public ::testing::Test, protected PrivateFolders {
protected:
    // Processes started by a test inherit this setting. HostileDownload unsets the same variable
    // where it wants the reference files fetched.
    ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", std::string("1")};

    // Runs the program; `errors` joins standard error to the output (else it is dropped).
    static platform::CapturedRun run(const Args& args, bool errors = true, const std::string& name = "morlith") {
        Args argv{bin(name)};
        argv.insert(argv.end(), args.begin(), args.end());
        platform::Child::Options options;
        options.merge_errors = errors;
        options.directory = std::filesystem::current_path();
        return platform::run_captured(argv, options, 30, nullptr, 1 << 22);
    }
    // Compares the whole merged output, not just a part of it, so the error must be the only thing
    // printed. Runs that print something before they fail can't use this and search for "\nError:
    // " instead. The joined arguments only label a failure.
    static void expect_error(const Args& args, const std::string& message) {
        auto r = run(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(1, r.exit_code) << joined;
        EXPECT_EQ("Error: " + message + "\n", r.output) << joined;
    }
    // Joining a path with an absolute one yields the absolute one, which is how the default
    // configuration files can be passed here. Parent folders are made first because they may not
    // exist yet.
    void write(const std::string& relative, const std::string& text) {
        auto path = dir / relative;
        std::filesystem::create_directories(path.parent_path());
        write_file(path, text);
    }
    // The default configuration files; `write` takes them as they are (absolute).
    static std::string system_conf() { return (platform::spotter_system_config_folder() / "morlith.conf").string(); }
    static std::string user_conf() { return (platform::spotter_config_folder() / "morlith.conf").string(); }
    std::filesystem::path state() const { return platform::spotter_state_folder(); }
};

// Collects output until `wanted` shows up, the output ends or 200 reads are used up, about 20
// seconds of silence at 100 ms each. The search covers all text so far, so a word split over two
// reads ("run", then "ning") is still found. The caller must check the result, since giving up
// returns the partial text too. Text read beyond the word is returned here and is not seen by the
// next call.
std::string read_until(platform::Child& child, const std::string& wanted) {
    std::string out;
    char buffer[256];
    for (int i = 0; i < 200 && out.find(wanted) == std::string::npos; ++i) {
        int n = child.read_some(buffer, sizeof buffer, 100);
        // Zero means the output has ended; a negative result only means that nothing came in time,
        // so the loop goes on.
        if (n == 0) break;
        if (n > 0) out.append(buffer, n);
    }
    return out;
}

}  // namespace

TEST_F(Engine, NoArgumentsPrintsUsageAndTouchesNothing) {
    // Standard error is left out, so the usage text has to come on standard output.
    auto r = run({}, false);
    EXPECT_EQ(0, r.exit_code);
    EXPECT_EQ(0u, r.output.find("SDRplay receiver and FT8/FT4/JS8/WSPR decoder\n\nUsage:\n"));
    // Printing the usage must not create the program's local folder as a side effect.
    EXPECT_FALSE(std::filesystem::exists(dir / "local"));
    auto help = run({"--help"}, false);
    EXPECT_EQ(0, help.exit_code);
    EXPECT_EQ(r.output, help.output);
    EXPECT_EQ(r.output, run({"-h"}, false).output);
}

TEST_F(Engine, VersionAndFrequencyList) {
    auto v = run({"--version"});
    EXPECT_EQ(0, v.exit_code);
    EXPECT_EQ(0u, v.output.find(std::string("morlith version ") + platform::version + " - "));
    // Exactly one newline: the version is a single line.
    EXPECT_EQ(1, std::count(v.output.begin(), v.output.end(), '\n'));

    auto f = run({"--list-frequencies"});
    EXPECT_EQ(0, f.exit_code);
    EXPECT_EQ(0u, f.output.find("Common FT8 USB dial frequencies (160m through 70cm):\nBand   Dial MHz   Notes\n"
                                "160m    1.840\n80m     3.573\n"));
    EXPECT_EQ(std::string::npos, f.output.find("Common FT4"));
    auto two = run({"--list-frequencies", "--modes", "WSPR,FT4"});
    EXPECT_EQ(0, two.exit_code);
    // The lists follow the order given to --modes, here WSPR before FT4.
    EXPECT_LT(two.output.find("Common WSPR"), two.output.find("Common FT4"));
    EXPECT_NE(std::string::npos, two.output.find("\n40m    7.0475\n"));
    EXPECT_NE(std::string::npos, two.output.find("FT8 is the default for unprefixed frequencies and bands.\n"));
    // The same list through morlithw.
    EXPECT_EQ(f.output, run({"--list-frequencies"}, true, "morlithw").output);
}

TEST_F(Engine, BadOptionsAndCombinationsExitOne) {
    expect_error({"--nope"}, "Unknown option: --nope");
    // An unknown option wins over --help and --version, so the whole command line is checked
    // before either of them prints.
    expect_error({"--help", "--bogus"}, "Unknown option: --bogus");
    expect_error({"--version", "--bogus"}, "Unknown option: --bogus");
    expect_error({"--sample-rate", "2x"}, "Invalid number: 2x");
    // Mode names are case-sensitive.
    expect_error({"--mode", "Decoder"}, "--mode must be audio, decoder, hybrid or receivers");
    expect_error({"-f"}, "Missing value for -f");
    expect_error({"--mode", "decoder", "--bands", "20", "--frequencies", "14.074M"},
                 "Choose --bands or --frequencies, not both");
    expect_error({"--list-frequencies", "--pid-file", "x"},
                 "--list-frequencies cannot be combined with daemon control or --list-devices");
    // 160 m and 70 cm lie hundreds of MHz apart, so no single capture can hold both.
    expect_error({"--mode", "decoder", "--bands", "160,70cm"},
                 "Decoder channels do not fit the usable capture bandwidth; increase --sample-rate, change "
                 "--center-frequency, or use closer frequencies");
    expect_error({"--kill"},
                 "No daemon is running: there is no pid file " + (state() / "morlith.pid").string());
    // The detached daemon's failure reaches its launcher.
    auto daemon = run({"--daemon", "-f", "7M"});
    EXPECT_EQ(1, daemon.exit_code);
    // Only the start is compared, because the list of places tried and the loader's own messages
    // depend on the system.
    EXPECT_EQ(daemon.output.rfind("Error: Cannot load the SDRplay API (install SDRplay API 3.x); tried ", 0), 0u)
        << daemon.output;
    expect_error({"--backend", "rx888", "-f", "7M"},
                 "The RX-888 works in decoder or hybrid mode, where its samples go to the receive engine: add an "
                 "audio receiver there instead of an audio-only capture");
    // Giving the same file twice is refused as well; what counts is the repeated option, not a
    // conflict between files.
    expect_error({"--config", "/dev/null", "--config", "/dev/null"}, "Specify --config only once");
}

TEST_F(Engine, RunModesNotYetBuiltSaySo) {
    // The wideband run opens the default SDRplay receiver; no SDRplay API is installed here.
    auto wideband = run({"--mode", "decoder", "--bands", "20"});
    EXPECT_EQ(1, wideband.exit_code);
    // The newline before "Error:" requires the error to start a line of its own after earlier
    // output, which is why expect_error, with its full comparison, doesn't fit here.
    EXPECT_NE(wideband.output.find("\nError: Cannot load the SDRplay API (install SDRplay API 3.x); tried "),
              std::string::npos)
        << wideband.output;
    auto audio = run({"-f", "7.074M"});
    EXPECT_EQ(1, audio.exit_code);
    EXPECT_NE(audio.output.find("\nError: Cannot load the SDRplay API (install SDRplay API 3.x); tried "),
              std::string::npos)
        << audio.output;
    expect_error({"--audio-command", "STATUS", "--audio-control", "/tmp/none.sock", "--list-devices"},
                 "Audio receiver control is unavailable");
    expect_error({"--bind-usb-receivers", "-f", "7M"}, "--bind-usb-receivers must be the only option");
}

TEST_F(Engine, UsbServiceMisuseExitsTwo) {
    // Misuse of these options exits with 2 and prints the bare line without "Error: ", so
    // expect_error doesn't apply. The last case passes two values and is still refused, under the
    // name it was given.
    struct Case {
        Args args;
        std::string line;
    } cases[] = {
        {{"--usb-service", "Morlith"}, "--usb-service takes a product name and a log file\n"},
        {{"--install-usb-service"}, "--install-usb-service takes a product name and a log file\n"},
        {{"--remove-usb-service"}, "--remove-usb-service takes a product name\n"},
        {{"--remove-usb-service", "a", "b"}, "--remove-usb-service takes a product name\n"},
        {{"--other-usb-service", "a", "b"}, "--other-usb-service takes a product name and a log file\n"},
    };
    for (const auto& c : cases) {
        auto r = run(c.args);
        EXPECT_EQ(2, r.exit_code) << c.args[0];
        EXPECT_EQ(c.line, r.output);
    }
}

TEST_F(Engine, ConfigurationFilesMergeUnderTheCommandLine) {
    write(system_conf(), "mode = decoder\nbands = 160,70cm\n");
    write(user_conf(), "# the user's own bands\nbands = 20\n");
    // The system file's bands alone would fail the bandwidth check, as the --bands case below
    // shows. Getting as far as loading the SDRplay API therefore means that the user's band 20
    // replaced them, while the mode still came from the system file.
    EXPECT_NE(run({"--stats"}).output.find("\nError: Cannot load the SDRplay API (install SDRplay API 3.x); tried "),
              std::string::npos);
    // The command line's mode replaces the `decoder` of the system file.
    expect_error({"--mode", "receivers", "--center-frequency", "14.1M"},
                 "Audio receiver mode does not take FTx channels");
    // With no --mode given, decoder mode still comes from the system file, but --bands replaces
    // the user's 20.
    expect_error({"--bands", "160,70cm"},
                 "Decoder channels do not fit the usable capture bandwidth; increase --sample-rate, change "
                 "--center-frequency, or use closer frequencies");
    // --config reads only its own file.
    write("own.conf", "frequency = 7.1M\nmodulation = 'fm' ; not for this mode\n");
    // The default files still ask for decoder mode and band 20 at this point. An error about the
    // modulation shows that neither was read.
    expect_error({"--config", (dir / "own.conf").string()}, "Modulation must be USB, LSB, or AM");
    // The same option in two files is an override, but twice in one file is an error, reported
    // with the file and the line of the second entry.
    write(user_conf(), "bands = 20\nbands = 40\n");
    expect_error({"-f", "7M"}, user_conf() +
                                   ":2: Duplicate configuration option: bands");
    // Channels of the default files do not stop a device listing or --kill.
    write(user_conf(),
          "audio.voice1 = id=voice1,frequency=14.25M\nanalysis.sig = id=sig,frequency=14.07M\nserial = X1\n");
    auto listing = run({"--list-devices"});
    EXPECT_EQ(0, listing.exit_code);
    EXPECT_EQ(std::string::npos, listing.output.find("Error: ")) << listing.output;
    expect_error({"--kill"},
                 "No daemon is running: there is no pid file " + (state() / "morlith.pid").string());
}

TEST_F(Engine, IqInputChecksAndStateFolder) {
    std::filesystem::create_directories(dir / "iq-dir");
    expect_error({"--iq-file", (dir / "iq-dir").string()}, "IQ input must be an existing regular file");
    // Four bytes are enough: the checks only need a regular file, and the replay further down
    // reaches its end at once.
    write("work/iq.raw", "0000");
    // The folder must exist, since the system resolves "sub/.." through the real directory.
    std::filesystem::create_directories(dir / "work" / "sub");
    auto replay = Args{"--mode", "decoder", "--bands", "20", "--start-utc", "20240101_000000", "--iq-file",
                       (dir / "work/iq.raw").string()};
    auto same = replay;
    // The path is spelled differently from the input's but leads to the same file, so a plain
    // comparison of the two strings would miss the clash.
    same.insert(same.end(), {"--all-txt", (dir / "work/sub/../iq.raw").string()});
    expect_error(same, "IQ input and ALL.TXT output refer to the same file");
    // The audio mode writes no ALL.TXT.
    expect_error({"--iq-file", (dir / "work/iq.raw").string(), "--all-txt", (dir / "work/iq.raw").string()},
                 "Decoder options require --mode decoder");
    expect_error({"--iq-file", (dir / "work/iq.raw").string(), "--wav", (dir / "work/sub/../iq.raw").string()},
                 "IQ input and WAV output refer to the same file");
    auto nowhere = run({"--iq-file", (dir / "work/iq.raw").string()});
    EXPECT_EQ(1, nowhere.exit_code);
    EXPECT_NE(nowhere.output.find("\nError: Virtual audio devices are not available on Linux; choose a sound device "
                                  "(--sink) or a WAV file (--wav)\n"),
              std::string::npos)
        << nowhere.output;
    // This has to stand before the replay: it shows that none of the runs so far, refused or
    // failed, created the state folder.
    EXPECT_FALSE(std::filesystem::exists(state()));

    // A decoder run with the default ALL.TXT makes the owner-only state folder.
    auto replayed = run(replay);
    EXPECT_EQ(0, replayed.exit_code) << replayed.output;
    EXPECT_TRUE(std::filesystem::is_regular_file(state() / "ALL.TXT"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(state().c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits and leaves the permissions: all rights for the owner, none
    // for group or others.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    // A regular file now takes the folder's name, so the replay that has just succeeded must fail
    // on the state path alone.
    std::filesystem::remove_all(state());
    write(state().string(), "not a folder");
    expect_error(replay, "State path is not a directory: " + state().string());
}

TEST_F(Engine, StopSourcesEndTheRun) {
    const Args args = {bin("engine-stop-probe"), "--mode", "decoder", "--bands", "20"};
    // Each source stops the engine; a stop request comes back to be closed once the engine ended.
    struct Source {
        const char* name;
        // `piped` gives the engine a standard input that the test can write to and close; `hinted`
        // says whether the message about closed input is expected.
        bool piped, hinted;
        // Returns the open stop request, or nullptr for a source that makes none.
        std::function<void*(platform::Child&)> stop;
    } sources[] = {
        {"SIGTERM", false, false, [](platform::Child& c) -> void* {
             ::kill(static_cast<pid_t>(c.id()), SIGTERM);
             return nullptr;
         }},
        {"SIGINT", false, false, [](platform::Child& c) -> void* {
             ::kill(static_cast<pid_t>(c.id()), SIGINT);
             return nullptr;
         }},
        {"SIGHUP", false, false, [](platform::Child& c) -> void* {
             ::kill(static_cast<pid_t>(c.id()), SIGHUP);
             return nullptr;
         }},
        {"stop event", false, false, [](platform::Child& c) -> void* {
             void* request = platform::request_stop(c.id());
             EXPECT_NE(nullptr, request);
             return request;
         }},
        {"end of input", true, true, [](platform::Child& c) -> void* {
             // The count of 14 includes the newline. The text comes first so that the end of input
             // is reached after real data, not on an empty pipe.
             c.write_all("ignored input\n", 14);
             c.close_stdin();
             return nullptr;
         }},
        // The window's Stop: its request, then the end of the pipe it feeds.
        {"stop event, then end of input", true, false, [](platform::Child& c) -> void* {
             // The request must precede the closing of the pipe. The other way round, the engine
             // could see the end of input first and print the hint that this case rules out.
             void* request = platform::request_stop(c.id());
             EXPECT_NE(nullptr, request);
             c.close_stdin();
             return request;
         }},
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source.name);
        platform::Child::Options options;
        options.merge_errors = true;
        options.input = source.piped;
        auto child = platform::Child::start(args, options);
        // Stopping only after "running" matters: a signal that arrives before the engine handles
        // it would end the process by default action, and its exit code would not be 0.
        auto banner = read_until(*child, "running");
        ASSERT_NE(std::string::npos, banner.find("running"));
        EXPECT_NE(std::string::npos, banner.find(std::string("morlith version ") + platform::version + " - "));
        void* request = source.stop(*child);
        const std::string said = read_until(*child, "stopped");
        EXPECT_NE(std::string::npos, said.find("stopped"));
        // The end of a piped input stops the engine too, which it says: a replay fed from a
        // pipe that ends at once otherwise stops before it starts, without a word. The end of
        // a pipe after a stop request is the window's Stop, which needs no hint.
        EXPECT_EQ(source.hinted, said.find("Standard input was closed, which stops this engine (run it with </dev/null "
                                          "to keep it going)\n") != std::string::npos)
            << said;
        // Exit code 0 tells an orderly stop from death by the signal itself.
        EXPECT_EQ(0, child->wait());
        platform::close_stop_request(request);
    }
}
