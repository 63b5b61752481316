#pragma once
// DTLS 1.2 over the ICE path: the process's self-signed P-256 certificate, and one session
// that takes datagrams in, hands records out through a writer, and checks the remote
// certificate against the fingerprint of the remote description.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

namespace rtc::detail {

// "AB:CD:…", the sha-256 fingerprint of this process's certificate (made on first use).
const std::string& local_fingerprint();

class Dtls {
public:
    enum class Status { Handshaking, Connected, Failed, Closed };
    using Writer = std::function<void(const std::uint8_t*, std::size_t)>;

    // `expected`: the remote fingerprint as Description::fingerprint gives it.
    Dtls(bool client, std::string expected, Writer writer);
    ~Dtls();
    Dtls(const Dtls&) = delete;
    Dtls& operator=(const Dtls&) = delete;

    // Client: sends the first flight. Server: waits for it.
    Status start();
    // One received datagram; decrypted application records are appended to `records`.
    Status feed(const std::uint8_t* data, std::size_t size, std::vector<std::vector<std::uint8_t>>& records);
    // Retransmits a lost flight when its timer ran out.
    Status tick();
    // One application record; false unless connected.
    bool send(const std::uint8_t* data, std::size_t size);
    // Sends close_notify and frees the session; later calls do nothing.
    void shutdown();
    Status status() const;

    // For the OpenSSL callbacks.
    const std::string& expected() const { return expected_; }
    void write_out(const std::uint8_t* data, std::size_t size) {
        if (writer_) writer_(data, size);
    }

private:
    Status settle(int result);  // under lock_

    mutable std::recursive_mutex lock_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    Writer writer_;
    std::string expected_;
    std::vector<std::uint8_t> scratch_;
    Status status_ = Status::Handshaking;
    bool client_;
    bool started_ = false;

};

}  // namespace rtc::detail
