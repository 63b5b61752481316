#include "engine/core/numbers.hpp"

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
