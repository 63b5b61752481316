/*
 * Decides from a setting's name whether its value is private, lists the forms of that value to
 * hide, and replaces them in a text. private_setting gates secret_values, whose result has the
 * form redact takes. Matching runs on ASCII-folded copies while the output is cut from the
 * original text, so what remains keeps its case.
 */
#include "vellix/settings/secret_scrub.hpp"

namespace vellix::diag {
namespace {

// Never changes the length, so an offset found in folded text also fits the original; redact
// relies on that.
std::string fold(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool word(char c) { return letter(c) || digit(c); }

bool contains(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

bool private_setting(const std::string& key) {
    const std::string k = fold(key);
    for (const char* word : {"callsign", "grid", "locator", "token", "password", "passwd", "secret", "email", "e-mail"})
        if (contains(k, word)) return true;
    // "key" counts only where no letter touches it: "api_key" and "key2" match, "monkey" and
    // "keyboard" do not.
    for (std::size_t at = k.find("key"); at != std::string::npos; at = k.find("key", at + 1)) {
        bool before = at > 0 && letter(k[at - 1]);
        bool after = at + 3 < k.size() && letter(k[at + 3]);
        if (!before && !after) return true;
    }
    return false;
}

std::vector<std::string> secret_values(const std::string& key, const std::string& value) {
    if (!private_setting(key)) return {};
    std::string v = value;
    while (!v.empty() && std::string(" \t\n\r\v\f").find(v.back()) != std::string::npos) v.pop_back();
    std::size_t lead = v.find_first_not_of(" \t");
    if (lead == std::string::npos) return {};
    v.erase(0, lead);
    const std::string fv = fold(v), fk = fold(key);
    // Hiding such common words would blank them all over a text.
    for (const char* word : {"no", "on", "yes", "off", "true", "auto", "none", "false"})
        if (fv == word) return {};
    bool identity = contains(fk, "callsign") || contains(fk, "grid") || contains(fk, "locator") || contains(fk, "mail");
    // A purely numeric call sign, locator or mail value is dropped, while a password of "1234"
    // still counts.
    if (identity && v.find_first_not_of("0123456789.+-") == std::string::npos) return {};
    std::vector<std::string> out{v};
    // "JO62qm" also yields "JO62", which a search for the long form would miss.
    if ((contains(fk, "grid") || contains(fk, "locator")) && v.size() >= 6 && letter(v[0]) && letter(v[1]) &&
        digit(v[2]) && digit(v[3]) && letter(v[4]) && letter(v[5]))
        out.push_back(v.substr(0, 4));
    return out;
}

std::string redact(std::string text, const std::vector<std::string>& secrets, const std::string& replacement) {
    for (const auto& secret : secrets) {
        // This also keeps front() and back() below off an empty string.
        if (secret.size() <= 2) continue;
        const std::string needle = fold(secret), hay = fold(text);
        // Whole words only: a call inside a model name ("SP1A" in "RSP1A") is not the call.
        const bool open_start = word(needle.front()), open_end = word(needle.back());
        std::string out;
        std::size_t from = 0;
        // Stepping by one lets a hit that overlaps a rejected one still be found; hits starting
        // inside a replaced span are skipped.
        for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
            if (at < from) continue;
            const std::size_t end = at + needle.size();
            if ((open_start && at > 0 && word(hay[at - 1])) || (open_end && end < hay.size() && word(hay[end])))
                continue;
            out.append(text, from, at - from);
            out += replacement;
            from = end;
        }
        out.append(text, from, std::string::npos);
        text = std::move(out);
    }
    return text;
}

}  // namespace vellix::diag
