// Audio outputs against real sockets, real files and ALSA's null device.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "engine/live/audio_output.hpp"
#include "engine/live/wave_out.hpp"
#include "platform/local_socket.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace testing_support;
using live::Output;
using live::WavFile;

namespace {

AudioChannel output_channel(const std::string& key, const std::string& value) {
    return parse_audio_channel("id=out,frequency=7.1M," + key + "=" + value);
}

// A listener on a path in a private folder, reading float samples.
class Listener {
public:
    explicit Listener(const std::string& path) : fd_(platform::os::audio_server(path)) { ::fcntl(fd_, F_SETFL, O_NONBLOCK); }
    ~Listener() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    bool accept(double seconds = 5) {
        return eventually([&] {
            conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return conn_ >= 0;
        }, std::chrono::milliseconds(int(seconds * 1000)));
    }
    // Everything that arrives until nothing has come for `quiet` seconds.
    std::vector<float> drain(double quiet = 0.5) {
        std::vector<float> out;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - last < std::chrono::duration<double>(quiet)) {
            const std::size_t before = out.size() * 4 + rest_.size();
            read_some(out);
            if (out.size() * 4 + rest_.size() != before) last = std::chrono::steady_clock::now();
            else std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out;
    }
    // Adds what has arrived to `got`, without waiting.
    void read_some(std::vector<float>& got) {
        char buffer[65536];
        for (ssize_t n; (n = ::recv(conn_, buffer, sizeof buffer, 0)) > 0;) rest_.insert(rest_.end(), buffer, buffer + n);
        const std::size_t whole = rest_.size() / 4, at = got.size();
        got.resize(at + whole);
        std::memcpy(got.data() + at, rest_.data(), whole * 4);
        rest_.erase(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(whole * 4));
    }
    // Reads into `got` until `done` holds for it; false when it did not within `seconds`.
    bool read_until(std::vector<float>& got, const std::function<bool(const std::vector<float>&)>& done,
                    double seconds = 20) {
        return eventually([&] {
            read_some(got);
            return done(got);
        }, std::chrono::milliseconds(int(seconds * 1000)));
    }
    int fd_, conn_ = -1;
    std::vector<char> rest_;
};

std::uint32_t le32(const std::string& s, std::size_t at) {
    return std::uint32_t(std::uint8_t(s[at])) | std::uint32_t(std::uint8_t(s[at + 1])) << 8 |
           std::uint32_t(std::uint8_t(s[at + 2])) << 16 | std::uint32_t(std::uint8_t(s[at + 3])) << 24;
}

}  // namespace

TEST(AudioOutput, ALateListenerGetsAtMostTheBacklogOfTheNewestAudio) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    const std::string path = (dir / "s" / "a.sock").string();
    fs::create_directories(dir / "s");
    std::uint64_t offered = 0;
    {
        Output out(output_channel("socket", path));
        // Two seconds of 20 ms blocks, each block's samples carrying its number.
        for (int k = 0; k < 100; ++k) {
            out.offer(std::vector<float>(960, float(k) / 1000));
            offered += 960;
        }
        ASSERT_TRUE(eventually([&] { return err.text().find("Audio out: waiting for socket " + path) != std::string::npos; }));
        Listener listener(path);
        ASSERT_TRUE(listener.accept());
        // Until all that was not dropped has come: nothing more is offered.
        std::vector<float> got;
        EXPECT_TRUE(listener.read_until(got, [&](const std::vector<float>& g) { return g.size() + out.dropped() == offered; }))
            << got.size() << " + " << out.dropped() << " of " << offered;
        EXPECT_TRUE(eventually([&] { return err.text().find("Audio out: ready; socket=" + path) != std::string::npos; }));
        ASSERT_FALSE(got.empty());
        EXPECT_LE(got.size(), out.capacity()) << "never more than half a second queued";
        EXPECT_FLOAT_EQ(got.back(), 0.099f) << "the newest audio survives";
        EXPECT_EQ(got.size() % 960, 0u) << "whole blocks, from a sample boundary";
        EXPECT_EQ(out.dropped(), offered - got.size());
    }
    const std::string said = err.text();
    EXPECT_NE(said.find("Audio out: dropped "), std::string::npos);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 3) << said;
}

