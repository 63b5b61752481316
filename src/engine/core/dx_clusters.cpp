/*
 * Parses a comma-separated list of host:port entries into nodes and throws at the first entry that
 * does not read, so no partial list is returned. Blank text, "off" and "none" give an empty list.
 */
#include "engine/core/dx_clusters.hpp"

#include <stdexcept>

#include "engine/core/ascii.hpp"

namespace dxcluster {

namespace {

std::string trim(std::string_view text) { return std::string(trim_blanks(text, " \t")); }

bool node_of(const std::string& item, Node& node) {
    // The last colon splits, and the host test refuses any other, so a bare IPv6 address does not
    // pass.
    auto colon = item.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    std::string host = item.substr(0, colon), port = item.substr(colon + 1);
    // Five digits at most keep std::stoi within int; the range check then refuses values such as
    // 70000.
    if (port.empty() || port.size() > 5) return false;
    for (char c : host)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
            return false;
    for (char c : port)
        if (c < '0' || c > '9') return false;
    int value = std::stoi(port);
    if (value < 1 || value > 65535) return false;
    node = {host, value};
    return true;
}

}  // namespace

std::vector<Node> parse_nodes(const std::string& text) {
    std::string all = trim(text);
    std::vector<Node> nodes;
    if (all.empty() || all == "off" || all == "none") return nodes;
    std::size_t start = 0;
    for (;;) {
        auto end = all.find(',', start);
        std::string item = trim(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        Node node;
        // An empty item fails here, so a trailing comma is an error.
        if (!node_of(item, node))
            throw std::runtime_error("cannot read DX cluster \"" + item +
                                     "\"; expected host:port, for example dxc.k0xm.net:7300");
        nodes.push_back(node);
        if (nodes.size() > 8) throw std::runtime_error("at most 8 DX clusters");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return nodes;
}

}  // namespace dxcluster
