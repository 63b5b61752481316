#pragma once
// Keeps private setting values (call sign, grid, keys, secrets, addresses) out of logs
// that leave the machine. Pure functions; ASCII case folding only.
#include <string>
#include <vector>

namespace vellix::diag {

// Whether a setting of this key holds a private value.
bool private_setting(const std::string& key);
// The forms of a private value to remove from text: none, the value, or a six-character
// locator and its square.
std::vector<std::string> secret_values(const std::string& key, const std::string& value);
// Every occurrence of every secret (longer than 2 characters, any ASCII case) as a whole
// word replaced: not where a letter or digit runs on into it.
std::string redact(std::string text, const std::vector<std::string>& secrets, const std::string& replacement);

}  // namespace vellix::diag
