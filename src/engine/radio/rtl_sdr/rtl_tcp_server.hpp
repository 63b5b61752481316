#pragma once
// The local rtl_tcp server the radio starts for one dongle: finding the dongle and
// the program, starting it on a free loopback port, reading its output for advice,
// and stopping it gently.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/radio/rtl_sdr/rtl_tcp.hpp"
#include "engine/radio/rtl_sdr/rtl_tcp_net.hpp"

// The dongle is held by another program.
class DongleInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class RtlTcpServer {
public:
    // Starts the program with its input as a pipe and its output read and echoed.
    RtlTcpServer(const std::string& program, const std::vector<std::string>& arguments);
    ~RtlTcpServer();
    RtlTcpServer(const RtlTcpServer&) = delete;
    RtlTcpServer& operator=(const RtlTcpServer&) = delete;

    bool running();
    // The last 64 KiB the program wrote.
    std::string output() const;
    // Closes its input and asks it to end; leaves it running after 4 s. Safe twice.
    void stop();
    // Process id of the program; 0 once stopped.
    unsigned long pid() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One attempt to start the local server for config.serial and connect `socket` to it;
// fills `description` with the dongle's model.
std::unique_ptr<RtlTcpServer> start_local_server_once(const RtlTcpConfig& config, rtl_tcp_net::Socket& socket,
                                                      int rate, std::string& description);
std::string find_rtl_tcp(const std::string& option);
unsigned short free_loopback_port();
bool rtl_tcp_in_use(const std::string& output);
// Advice for the user from what rtl_tcp printed; empty when nothing is recognised.
std::string rtl_tcp_problem(const std::string& output);

namespace rtl_tcp_detail {
// Whether the process `pid` holds the listening socket on loopback `port`.
bool listener_belongs_to(unsigned long pid, unsigned short port);

// One line of rtl_tcp's device list: "  <n>:  <vendor>, <product>, SN: <serial>".
struct ListedDongle {
    int index = -1;
    std::string vendor, product, serial;
};
std::vector<ListedDongle> listed_dongles(const std::string& output);
}  // namespace rtl_tcp_detail
