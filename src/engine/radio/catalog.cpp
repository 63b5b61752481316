/*
 * Reads a sectioned text list of RTL-SDR USB IDs and models, and answers which IDs are listed,
 * what to call a receiver and how its HF reception works. The first list that opens is parsed into
 * a Catalog, with bad entries left out and described in its problems instead of stopping the load.
 * The process-wide copy is loaded on first use; the lookups take whichever catalog they are given
 * and let the earliest matching model win, so order in the file matters.
 */
#include "engine/radio/catalog.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/core/ascii.hpp"
#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace radios {
namespace {

const char* const placeholder = "{product}";

// Refuses control characters and DEL but passes bytes from 128 up, so UTF-8 text is accepted. An
// empty string passes too; callers test for that themselves.
bool printable(const std::string& s) {
    for (unsigned char c : s)
        if (c < 32 || c == 127) return false;
    return true;
}

// Replaces the first placeholder only; a name without one comes back unchanged.
std::string with_product(const std::string& name, const std::string& product) {
    std::string result = name;
    auto at = result.find(placeholder);
    if (at != std::string::npos) result.replace(at, std::string(placeholder).size(), product);
    return result;
}

}  // namespace

// Takes exactly four hex digits in either case, so the cast to 16 bits loses nothing: "0bda" gives
// 3034. On failure value is left untouched.
bool hex_id(const std::string& s, std::uint16_t& value) {
    if (s.size() != 4) return false;
    unsigned v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
    }
    value = static_cast<std::uint16_t>(v);
    return true;
}

// Adds to what the catalog already holds; models present before the call are kept without being
// checked again.
void parse(const std::string& input, const std::string& file, Catalog& catalog) {
    // A byte-order mark would otherwise hide the first header.
    std::string text = input.rfind("\xEF\xBB\xBF", 0) == 0 ? input.substr(3) : input;
    enum class Section { none, usb, model, unknown } section = Section::none;
    const std::size_t first_new_model = catalog.models.size();
    std::size_t from = 0;
    // The <= lets a last line without a newline be read; from then becomes size + 1 and ends the
    // loop. A closing newline just yields one more empty line, which is skipped.
    for (int number = 1; from <= text.size(); ++number) {
        auto end = text.find('\n', from);
        std::string line(trim_blanks(text.substr(from, end == std::string::npos ? std::string::npos : end - from)));
        from = end == std::string::npos ? text.size() + 1 : end + 1;
        auto problem = [&](const std::string& what) {
            catalog.problems.push_back(file + " line " + std::to_string(number) + ": " + what);
        };
        // A # starts a comment only at the head of a line; later in a line it belongs to the
        // value.
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            std::string name(trim_blanks(std::string_view(line).substr(1, line.size() - 2)));
            if (name == "rtl-sdr usb") {
                section = Section::usb;
            } else if (name == "rtl-sdr model") {
                section = Section::model;
                // Each header starts a new model, and the keys below it fill models.back(), which
                // therefore exists whenever the section is model.
                catalog.models.push_back(RtlModel{});
            } else {
                section = Section::unknown;
                problem("unknown section [" + name + "], left out");
            }
            continue;
        }
        switch (section) {
            case Section::none:
                problem("outside any section");
                break;
            case Section::unknown:
                // The header was already reported, so its lines pass without a problem each.
                break;
            case Section::usb: {
                auto colon = line.find(':');
                std::uint16_t vendor = 0, product = 0;
                // Both halves must be four digits with nothing around them: "0bda:2838" is taken,
                // "0bda: 2838" is refused.
                if (colon == std::string::npos || !hex_id(line.substr(0, colon), vendor) ||
                    !hex_id(line.substr(colon + 1), product)) {
                    problem("not a USB ID (vendor:product in hex)");
                    break;
                }
                if (!rtl_usb(catalog, vendor, product)) catalog.usb_ids.emplace_back(vendor, product);
                break;
            }
            case Section::model: {
                // The first = splits the line, so a value may itself contain =. When a key is
                // repeated, the last valid value stands.
                auto eq = line.find('=');
                if (eq == std::string::npos) {
                    problem("not \"key = value\"");
                    break;
                }
                std::string key(trim_blanks(std::string_view(line).substr(0, eq)));
                std::string value(trim_blanks(std::string_view(line).substr(eq + 1)));
                RtlModel& model = catalog.models.back();
                if (key == "name") model.name = value;
                else if (key == "product") model.product = value;
                else if (key == "manufacturer") model.manufacturer = value;
                else if (key == "source") model.source = value;
                else if (key == "hf") {
                    if (value == "direct-q") model.hf = Hf::direct_q;
                    else if (value == "upconverter") model.hf = Hf::upconverter;
                    else if (value == "none") model.hf = Hf::none;
                    else if (value == "unknown") model.hf = Hf::unknown;
                    else problem("hf must be direct-q, upconverter, none or unknown");
                } else {
                    problem("unknown key " + key);
                }
                break;
            }
        }
    }

    // Models are checked only after the whole text is read, because their keys may come in any
    // order.
    std::vector<RtlModel> kept(catalog.models.begin(), catalog.models.begin() + first_new_model);
    for (std::size_t i = first_new_model; i < catalog.models.size(); ++i) {
        const RtlModel& model = catalog.models[i];
        // A one-letter product fills the placeholder, so a name that is just "{product}" counts as
        // one character. With rtl_name's limit of 40 for a product, a name that passes here grows
        // to at most 88 - 1 + 40 = 127 bytes.
        std::string shown = with_product(model.name, "x");
        std::string fault;
        if (shown.empty() || shown.size() > 88 || !printable(shown))
            fault = "a model needs a name (printable, at most 88 characters)";
        else if (model.product.empty() && model.manufacturer.empty())
            fault = "a model needs a product or a manufacturer";
        if (fault.empty()) {
            kept.push_back(model);
            continue;
        }
        catalog.problems.push_back(file + ": " + fault + (model.name.empty() ? "" : " (" + model.name + ")") +
                                   ", left out");
    }
    catalog.models = std::move(kept);
}

