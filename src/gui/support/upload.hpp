#pragma once
// Sending a diagnostics report to Morlith support: the reply-address check, the note's
// size limit, and the form post through curl with the server's answer read strictly.
#include <filesystem>
#include <string>

namespace diagnostics {

// The maker's support site (host[:port]; MORLITH_SUPPORT_SITE overrides it) and address.
std::string support_site();
std::string support_address();

bool valid_support_email(const std::string& address);
// A note of at most 20,000 bytes, cut at a character boundary.
std::string cut_note(std::string note);
// Whether the body is a JSON object whose member "ok" is true.
bool accepted(const std::string& body);
// The JSON object's string member "error", escapes decoded, line breaks as spaces; empty when none.
std::string json_error(const std::string& body);
// Posts email, version, message and report to the support site; empty when the server
// answered 200 with {"ok": true}, otherwise the reason it was not sent. Blocks up to 105 s.
std::string upload(const std::filesystem::path& report, const std::string& address,
                   const std::string& note);

}  // namespace diagnostics
