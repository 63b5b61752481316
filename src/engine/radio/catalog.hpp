#pragma once
// The radio catalog radios.conf: which USB ids are RTL-SDR dongles, and which
// models exist with their names and HF ability. Loaded once per process.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace radios {

enum class Hf : int { unknown = 0, none = 1, direct_q = 2, upconverter = 3 };

struct RtlModel {
    std::string name;          // may hold "{product}" once
    std::string product;       // beginning of the reported product text, any ASCII case; empty: any
    std::string manufacturer;  // reported manufacturer text, any ASCII case; empty: any
    Hf hf = Hf::unknown;
    std::string source;
};

struct Catalog {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> usb_ids;  // file order, each once
    std::vector<RtlModel> models;
    std::vector<std::string> files;
    std::vector<std::string> problems;
};

// The process-wide catalog, loaded on the first call.
const Catalog& catalog();
// Loads from the first candidate that opens.
Catalog load(const std::vector<std::string>& candidates);
// Candidate paths in search order.
std::vector<std::string> installed_files();

// Adds the ids, models and problems of one file's text.
void parse(const std::string& text, const std::string& file, Catalog& catalog);

// One half of a USB id as radios.conf and the kernel write it: four hex digits, any case.
bool hex_id(const std::string& text, std::uint16_t& value);

bool rtl_usb(const Catalog& catalog, std::uint16_t vendor_id, std::uint16_t product_id);
// Display name of the first matching model, "RTL-SDR" when none matches.
std::string rtl_name(const Catalog& catalog, const std::string& product, const std::string& manufacturer);
Hf rtl_hf(const Catalog& catalog, const std::string& name);

}  // namespace radios