// The order is the precedence, since load stops at the first file it can open. Without a program
// folder the list is empty, and load reports the catalog as not installed.
std::vector<std::string> installed_files() {
    std::vector<std::string> files;
    std::filesystem::path folder = platform::program_directory();
    if (!folder.empty()) {
        files.push_back(platform::installed::data(platform::spotter_package_name, "radios.conf").string());
        files.push_back((folder / "radios.conf").string());
    }
    return files;
}

// Lists are never merged: the first that opens is the result, even if it is empty or full of
// problems.
Catalog load(const std::vector<std::string>& candidates) {
    Catalog result;
    for (const auto& path : candidates) {
        std::error_code ec;
        // On some systems a directory opens as a stream without error and would be taken for an
        // empty list. The error_code form keeps a bad path from throwing here.
        if (std::filesystem::is_directory(path, ec)) continue;
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        parse(text.str(), path, result);
        result.files.push_back(path);
        return result;
    }
    result.problems.push_back("radios.conf, Morlith's radio list, is not installed");
    return result;
}

// call_once makes concurrent first callers wait for one load. The reference stays valid and the
// content unchanged afterwards, so edits to the file show only after a restart.
const Catalog& catalog() {
    static std::once_flag once;
    static Catalog loaded;
    std::call_once(once, [] { loaded = load(installed_files()); });
    return loaded;
}

bool rtl_usb(const Catalog& catalog, std::uint16_t vendor_id, std::uint16_t product_id) {
    for (const auto& [v, p] : catalog.usb_ids)
        if (v == vendor_id && p == product_id) return true;
    return false;
}

// A model's product matches as a prefix and its manufacturer as a whole, both ignoring case; an
// empty one matches anything. A model for "AB" also takes "ABC", so the longer product must stand
// first in the file to be found.
std::string rtl_name(const Catalog& catalog, const std::string& product, const std::string& manufacturer) {
    const std::string product_lower = ascii_lower(product);
    for (const auto& model : catalog.models) {
        if (!model.product.empty() && product_lower.rfind(ascii_lower(model.product), 0) != 0) continue;
        if (!model.manufacturer.empty() && ascii_lower(manufacturer) != ascii_lower(model.manufacturer)) continue;
        if (model.name.empty()) continue;
        // A product that can't be shown inside the name only rules out this model; a later one
        // with a fixed name may still match.
        if (model.name.find(placeholder) != std::string::npos &&
            (product.empty() || product.size() > 40 || !printable(product) ||
             product.find('=') != std::string::npos))
            continue;
        return with_product(model.name, product);
    }
    return "RTL-SDR";
}

// Works back from a name as rtl_name builds it, comparing case exactly. A name no model accounts
// for gives unknown.
Hf rtl_hf(const Catalog& catalog, const std::string& name) {
    for (const auto& model : catalog.models) {
        auto at = model.name.find(placeholder);
        if (at == std::string::npos) {
            if (model.name == name) return model.hf;
            continue;
        }
        std::string before = model.name.substr(0, at);
        std::string after = model.name.substr(at + std::string(placeholder).size());
        // The strict > demands at least one character for the product and keeps the two ends from
        // overlapping: for "A {product} B" both parts take 4 characters, so the name needs 5 or
        // more.
        if (name.size() > before.size() + after.size() && name.rfind(before, 0) == 0 &&
            name.compare(name.size() - after.size(), after.size(), after) == 0)
            return model.hf;
    }
    return Hf::unknown;
}

}  // namespace radios
