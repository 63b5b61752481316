// The floor of the listener benchmark: only the work no station can avoid for N Opus
// listeners with waterfalls. Every 40 ms each listener's chunk of channel audio is encoded
// with the broker's own encoder settings, and the WebSocket messages the listener gets
// (the audio chunk, and a 512-bin row ten times a second) go to its loopback TCP socket in
// one write. Readers in another thread take the bytes; only the writing thread's CPU
// counts.
//
// Usage: vellix-listener-floor LISTENERS SECONDS. Prints one JSON line: "cores" (the
// writing thread's CPU over the window), "writes", "bytes", "late" (ticks that came more
// than one chunk late).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/places.hpp"
#include "vellix/broker/audio.hpp"
#include "vellix/common/link.hpp"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int rate = 12000;
constexpr int chunk = rate / 25;
constexpr int bins = 512;

double thread_cpu() {
    rusage use{};
    ::getrusage(RUSAGE_THREAD, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// A WebSocket binary message as the service frames it to a listener (unmasked).
void put_message(std::string& out, std::uint8_t kind, const std::string& data) {
    const std::size_t size = data.size() + 1;
    out.push_back(static_cast<char>(0x82));
    if (size < 126) {
        out.push_back(static_cast<char>(size));
    } else {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(size >> 8));
        out.push_back(static_cast<char>(size & 0xff));
    }
    out.push_back(static_cast<char>(kind));
    out.append(data);
}

// Connected loopback TCP pairs: the writer's ends and the reader's ends.
bool connect_pairs(int n, std::vector<int>& writers, std::vector<int>& readers) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 1024) != 0 ||
        ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    for (int i = 0; i < n; ++i) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client < 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
        const int accepted = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) return false;
        const int one = 1;
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        writers.push_back(accepted);
        readers.push_back(client);
    }
    ::close(server);
    return true;
}

void drain(const std::vector<int>& readers, const std::atomic<bool>& stop) {
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : readers) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(poller, EPOLL_CTL_ADD, fd, &event);
    }
    std::vector<char> buffer(1 << 16);
    epoll_event events[64];
    while (!stop) {
        const int n = ::epoll_wait(poller, events, 64, 100);
        for (int i = 0; i < n; ++i)
            while (::recv(events[i].data.fd, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
            }
    }
    ::close(poller);
}

// Channel audio as the engines give it: a weak carrier in band noise, another per listener.
std::vector<float> channel_audio(int listener, std::size_t count) {
    std::mt19937 random(static_cast<unsigned>(listener) + 1);
    std::normal_distribution<float> noise(0.0f, 0.03f);
    std::vector<float> out(count);
    const double hz = 300 + (listener * 137) % 2400;
    for (std::size_t i = 0; i < count; ++i)
        out[i] =
            static_cast<float>(0.05 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate)) +
            noise(random);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vellix-listener-floor LISTENERS SECONDS\n");
        return 2;
    }
    const int n = std::atoi(argv[1]);
    const double seconds = std::atof(argv[2]);
    const vellix::broker::Opus opus = vellix::broker::Opus::bind(platform::os::opus_library());
    std::vector<void*> encoders;
    for (int i = 0; i < n; ++i)
        encoders.push_back(vellix::broker::listener_opus_encoder(opus, rate));
    if (n < 1 || seconds <= 0 || encoders.empty() || !encoders[0]) {
        std::fprintf(stderr, "vellix-listener-floor: no Opus encoder\n");
        return 1;
    }
    std::vector<int> writers, readers;
    if (!connect_pairs(n, writers, readers)) {
        std::fprintf(stderr, "vellix-listener-floor: cannot make loopback connections\n");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::thread reader([&] { drain(readers, stop); });

    constexpr std::size_t loop_chunks = 250;  // 10 s of audio, played again
    std::vector<std::vector<float>> audio;
    for (int i = 0; i < n; ++i) audio.push_back(channel_audio(i, loop_chunks * chunk));
    std::string row(18 + bins, '\0');
    for (int b = 0; b < bins; ++b)
        row[18 + b] = static_cast<char>(vellix::broker::row_byte(-110.0 + (b % 7)));

    // A second to settle, then the measured window.
    const int settle = 25;
    const int ticks = settle + static_cast<int>(seconds * 25);
    std::vector<float> block(chunk);
    unsigned char packet[4000];
    std::string out, payload;
    std::uint64_t writes = 0, bytes = 0;
    int late = 0;
    double cpu_start = 0;
    clock_type::time_point start;
    auto due = clock_type::now();
    for (int tick = 0; tick < ticks; ++tick) {
        if (tick == settle) {
            cpu_start = thread_cpu();
            start = clock_type::now();
            writes = bytes = 0;
        }
        const bool row_due = (tick * 40) / 100 != ((tick + 1) * 40) / 100;
        for (int i = 0; i < n; ++i) {
            const float* from = audio[i].data() + (tick % loop_chunks) * chunk;
            std::copy(from, from + chunk, block.begin());
            vellix::broker::level(block.data(), chunk);
            const int got =
                opus.encode_float(encoders[i], block.data(), chunk, packet, sizeof packet);
            payload.assign(4, '\0');
            for (int k = 0; k < 4; ++k) payload[k] = static_cast<char>((tick >> (8 * k)) & 0xff);
            if (got > 0)
                payload.append(reinterpret_cast<const char*>(packet),
                               static_cast<std::size_t>(got));
            out.clear();
            put_message(out, vellix::data_opus, payload);
            if (row_due) put_message(out, vellix::data_row, row);
            if (::send(writers[i], out.data(), out.size(), MSG_NOSIGNAL) ==
                static_cast<long>(out.size())) {
                ++writes;
                bytes += out.size();
            }
        }
        due += std::chrono::milliseconds(40);
        const auto now = clock_type::now();
        if (now > due + std::chrono::milliseconds(40)) {
            ++late;
            due = now;
        }
        std::this_thread::sleep_until(due);
    }
    const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
    const double cores = (thread_cpu() - cpu_start) / elapsed;
    stop = true;
    reader.join();
    for (void* e : encoders) opus.destroy(e);
    std::printf("{\"cores\": %.4f, \"writes\": %llu, \"bytes\": %llu, \"late\": %d}\n", cores,
                static_cast<unsigned long long>(writes), static_cast<unsigned long long>(bytes),
                late);
    return 0;
}
