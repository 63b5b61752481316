/*
 * Sends a report, a reply address and a note as one multipart form by running curl as a child
 * process. Curl's merged output, with the status line it is told to append, is then taken apart to
 * decide the outcome. Success needs exit code 0, status 200 and a body that accepted() agrees to;
 * otherwise the first reason found is returned as text. The address check and the note's cut are
 * separate steps for the caller, since upload does neither.
 */
#include "gui/support/upload.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>

#include <boost/json.hpp>

#include "gui/support/diagnostics.hpp"
#include "platform/program.hpp"

namespace fs = std::filesystem;

namespace diagnostics {
std::string support_site() {
    const char* site = std::getenv("MORLITH_SUPPORT_SITE");
    return site && *site ? site : "quandrel.net";
}

std::string support_address() {
    return "support@quandrel.net";
}

bool valid_support_email(const std::string& address) {
    static const std::regex pattern(
        "[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]{1,64}@[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?"
        "(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)+",
        std::regex::ECMAScript);
    return address.size() < 255 && std::regex_match(address, pattern);
}

std::string cut_note(std::string note) {
    if (note.size() <= 20000) return note;
    note.resize(20000);
    // A cut inside a UTF-8 character leaves continuation bytes (10xxxxxx) at the end; these go
    // first, then the byte before them. That last step also runs when the cut fell on a boundary,
    // so 20,001 ASCII letters become 19,999.
    while (!note.empty() && (static_cast<unsigned char>(note.back()) & 0xC0) == 0x80)
        note.pop_back();
    if (!note.empty()) note.pop_back();
    return note;
}

namespace {

// The body as a JSON object; null when it is not one.
const boost::json::object* json_object(const std::string& body, boost::json::value& holder) {
    // The returned pointer leads into holder, so holder must outlive its use.
    boost::system::error_code ec;
    holder = boost::json::parse(body, ec);
    return ec ? nullptr : holder.if_object();
}

}  // namespace

bool accepted(const std::string& body) {
    boost::json::value holder;
    const auto* object = json_object(body, holder);
    if (!object) return false;
    const auto* ok = object->if_contains("ok");
    return ok && ok->is_bool() && ok->get_bool();
}

std::string json_error(const std::string& body) {
    boost::json::value holder;
    const auto* object = json_object(body, holder);
    if (!object) return "";
    const auto* error = object->if_contains("error");
    if (!error || !error->is_string()) return "";
    std::string text(error->get_string());
    for (char& c : text)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return text;
}

std::string upload(const fs::path& report, const std::string& address, const std::string& note) {
    fs::path curl = platform::find_program("curl");
    if (curl.empty()) return "curl was not found";
    fs::path message = report;
    message.replace_extension(".message.txt");
    {
        std::ofstream out(message, std::ios::binary | std::ios::trunc);
        out << note;
        out.flush();
        if (!out) return "could not write " + message.string();
    }
    platform::Child::Options options;
    options.directory = report.parent_path();
    options.merge_errors = true;
    platform::CapturedRun run;
    try {
        // --form-string sends the address literally, where --form would take a leading @ or < as a
        // file to read. The file names are bare because curl runs in the report's folder. Curl's
        // own 90-second limit comes before the 105 seconds allowed for the child.
        run = platform::run_captured(
            {curl.string(), "--silent", "--show-error", "--max-time", "90", "--form-string",
             "email=" + address, "--form-string", std::string("version=") + program_version,
             "--form", "message=<" + message.filename().string(), "--form",
             "report=@" + report.filename().string() + ";type=text/plain", "--write-out",
             "\n%{http_code}", "https://" + support_site() + "/support/api/diagnostics"},
            options, 105, nullptr, 1048576);
    } catch (const std::exception& e) {
        std::error_code ec;
        fs::remove(message, ec);
        return e.what();
    }
    std::error_code ec;
    fs::remove(message, ec);
    if (run.timed_out) return "no answer within 105 seconds";
    std::string output = run.output;
    while (!output.empty() &&
           (output.back() == '\n' || output.back() == '\r' || output.back() == ' '))
        output.pop_back();
    std::string status, body;
    // The status stands on the last line. With an empty body the output is a line break and 200,
    // which gives status 200 and body "", and so the final "answered 200" reason.
    if (auto nl = output.rfind('\n'); nl != std::string::npos) {
        status = output.substr(nl + 1);
        body = output.substr(0, nl);
    } else {
        status = output;
    }
    if (run.exit_code != 0) {
        if (auto at = output.find("curl: "); at != std::string::npos)
            return output.substr(at, output.find('\n', at) - at);
        return "curl ended with code " + std::to_string(run.exit_code);
    }
    if (status == "200" && accepted(body)) return "";
    if (std::string error = json_error(body); !error.empty()) return error;
    return "the support server answered " + status;
}

}  // namespace diagnostics
