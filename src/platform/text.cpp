#include "platform/text.hpp"

#include <charconv>
#include <cmath>
#include <locale>
#include <sstream>

namespace platform {

namespace {

// Length of the valid UTF-8 sequence at p (1..4), 0 when it is not one; *code gets its value.
int sequence_length(const unsigned char* p, const unsigned char* end, unsigned int* code_out) {
    unsigned char c = *p;
    if (c < 0x80) {
        *code_out = c;
        return 1;
    }
    int extra;
    unsigned int code;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        code = c & 0x07;
    } else {
        return 0;
    }
    if (end - p <= extra) return 0;
    for (int i = 1; i <= extra; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static const unsigned int minimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    *code_out = code;
    return extra + 1;
}

}  // namespace

bool valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    unsigned int code = 0;
    while (p < end) {
        int n = sequence_length(p, end, &code);
        if (n == 0) return false;
        p += n;
    }
    return true;
}

std::string printable_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    std::string out;
    out.reserve(text.size());
    unsigned int code = 0;
    while (p < end) {
        int n = sequence_length(p, end, &code);
        bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        if (n == 0 || control) {
            out += "\xEF\xBF\xBD";
            p += n == 0 ? 1 : n;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
    }
    return out;
}

std::string fixed(double value, int decimals) {
    if (decimals < 0) decimals = 0;
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
    if (error == std::errc{}) return std::string(text, end);
    // A number too long for the buffer (hundreds of digits) is rare: give it room.
    std::string wide(static_cast<std::size_t>(decimals) + 400, '\0');
    end = std::to_chars(wide.data(), wide.data() + wide.size(), value, std::chars_format::fixed, decimals).ptr;
    wide.resize(static_cast<std::size_t>(end - wide.data()));
    return wide;
}

std::string mhz_text(double hertz, int decimals) { return fixed(hertz / 1e6, decimals); }

std::string short_mhz_text(double hertz) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::round(hertz / 1000.0) / 1000.0;
    return out.str();
}

}  // namespace platform
