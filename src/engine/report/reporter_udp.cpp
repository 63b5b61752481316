#include "engine/report/reporter_udp.hpp"

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

struct PskUdpLink::DnsRequest {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    int error = 0;
    addrinfo* result = nullptr;

    ~DnsRequest() {
        if (result) ::freeaddrinfo(result);
    }
};

CollectorAddress psk_collector() {
    const char* set = std::getenv("MORLITH_PSKREPORTER_COLLECTOR");
    std::string text = set && *set ? set : psk_collector_default;
    CollectorAddress address;
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        address.host = text;
        address.service = "4739";
    } else {
        address.host = text.substr(0, colon);
        address.service = text.substr(colon + 1);
    }
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    // The override must be host:port; anything else resolves to nothing and the send fails.
    bool host_ok = !address.host.empty() && std::all_of(address.host.begin(), address.host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
    });
    bool port_ok = !address.service.empty() && address.service.size() <= 5 &&
                   std::all_of(address.service.begin(), address.service.end(),
                               [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stol(address.service) >= 1 && std::stol(address.service) <= 65535;
    if (!host_ok || !port_ok) return CollectorAddress{};
    return address;
}

PskUdpLink::PskUdpLink(Resolver resolver) : resolver_(std::move(resolver)) {
    if (!resolver_) resolver_ = [](const char* host, const char* service, const addrinfo* hints, addrinfo** result) {
        return ::getaddrinfo(host, service, hints, result);
    };
}

PskUdpLink::~PskUdpLink() {
    if (fd_ >= 0) ::close(fd_);
}

int PskUdpLink::udp_socket(const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    if (!pending_) {
        auto request = std::make_shared<DnsRequest>();
        CollectorAddress collector = psk_collector();
        std::thread([request, collector, resolve = resolver_] {
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_DGRAM;
            hints.ai_flags = AI_ADDRCONFIG;
            addrinfo* result = nullptr;
            int error = resolve(collector.host.c_str(), collector.service.c_str(), &hints, &result);
            std::lock_guard lock(request->mutex);
            request->result = error == 0 ? result : nullptr;
            request->error = error;
            request->done = true;
            request->done_signal.notify_all();
        }).detach();
        pending_ = std::move(request);
    }

    std::shared_ptr<DnsRequest> request = pending_;
    bool stop_counts = !stop.load();
    auto give_up = Clock::now() + std::chrono::seconds(2);
    {
        std::unique_lock lock(request->mutex);
        while (!request->done && Clock::now() < give_up && !(stop_counts && stop.load())) {
            auto slice = std::min(give_up, Clock::now() + std::chrono::milliseconds(25));
            request->done_signal.wait_until(lock, slice);
        }
        if (!request->done) throw std::runtime_error("PSK Reporter DNS lookup timed out or shutdown was requested");
    }
    pending_.reset();
    if (request->error != 0) throw std::runtime_error(std::string("PSK Reporter DNS: ") + ::gai_strerror(request->error));

    for (addrinfo* a = request->result; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype, 0);
        if (fd < 0) continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        int flags = -1;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 && (flags = ::fcntl(fd, F_GETFL)) >= 0 &&
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0)
            return fd;
        ::close(fd);
    }
    throw std::runtime_error("Cannot open PSK Reporter UDP socket");
}

void PskUdpLink::send(const std::vector<std::uint8_t>& datagram, const std::atomic<bool>& stop) {
    if (fd_ < 0) fd_ = udp_socket(stop);
    ssize_t sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(datagram.size())) return;
    int error = sent < 0 ? errno : EIO;
    switch (error) {
    case EWOULDBLOCK:
    case EINPROGRESS:
    case ECONNRESET:
    case ENOTCONN:
    case ETIMEDOUT:
    case ECONNREFUSED:
        break;
    default:
        error = EIO;
    }
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("PSK Reporter UDP: ") + std::strerror(error));
}
