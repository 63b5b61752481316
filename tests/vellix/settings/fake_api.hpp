#pragma once
// A stand-in settings API on a local socket: records each raw request and answers with a
// canned reply per target, or keeps the connection open without a word.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellix_test {

class FakeApi {
public:
    explicit FakeApi(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
        ::unlink(path_.c_str());
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeApi() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        for (auto& w : workers_) w.join();
        ::unlink(path_.c_str());
    }

    // A JSON answer with this status for requests whose target starts with `target`.
    void answer(const std::string& target, int status, const std::string& body,
                const std::string& type = "application/json") {
        std::lock_guard hold(lock_);
        replies_[target] = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Bytes sent as they are, for framing tests.
    void raw(const std::string& target, const std::string& bytes) {
        std::lock_guard hold(lock_);
        replies_[target] = bytes;
    }
    void silent(bool on) { silent_ = on; }

    std::vector<std::string> requests() {
        std::lock_guard hold(lock_);
        return requests_;
    }
    // The request lines ("METHOD target") in order.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        for (const auto& r : requests()) out.push_back(r.substr(0, r.find(" HTTP/1.1")));
        return out;
    }
    void forget() {
        std::lock_guard hold(lock_);
        requests_.clear();
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                if (stop_) return;
                continue;
            }
            std::lock_guard hold(lock_);
            workers_.emplace_back([this, c] { take(c); });
        }
    }
    void take(int c) {
        std::string in;
        char chunk[4096];
        std::size_t need = std::string::npos;
        timeval t{5, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
        while (need == std::string::npos || in.size() < need) {
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                std::size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < end) length = std::stoul(in.substr(at + 16));
                need = end + 4 + length;
            }
        }
        std::string target = in.substr(in.find(' ') + 1);
        target = target.substr(0, target.find(' '));
        std::string reply;
        {
            std::lock_guard hold(lock_);
            requests_.push_back(in);
            for (const auto& [prefix, r] : replies_)
                if (target.compare(0, prefix.size(), prefix) == 0) reply = r;
        }
        if (silent_) {
            for (int i = 0; i < 3000 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } else {
            if (reply.empty()) reply = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\nNot found\n";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> silent_{false};
    std::mutex lock_;
    std::map<std::string, std::string> replies_;
    std::vector<std::string> requests_;
    std::thread thread_;
    std::vector<std::thread> workers_;
};

}  // namespace vellix_test