TEST(AudioOutput, APeerThatGoesAwayNeitherKillsTheEngineNorStopsTheStream) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    // SIGPIPE at its default would end this test process.
    struct sigaction plain {}, old {};
    plain.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &plain, &old);
    const std::string path = (dir / "b.sock").string();
    {
        Output out(output_channel("socket", path));
        {
            Listener first(path);
            ASSERT_TRUE(first.accept());
            for (int k = 0; k < 5; ++k) out.offer(std::vector<float>(960, 0.5f));
            std::vector<float> got;
            EXPECT_TRUE(first.read_until(got, [](const std::vector<float>& g) { return !g.empty(); }));
        }
        for (int k = 0; k < 20; ++k) {
            out.offer(std::vector<float>(960, 0.25f));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Listener second(path);
        ASSERT_TRUE(second.accept(3));
        // An offer that meets the delivery thread holding the queue is dropped (the engine never
        // waits on its output), as any one block may be: the newest is offered until it comes.
        std::vector<float> got;
        EXPECT_TRUE(eventually([&] {
            out.offer(std::vector<float>(960, 0.125f));
            second.read_some(got);
            return !got.empty() && got.back() == 0.125f;
        }, std::chrono::seconds(20))) << got.size();
    }
    ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(AudioOutput, AFullListenerNeverHoldsTheOutputThread) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    const std::string path = (dir / "c.sock").string();
    // A listener that never accepts: its one-connection backlog fills with a first client.
    int listening = platform::os::audio_server(path);
    int filler = platform::os::connect_local(path);
    int filler2 = platform::os::connect_local_nonblocking(path);
    std::chrono::steady_clock::time_point stopping;
    {
        Output out(output_channel("socket", path));
        // Its connection attempt met the full backlog and did not wait there.
        EXPECT_TRUE(eventually([&] { return err.text().find("Audio out: waiting for socket " + path) != std::string::npos; }))
            << err.text();
        stopping = std::chrono::steady_clock::now();
    }
    // A connection that waited for room would hold the stop until the backlog clears, which
    // only happens below.
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(10)) << "the output stopped promptly";
    if (filler2 >= 0) ::close(filler2);
    ::close(filler);
    ::close(listening);
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}));
}

