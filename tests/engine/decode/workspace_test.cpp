/*
 * Covers the folders and files that surround a run of an external decoder: naming, creating and
 * clearing work folders, choosing their parent, writing a period's audio as WAV and building the
 * command line. Folder names carry the process id of their maker, and the cleanup tests rely on
 * this to tell abandoned folders from those in use. The file tests work in temporary folders,
 * while the command line tests only compare lists of strings and start no program.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/core/options.hpp"
#include "engine/decode/decoder_run.hpp"
#include "engine/decode/workspace.hpp"
#include "platform/folders.hpp"
#include "platform/product_folders.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// A process id that no process has now.
pid_t ended_pid() {
    // The child leaves through _exit so that it runs none of the test program's exit handlers and
    // flushes none of its buffered output twice. The wait then reaps it, since an unreaped child
    // would still hold its pid.
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// Puts a file two levels down, so that a folder made here can only be removed recursively.
void make(const fs::path& p) {
    fs::create_directories(p / "worker-1");
    std::ofstream(p / "worker-1" / "250101_120000.wav") << "x";
}

}  // namespace

TEST(Workspace, RemovesOnlyFoldersOfEndedProcesses) {
    TempDir dir;
    const std::string dead = std::to_string(ended_pid());
    // The parent process is certainly running and is not this one, which separates the case of
    // another live process from that of the own pid.
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    fs::path outside = dir / "outside";
    make(outside);
    make(dir / ("morlith-decode-" + dead + "-abcdef"));
    make(dir / ("morlith-decode-" + alive + "-abcdef"));
    make(dir / ("morlith-decode-" + own + "-abcdef"));
    // None of these three names holds a usable pid: eleven digits exceed a 32-bit pid, one has a
    // letter among the digits and one has nothing after the prefix. Unclear names are left alone.
    make(dir / "morlith-decode-12345678901-abcdef");
    make(dir / "morlith-decode-12a4-abcdef");
    make(dir / "morlith-decode-");
    // The name alone would qualify, with an ended pid and a six-letter ending, so it is being a
    // link that spares it.
    fs::create_directory_symlink(outside, dir / ("morlith-decode-" + dead + "-linked"));
    // A dead engine's folder holding a link: the link goes, never what it points to.
    fs::create_directory_symlink(outside, dir / ("morlith-decode-" + dead + "-abcdef") / "link");

    remove_stale_work_folders(dir.path());
    EXPECT_FALSE(fs::exists(dir / ("morlith-decode-" + dead + "-abcdef")));
    EXPECT_TRUE(fs::exists(dir / ("morlith-decode-" + alive + "-abcdef")));
    EXPECT_TRUE(fs::exists(dir / ("morlith-decode-" + own + "-abcdef")));
    EXPECT_TRUE(fs::exists(dir / "morlith-decode-12345678901-abcdef"));
    EXPECT_TRUE(fs::exists(dir / "morlith-decode-12a4-abcdef"));
    EXPECT_TRUE(fs::exists(dir / "morlith-decode-"));
    EXPECT_TRUE(fs::is_symlink(dir / ("morlith-decode-" + dead + "-linked")));
    EXPECT_TRUE(fs::exists(outside / "worker-1" / "250101_120000.wav"));
}

TEST(Workspace, FolderNameAndParent) {
    TempDir dir;
    fs::path work = create_work_folder(dir.path());
    std::string name = work.filename().string();
    std::string head = "morlith-decode-" + std::to_string(::getpid()) + "-";
    // The name ends in six characters that vary, after the prefix and the pid that
    // remove_stale_work_folders goes by.
    ASSERT_EQ(name.size(), head.size() + 6);
    EXPECT_EQ(name.substr(0, head.size()), head);
    EXPECT_EQ(name.substr(head.size()).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    make(work);
    remove_work_folder(work);
    EXPECT_FALSE(fs::exists(work));

    try {
        // The parent has to exist already; it is not created on the way.
        create_work_folder(dir / "missing");
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Create decoder workspace: No such file or directory");
    }

    Options options;
    // A relative setting is resolved against the current directory, so the result is an absolute
    // path.
    options.work_dir = "relative-work";
    EXPECT_EQ(work_parent(options), fs::current_path() / "relative-work");
    options.work_dir.clear();
    {
        ScopedEnv state("LOCALAPPDATA", dir.path().string());
        EXPECT_EQ(work_parent(options), platform::spotter_state_folder() / "work");
        ASSERT_EQ(::stat((platform::spotter_state_folder() / "work").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    {
        // An unusable state folder: the private runtime folder instead.
        std::ofstream(dir / "file") << "x";
        // LOCALAPPDATA now names a regular file, beneath which no folder can be created, and this
        // forces the fallback.
        ScopedEnv state("LOCALAPPDATA", (dir / "file").string());
        EXPECT_EQ(work_parent(options), platform::private_runtime_folder());
    }
}

TEST(DecoderRun, WavFileAndNames) {
    std::string bytes = period_wav_bytes({1.0f, -1.0f, 0.5f / 32767.0f, 1.5f / 32767.0f, 0.25f});
    ASSERT_EQ(bytes.size(), 44u + 10u);
    // Both sizes follow from the five samples: 10 bytes of data, and 46 for the whole file of 54
    // bytes less the first 8.
    const unsigned char header[44] = {'R', 'I', 'F', 'F', 46, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                      16, 0, 0, 0, 1, 0, 1, 0, 0xE0, 0x2E, 0, 0, 0xC0, 0x5D, 0, 0, 2, 0, 16, 0,
                                      'd', 'a', 't', 'a', 10, 0, 0, 0};
    EXPECT_EQ(bytes.substr(0, 44), std::string(reinterpret_cast<const char*>(header), 44));
    // Joins two bytes, low byte first. The casts to unsigned char matter: a negative char would be
    // sign-extended and its set bits would spoil the other byte.
    auto sample = [&](int i) {
        return static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                          (static_cast<unsigned char>(bytes[45 + 2 * i]) << 8));
    };
    EXPECT_EQ(sample(0), 32767);
    // The scale is 32767 in both directions, so -1.0 does not reach -32768. In the same way 0.25
    // gives 8191.75, which rounds to 8192.
    EXPECT_EQ(sample(1), -32767);
    EXPECT_EQ(sample(2), 0);  // 0.5 rounds to even
    EXPECT_EQ(sample(3), 2);  // 1.5 rounds to even
    EXPECT_EQ(sample(4), 8192);

    const double noon = 1735732800.0;
    EXPECT_EQ(period_wav_name(noon + 15, DigitalMode::FT8), "250101_120015.wav");
    // The half second is cut off, not rounded up to 08. WSPR names below stop at the minute.
    EXPECT_EQ(period_wav_name(noon + 7.5, DigitalMode::FT4), "250101_120007.wav");
    EXPECT_EQ(period_wav_name(noon + 120, DigitalMode::WSPR), "250101_1202.wav");

    TempDir dir;
    write_period_wav(dir / "a.wav", std::vector<float>(180000, 0.0f));
    EXPECT_EQ(fs::file_size(dir / "a.wav"), 44u + 2u * 180000u);
    try {
        write_period_wav(dir / "no" / "a.wav", {0.0f});
        FAIL();
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot create decoder WAV file " + (dir / "no" / "a.wav").string() + " (error 2)");
    }
}

TEST(DecoderRun, CommandLines) {
    const double t = 1735732815.0;  // 12:00:15
    using V = std::vector<std::string>;
    EXPECT_EQ(decoder_arguments(DigitalMode::FT8, t, 14074000, 2, 4000, "250101_120015.wav"),
              V({"-8", "-p", "15", "-d", "2", "-w", "0", "-m", "1", "-L", "0", "-H", "4000", "-c", "b", "-x", "b", "-Q",
                 "0", "-a", ".", "-t", ".", "250101_120015.wav"}));
    // Element 12 is the value after -H. FT8 gets 4000 here although 3000 was passed, whereas FT4
    // below keeps its 3000.7, cut to 3000.
    EXPECT_EQ(decoder_arguments(DigitalMode::FT8, t, 14074000, 3, 3000, "w")[12], "4000");
    auto ft4 = decoder_arguments(DigitalMode::FT4, t, 14080000, 1, 3000.7, "w");
    EXPECT_EQ(V(ft4.begin(), ft4.begin() + 5), V({"-5", "-p", "7.5", "-d", "1"}));
    EXPECT_EQ(ft4[12], "3000");
    // The limit of 6000 is lowered to 5000 for JS8, and the time of day is taken from the start of
    // the period.
    EXPECT_EQ(decoder_arguments(DigitalMode::JS8, t, 7078000, 2, 6000, "w"),
              V({"--mode", "A", "--utc", "120015", "--high", "5000", "w"}));
    EXPECT_EQ(decoder_arguments(DigitalMode::JS8_SLOW, t, 7078000, 2, 3000, "w")[1], "E");
    // WSPR takes the dial in MHz with six decimals. Depth has no number here: 1 adds -q, 2 adds
    // nothing and 3 adds -d, always before the file name.
    EXPECT_EQ(decoder_arguments(DigitalMode::WSPR, t, 14095600, 2, 4000, "w"), V({"-a", ".", "-f", "14.095600", "w"}));
    EXPECT_EQ(decoder_arguments(DigitalMode::WSPR, t, 14095600, 1, 4000, "w"), V({"-a", ".", "-f", "14.095600", "-q", "w"}));
    EXPECT_EQ(decoder_arguments(DigitalMode::WSPR, t, 14095600, 3, 4000, "w"), V({"-a", ".", "-f", "14.095600", "-d", "w"}));
}
