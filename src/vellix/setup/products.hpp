#pragma once
// The product registry: which products (the web SDR's own installation, the
// spotter's) installed a copy of the service program, in which folder and of which
// version. The key file /etc/vellix/products holds it in two groups, "Products"
// (product = folder) and "Versions" (product = version text).
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vellix::setup {

struct Copy {
    std::string bin;      // the copy's program folder
    std::string version;  // its version text; empty when none is recorded
};
using Copies = std::map<std::string, Copy>;
using VersionKey = std::array<std::int64_t, 4>;

// The key file's groups: group name to (key to value). Missing file: none.
std::map<std::string, std::map<std::string, std::string>> read_key_file(const std::string& path);

// Registers this copy's folder and version for the product, or (no folder) removes both.
void set_product(const std::string& product, const std::optional<std::string>& folder);
// The registered copies whose program "vellix" exists.
Copies products();
// "major.minor.patch build"; (0, 0, 0, 0) when fewer than three numbers read.
VersionKey how_new(const std::string& version);
// The newest copy, the preferred product winning ties; product empty for no copies.
std::pair<std::string, Copy> newest(const Copies& copies, const std::string& preferred);
// The folder of the copy the service runs (its unit's ExecStart), else of the newest
// copy, else this program's folder.
std::string active_bin();

}  // namespace vellix::setup
