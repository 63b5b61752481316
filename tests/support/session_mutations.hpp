#pragma once
// What hands and editors do to a saved settings file, as mutations of its lines: each keeps
// track of the keys whose lines it damaged and the keys it added, so a test knows what a
// reader should take from the result without a list of whole files.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

struct EditedFile {
    struct Line {
        std::string text;
        std::string key;  // the key of a line as the writer wrote it, "" for others
    };
    std::vector<Line> lines;
    std::string end = "\n";    // line end
    bool bom = false;          // starts with a UTF-8 byte-order mark
    bool last_end = true;      // the last line has its line end
    std::set<std::string> damaged;        // keys whose only line no longer reads
    std::set<std::string> added;          // keys of another version added
    std::set<std::string> repeated;       // keys given twice
    std::size_t unreadable = 0;           // lines added or damaged that no reader takes

    static EditedFile of(const std::string& text) {
        EditedFile f;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t nl = text.find('\n', at);
            if (nl == std::string::npos) nl = text.size();
            Line line{text.substr(at, nl - at), ""};
            if (auto eq = line.text.find(" = "); eq != std::string::npos && line.text[0] != '#')
                line.key = line.text.substr(0, eq);
            f.lines.push_back(line);
            at = nl + 1;
        }
        return f;
    }
    std::string text() const {
        std::string out = bom ? "\xEF\xBB\xBF" : "";
        for (std::size_t i = 0; i < lines.size(); ++i)
            out += lines[i].text + (i + 1 < lines.size() || last_end ? end : "");
        return out;
    }
    Line* line_of(const std::string& key) {
        for (auto& l : lines)
            if (l.key == key) return &l;
        return nullptr;
    }
    void damage(const std::string& key, const std::function<void(std::string&)>& how) {
        Line* l = line_of(key);
        if (!l || damaged.count(key)) return;
        how(l->text);
        damaged.insert(key);
        ++unreadable;
    }
    // The key's line with `value` in place of the one written, quoted as it was.
    void give(const std::string& key, const std::string& value) {
        damage(key, [&](std::string& t) {
            const std::size_t open = t.find(" = ") + 3;
            const char quote = open < t.size() && (t[open] == '\'' || t[open] == '"') ? t[open] : '\0';
            t = t.substr(0, open) + (quote ? std::string(1, quote) + value + quote : value);
        });
    }
    void insert_middle(const std::string& text, bool readable) {
        lines.insert(lines.begin() + static_cast<long>(lines.size() / 2), Line{text, ""});
        if (!readable) ++unreadable;
    }
};

struct FileEdit {
    const char* name;
    std::function<void(EditedFile&)> apply;
};

// `twice` names a key given again earlier in the file with another value (the later line,
// the writer's, is the one in use); `nul`, `latin1` the keys whose lines a NUL byte and a
// byte that is no UTF-8 damage.
inline std::vector<FileEdit> editor_edits(const std::string& twice, const std::string& nul,
                                          const std::string& latin1) {
    return {
        {"its notes taken out",
         [](EditedFile& f) { std::erase_if(f.lines, [](const EditedFile::Line& l) { return l.key.empty(); }); }},
        {"a byte-order mark", [](EditedFile& f) { f.bom = true; }},
        {"CR LF line ends", [](EditedFile& f) { f.end = "\r\n"; }},
        {"CR line ends", [](EditedFile& f) { f.end = "\r"; }},
        {"tabs and trailing blanks",
         [](EditedFile& f) {
             for (auto& l : f.lines)
                 if (auto eq = l.text.find(" = "); !l.key.empty() && eq != std::string::npos)
                     l.text = "\t" + l.text.substr(0, eq) + "\t=  " + l.text.substr(eq + 3) + " \t ";
         }},
        {"comments anywhere",
         [](EditedFile& f) {
             std::vector<EditedFile::Line> out{{"; a note of the owner's", ""}};
             for (auto& l : f.lines) {
                 out.push_back(l);
                 if (!l.key.empty() && l.text.back() == '\'') out.back().text += "  # checked";
                 out.push_back({"  # \xC3\xA9t\xC3\xA9 \xE2\x80\x94 a note", ""});
             }
             f.lines = out;
         }},
        {"a key twice",
         [twice](EditedFile& f) {
             if (EditedFile::Line* l = f.line_of(twice); l && !f.damaged.count(twice))
             {
                 f.lines.insert(f.lines.begin() + 4, {twice + " = 'W1OLD'", ""});
                 f.repeated.insert(twice);
             }
         }},
        {"a key of another version",
         [](EditedFile& f) {
             f.insert_middle("future-option = 'on'", true);
             f.added.insert("future-option");
         }},
        {"a line of garbage", [](EditedFile& f) { f.insert_middle("this is no setting at all", false); }},
        {"a NUL byte", [nul](EditedFile& f) { f.damage(nul, [](std::string& t) { t.insert(t.size() - 2, 1, '\0'); }); }},
        {"a byte that is no UTF-8",
         [latin1](EditedFile& f) { f.damage(latin1, [](std::string& t) { t.insert(t.size() - 1, "\xE9"); }); }},
        {"a last line cut short",
         [](EditedFile& f) {
             auto& last = f.lines.back().text.empty() ? f.lines[f.lines.size() - 2] : f.lines.back();
             if (f.lines.back().text.empty()) f.lines.pop_back();
             if (!last.key.empty() && !f.damaged.count(last.key)) {
                 f.damaged.insert(last.key);
                 ++f.unreadable;
                 last.text = last.text.substr(0, last.text.find('\'') + 2);
             }
             f.last_end = false;
         }},
        {"no line end at the end",
         [](EditedFile& f) {
             if (f.lines.back().text.empty()) f.lines.pop_back();
             f.last_end = false;
         }},
        {"a very long line", [](EditedFile& f) { f.insert_middle("notes = '" + std::string(5000, 'x') + "'", false); }},
    };
}

// The values of the wrong shape for a key, judged by its name and what the owner wrote: a
// word it does not take, a number that does not read and numbers far outside any range, a
// switch neither on nor off. None for a key that takes any text (paths, programs, names).
inline std::vector<std::string> wrong_values(const std::string& key, const std::string& written) {
    const std::string option = key.rfind("receiver.", 0) == 0 ? key.substr(key.find('.', 9) + 1) : key;
    static const std::vector<std::string> numbers{"bad-number", "99999999999", "-99999999999"};
    static const std::map<std::string, std::vector<std::string>> words{
        {"mode", {"sideways"}},       {"backend", {"no-such-radio"}},    {"modes", {"FT9"}},
        {"bands", {"20,1234m"}},      {"band-modes", {"20:FT9"}},        {"known-band-modes", {"20:FT9"}},
        {"fax-channels", {"sideways"}}, {"callsign", {"NOT A CALL"}},   {"grid", {"ZZ99"}},
        {"antenna", {"Z"}},           {"usb-mode", {"sideways"}},        {"bandwidth", numbers},
        {"rx888-rate", {"quarter"}},
    };
    if (auto w = words.find(option); w != words.end()) return w->second;
    if (key.rfind("band.", 0) == 0) return {"A 1"};
    if (key.rfind("audio.", 0) == 0) return {"id=x,frequency=bad-number"};
    if (!written.empty() && written.find_first_not_of("-+.0123456789kM") == std::string::npos) return numbers;
    if (written == "true" || written == "false" || written == "on" || written == "off") return {"maybe"};
    return {};
}

}  // namespace testing_support
