/*
 * Splits a one-line channel specification into a map of keys and values, reporting faults with the
 * messages the caller passes in, and tests channel ids against a fixed character set.
 */
#include "engine/core/channel_fields.hpp"

#include <stdexcept>

std::map<std::string, std::string> channel_fields(const std::string& text, const std::string& invalid,
                                                  const std::string& bad_field) {
    if (text.empty() || text.size() > 4096 || text.find_first_of("\r\n") != std::string::npos)
        throw std::runtime_error(invalid);
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    // A trailing comma simply ends the loop, so "id=a," is accepted, while "id=a,,b=1" yields an
    // empty item and throws.
    while (start < text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        // The first "=" splits, so "a=b=c" gives key "a" and value "b=c".
        auto eq = item.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == item.size() ||
            !fields.emplace(item.substr(0, eq), item.substr(eq + 1)).second)
            throw std::runtime_error(bad_field);
        start = end + 1;
    }
    return fields;
}

bool valid_channel_id(const std::string& text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}