// Socket outputs share one delivery thread: a burst of new listener channels starts no
// thread each, and a listener that stops reading holds up none of the others.
TEST(AudioOutput, SocketOutputsShareOneThreadAndAStalledListenerHoldsUpNoOther) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    constexpr int count = 30;
    std::vector<std::unique_ptr<Listener>> listeners;
    for (int k = 0; k < count; ++k)
        listeners.push_back(std::make_unique<Listener>((dir / (std::string("l").append(std::to_string(k)).append(".sock"))).string()));
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<Output>> outputs;
    for (int k = 0; k < count; ++k)
        outputs.push_back(std::make_unique<Output>(
            parse_audio_channel(std::string("id=o").append(std::to_string(k)).append(",frequency=7.1M,socket=").append((dir / (std::string("l").append(std::to_string(k)).append(".sock"))).string()))));
    EXPECT_LE(thread_count(), before + 1);
    for (auto& l : listeners) ASSERT_TRUE(l->accept());
    // Listener 0 never reads: three seconds of audio fill its socket.
    std::vector<std::vector<float>> got(count);
    auto read_all = [&](double quiet) {
        for (int i = 1; i < count; ++i) {
            auto part = listeners[i]->drain(quiet);
            got[i].insert(got[i].end(), part.begin(), part.end());
        }
    };
    for (int k = 0; k < 150; ++k) {
        for (auto& o : outputs) o->offer(std::vector<float>(480, float(k + 1) / 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (k % 10 == 9) read_all(0.001);
    }
    // Every reading listener gets the newest audio. An offer that meets the delivery thread
    // holding a queue is dropped, so the newest block is offered again until it comes.
    auto newest = [&](int i) { return !got[i].empty() && got[i].back() == 0.150f; };
    EXPECT_TRUE(eventually([&] {
        bool all = true;
        for (int i = 1; i < count; ++i) {
            listeners[i]->read_some(got[i]);
            if (newest(i)) continue;
            all = false;
            outputs[i]->offer(std::vector<float>(480, 0.150f));
        }
        return all;
    }, std::chrono::seconds(20)));
    for (int i = 1; i < count; ++i) EXPECT_TRUE(newest(i)) << "listener " << i << " has the newest audio";
    outputs.clear();
}

// The channels of a frame offer their audio for one pass of the delivery, in blocks of
// any size: each listener still gets whole blocks in order, and every sample is either
// delivered or counted as dropped.
TEST(AudioOutput, AudioOfferedForTheNextPassArrivesWholeAndInOrder) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    constexpr int count = 6;
    auto path = [&](int k) { return (dir / ("l" + std::to_string(k) + ".sock")).string(); };
    std::vector<std::unique_ptr<Listener>> listeners;
    std::vector<std::unique_ptr<Output>> outputs;
    for (int k = 0; k < count; ++k) {
        listeners.push_back(std::make_unique<Listener>(path(k)));
        outputs.push_back(std::make_unique<Output>(output_channel("socket", path(k))));
    }
    for (auto& l : listeners) ASSERT_TRUE(l->accept());
    std::mt19937 random(1234);
    std::vector<std::set<float>> starts(count), ends(count);
    std::vector<float> next(count, 1);
    std::vector<std::vector<float>> got(count);
    for (int round = 0; round < 300; ++round) {
        for (int k = 0; k < count; ++k) {
            const int size = std::uniform_int_distribution<int>(1, 1500)(random);
            std::vector<float> block(static_cast<std::size_t>(size));
            for (float& v : block) v = next[k]++;
            starts[k].insert(block.front());
            ends[k].insert(block.back());
            outputs[k]->offer(std::move(block), true);
        }
        Output::deliver_offered();
        for (int k = 0; k < count; ++k) listeners[k]->read_some(got[k]);
    }
    for (int k = 0; k < count; ++k) {
        const std::size_t offered = static_cast<std::size_t>(next[k] - 1);
        EXPECT_TRUE(eventually([&] {
            listeners[k]->read_some(got[k]);
            return got[k].size() + outputs[k]->dropped() >= offered;
        }, std::chrono::seconds(20))) << "listener " << k;
        EXPECT_EQ(got[k].size() + outputs[k]->dropped(), offered) << "listener " << k;
        for (std::size_t i = 0; i < got[k].size(); ++i) {
            const bool run_start = i == 0 || got[k][i] != got[k][i - 1] + 1;
            const bool run_end = i + 1 == got[k].size() || got[k][i + 1] != got[k][i] + 1;
            if (run_start) {
                ASSERT_TRUE(starts[k].count(got[k][i])) << "listener " << k << " sample " << i;
            }
            if (run_end) {
                ASSERT_TRUE(ends[k].count(got[k][i])) << "listener " << k << " sample " << i;
            }
            if (i > 0) {
                ASSERT_GT(got[k][i], got[k][i - 1]) << "listener " << k << " sample " << i;
            }
        }
    }
    outputs.clear();
}

