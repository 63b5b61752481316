#pragma once
// The client of the service's settings API: one HTTP/1.1 request with a JSON body per
// connection over the local settings socket.
#include <string>

namespace vellix::pages {

struct ApiReply {
    int status = 0;    // 0: no complete answer
    std::string body;  // empty when status is 0
};

enum class Method { get, post, put };

// Never throws; any failure of the exchange gives status 0. `seconds` limits each
// blocking send and receive.
ApiReply request(Method method, const std::string& target, const std::string& body, int seconds);
// "GET" and "PUT" as written; any other word is POST.
ApiReply ask(const std::string& method, const std::string& target, const std::string& body, int seconds);
// Replaces the socket path for later requests (before requests run on other threads).
void use_socket(const std::string& path);
std::string socket_path();

}  // namespace vellix::pages
