/*
 * Keeps the list of installed program copies in a small key file and picks the copy to use.
 * read_key_file parses the file for both set_product, which changes one product and writes the
 * list back, and products, which drops entries whose program is gone. newest ranks what is left by
 * how_new, and active_bin turns to that ranking only when the service's unit names no usable
 * folder.
 */
#include "vellix/setup/products.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;

std::map<std::string, std::map<std::string, std::string>> read_key_file(const std::string& path) {
    std::map<std::string, std::map<std::string, std::string>> groups;
    std::istringstream in(read_file(path));
    std::string group;
    for (std::string line; std::getline(in, line);) {
        line = trim_end(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        // "[]" sets an empty group, and keys after it are skipped until a named header, like keys
        // before the first one.
        if (line.front() == '[' && line.back() == ']') {
            group = line.substr(1, line.size() - 2);
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string::npos || group.empty()) continue;
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". Spaces after
        // the "=" stay in the value, and a repeated key keeps its last value.
        groups[group][trim_end(line.substr(0, equals))] = line.substr(equals + 1);
    }
    return groups;
}

void set_product(const std::string& product, const std::optional<std::string>& folder) {
    const std::string& path = places().products;
    auto groups = read_key_file(path);
    if (folder) {
        groups["Products"][product] = *folder;
        groups["Versions"][product] = version_text();
    } else {
        groups["Products"].erase(product);
        groups["Versions"].erase(product);
    }
    // The file is built anew from these two groups; comments and other groups in it are not
    // carried over.
    std::string text = "# Copies of the Vellix service program, one per product that installed one.\n";
    for (const char* name : {"Products", "Versions"}) {
        text += std::string("\n[") + name + "]\n";
        for (const auto& [key, value] : groups[name]) text += key + "=" + value + "\n";
    }
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    try {
        write_file(path, text, 0644);
    } catch (...) {
        // As a registry write: the product then simply is not listed.
    }
}

Copies products() {
    auto groups = read_key_file(places().products);
    Copies copies;
    for (const auto& [product, folder] : groups["Products"]) {
        std::error_code ec;
        // With ec, a path that cannot be examined counts as absent instead of throwing.
        if (!fs::is_regular_file(fs::path(folder) / platform::installed::web_sdr_program, ec)) continue;
        copies[product] = Copy{folder, groups["Versions"].count(product) ? groups["Versions"][product] : ""};
    }
    return copies;
}

VersionKey how_new(const std::string& version) {
    unsigned major = 0, minor = 0, patch = 0;
    long long build = 0;
    int read = std::sscanf(version.c_str(), "%u.%u.%u %lld", &major, &minor, &patch, &build);
    // "1.4.2 37" gives {1, 4, 2, 37}, "1.4.2" the build 0, and "1.4" four zeros. The arrays
    // compare from the left as numbers, so 1.10.0 is newer than 1.9.5.
    if (read < 3) return {0, 0, 0, 0};
    return {major, minor, patch, read >= 4 ? build : 0};
}

std::pair<std::string, Copy> newest(const Copies& copies, const std::string& preferred) {
    const std::pair<const std::string, Copy>* chosen = nullptr;
    if (auto it = copies.find(preferred); it != copies.end()) chosen = &*it;
    // Only a strictly newer copy replaces the chosen one, which lets the preferred product keep a
    // tie. Without it, the first name in map order does.
    for (const auto& entry : copies)
        if (!chosen || how_new(entry.second.version) > how_new(chosen->second.version)) chosen = &entry;
    if (!chosen) return {};
    return *chosen;
}

std::string active_bin() {
    std::istringstream unit(read_file(places().units + "/" + service_unit));
    for (std::string line; std::getline(unit, line);) {
        // "ExecStartPre=" does not match, as the "=" must follow directly.
        if (line.rfind("ExecStart=", 0) != 0) continue;
        std::string command = trim_end(line.substr(10));
        std::string program;
        if (!command.empty() && command[0] == '"') {
            auto end = command.find('"', 1);
            // For "/opt/v/vellix" in quotes the closing quote is at 14, so 13 characters are taken
            // from position 1.
            program = command.substr(1, end == std::string::npos ? std::string::npos : end - 1);
        } else {
            program = command.substr(0, command.find(' '));
        }
        fs::path folder = fs::path(program).parent_path();
        std::error_code ec;
        if (!folder.empty() && fs::is_regular_file(folder / platform::installed::broker_program, ec)) return folder.string();
        break;
    }
    auto [product, copy] = newest(products(), "");
    if (!product.empty()) return copy.bin;
    return platform::installed::bin_folder().string();
}

}  // namespace vellix::setup
