#pragma once
// The DX cluster node list of --dx-clusters.
#include <string>
#include <vector>

namespace dxcluster {

struct Node {
    std::string host;
    int port = 0;
};

// Empty for "", "off" or "none"; otherwise comma-separated host:port items, at most 8.
std::vector<Node> parse_nodes(const std::string& text);

}  // namespace dxcluster