TEST(AudioOutput, WavFilesHaveTheirSizesAndNeverReplaceAFile) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    const fs::path wav = dir / "rec.wav";
    {
        Output out(output_channel("wav", wav.string()));
        out.offer(std::vector<float>{1.5f, -1.5f, 0.5f, 1.0f});
        ASSERT_TRUE(eventually([&] { return fs::file_size(wav) == 44 + 8; }));
    }
    std::string bytes = read_file(wav);
    ASSERT_EQ(bytes.size(), 52u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(bytes, 4), 36u + 8);
    EXPECT_EQ(le32(bytes, 24), 48000u);
    EXPECT_EQ(le32(bytes, 40), 8u);
    auto sample = [&](int i) { return std::int16_t(std::uint8_t(bytes[44 + 2 * i]) | std::uint8_t(bytes[45 + 2 * i]) << 8); };
    EXPECT_EQ(sample(0), 32767) << "clamped, never wrapped";
    EXPECT_EQ(sample(1), -32767);
    EXPECT_EQ(sample(2), 16384);

    // The same path again, a link to a file, and a path that climbs: refused, nothing changed.
    write_file(dir / "precious.txt", "keep me");
    fs::create_symlink(dir / "precious.txt", dir / "link.wav");
    fs::create_directories(dir / "sub");
    struct Case {
        std::string path, reason;
    } cases[] = {{wav.string(), "File exists"},
                 {(dir / "link.wav").string(), "File exists"},
                 {(dir / "sub" / ".." / "new.wav").string(), "the path may not contain \"..\""}};
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { Output o(output_channel("wav", c.path)); }), "Cannot open WAV output: " + c.path + ": " + c.reason);
    }
    EXPECT_EQ(read_file(wav), bytes);
    EXPECT_EQ(read_file(dir / "precious.txt"), "keep me");
    EXPECT_FALSE(fs::exists(dir / "new.wav"));
}

TEST(AudioOutput, PlaysOnANamedAlsaDeviceAndRetriesOneThatFails) {
    TempDir dir;
    StderrCapture err(dir / "err.txt");
    {
        Output good(output_channel("sink", "null"));
        for (int k = 0; k < 10; ++k) good.offer(std::vector<float>(960, 0.1f));
        EXPECT_TRUE(eventually([&] { return err.text().find("Audio out: ready; output=null\n") != std::string::npos; }));
    }
    {
        Output bad(output_channel("sink", "no_such_device_here"));
        EXPECT_TRUE(eventually([&] {
            return err.text().find("Audio out: No audio device named no_such_device_here; retrying\n") != std::string::npos;
        }));
    }
    live::WaveOut device(48000, "null");
    std::vector<float> second(48000, 0.2f);
    device.write(second.data(), second.size());
    device.drain();
}

// A listener of another account at the socket path gets no audio: the output checks the
// peer's account as the control socket does, and says so once.
TEST(AudioOutput, AListenerOfAnotherAccountGetsNothing) {
    TempDir dir;
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody) GTEST_SKIP() << "needs root to listen as another account";
    const fs::path folder = dir / "theirs";
    fs::create_directories(folder);
    ASSERT_EQ(0, ::chown(folder.c_str(), nobody->pw_uid, nobody->pw_gid));
    ::chmod(dir.path().c_str(), 0755);
    const std::string path = (folder / "a.sock").string();
    int report[2];
    ASSERT_EQ(0, ::pipe(report));
    pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) ::_exit(2);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
        ::chmod(path.c_str(), 0666);
        (void)!::write(report[1], "L", 1);
        // Whatever arrives within four seconds, counted.
        long got = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        std::vector<int> peers;
        char buffer[65536];
        while (std::chrono::steady_clock::now() < end) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK);
            if (c >= 0) peers.push_back(c);
            for (int p : peers) {
                ssize_t n = ::recv(p, buffer, sizeof buffer, 0);
                if (n > 0) got += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)!::write(report[1], &got, sizeof got);
        ::_exit(0);
    }
    ::close(report[1]);
    char ready = 0;
    ASSERT_EQ(1, ::read(report[0], &ready, 1));
    StderrCapture err(dir / "err.txt");
    {
        Output out(output_channel("socket", path));
        for (int k = 0; k < 50; ++k) out.offer(std::vector<float>(960, 0.5f));
        EXPECT_TRUE(eventually([&] { return err.text().find("refused socket " + path) != std::string::npos; }))
            << err.text();
        long got = -1;
        EXPECT_EQ(ssize_t(sizeof got), ::read(report[0], &got, sizeof got));
        EXPECT_EQ(0, got);
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string said = err.text();
    EXPECT_EQ(said.find("ready; socket="), std::string::npos) << said;
}
