#include "engine/core/numbers.hpp"

#include <charconv>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

std::pair<std::string_view, double> split_number_suffix(std::string_view text) {
    if (!text.empty()) {
        char last = text.back();
        if (last == 'k' || last == 'K') return {text.substr(0, text.size() - 1), 1000};
        if (last == 'm' || last == 'M') return {text.substr(0, text.size() - 1), 1000000};
    }
    return {text, 1};
}

std::optional<double> read_number(std::string_view text, double scale) {
    if (text.empty()) return std::nullopt;
    // Plain decimal text, read whole, needs no stream; anything else is read as a stream
    // reads it, so what is accepted stays the same.
    char first = text.front();
    if ((first >= '0' && first <= '9') || first == '-' || first == '.') {
        double value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) {
            double product = value * scale;
            if (!std::isfinite(product)) return std::nullopt;
            return product;
        }
    }
    std::istringstream in{std::string(text)};
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
    double product = value * scale;
    if (!std::isfinite(product)) return std::nullopt;
    return product;
}

double specification_number(std::string_view text, const std::string& missing, const std::string& invalid) {
    if (text.empty()) throw std::runtime_error(missing);
    auto [body, scale] = split_number_suffix(text);
    if (auto value = read_number(body, scale)) return *value;
    throw std::runtime_error(invalid);
}

std::string exact_number_text(double value) {
    // A stream in the classic locale: printf would follow a locale the desktop program sets.
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(17) << value;
    return out.str();
}

// Written from the value's tenths directly (exact in double, ties to even as to_chars
// rounds); a waterfall reply carries tens of thousands of levels a second.
void append_tenths(std::string& out, float value) {
    if (!(std::fabs(value) < 1e6f)) {
        char text[64];
        auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
        out.append(text, written.ptr);
        return;
    }
    const auto tenths = static_cast<long>(std::nearbyint(std::fabs(static_cast<double>(value)) * 10));
    char text[16];
    char* end = text + sizeof text;
    char* at = end;
    *--at = static_cast<char>('0' + tenths % 10);
    *--at = '.';
    long whole = tenths / 10;
    do {
        *--at = static_cast<char>('0' + whole % 10);
        whole /= 10;
    } while (whole > 0);
    if (std::signbit(value)) *--at = '-';
    out.append(at, end);
}
