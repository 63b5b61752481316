/*
 * Declares the packing of call signs into integers, the tests of their form, and the scans that
 * find calls, grids and escapes in text.
 */
#pragma once
// Call sign forms and text scanning for outgoing JS8 text.
#include <cstdint>
#include <string>
#include <vector>

namespace js8 {

// Gives 0 for text it cannot pack.
std::uint32_t pack_callsign(const std::string& text, bool& portable);
std::uint64_t pack_alphanumeric50(const std::string& text);
std::uint32_t pack_alphanumeric22(const std::string& text, bool flag);
bool is_plausible_callsign(const std::string& text);
bool is_valid_callsign(const std::string& text, bool* is_compound = nullptr);
bool is_compound_callsign(const std::string& text);
std::vector<std::string> find_callsigns(const std::string& text);
std::vector<std::string> find_grids(const std::string& text);
std::string unescape_non_ascii(const std::string& text);

}  // namespace js8
