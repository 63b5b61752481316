/*
 * Builds systemd unit texts and names for receivers in two sets: units for the system manager,
 * which carry a user id in their names, and units for a user's own manager. A receiver's serial
 * goes into its unit name as hex, and the way back decodes it and rebuilds the name to confirm the
 * match. Settings paths and serials reach the command lines through unit_argument, which quotes
 * them. receiver_service_unit edits the text that service_unit returns, so the two must change
 * together. Input that fails a check throws std::runtime_error.
 */
#include "gui/planner/units.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>

#include "gui/planner/planner.hpp"
#include "platform/installed.hpp"

namespace launcher {

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

const char* const hex_digits = "0123456789abcdef";

std::string hex(const std::string& serial) {
    std::string out;
    // Unsigned, because a byte of 0x80 or more in a signed char would give a negative index. Each
    // byte becomes two lowercase digits, so A1 turns into 4131.
    for (unsigned char c : serial) {
        out += hex_digits[c >> 4];
        out += hex_digits[c & 15];
    }
    return out;
}

bool absolute(const std::string& path) {
    return std::filesystem::path(path).is_absolute();
}

// The serial between `prefix` and ".service", or the refusals of a name that is none.
std::string serial_between(const std::string& name, const std::string& prefix, std::size_t limit,
                           const char* not_name, const char* bad_identity) {
    const std::string suffix = ".service";
    // The length test comes first: it demands at least one character in the middle and keeps the
    // subtraction for substr from wrapping below zero.
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        fail(not_name);
    std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // The limit counts hex digits, so 128 allows a serial of 64 bytes. Uppercase digits are
    // refused, as hex writes lowercase, and after this check stoi cannot fail: 4131 gives back A1.
    if (middle.size() % 2 != 0 || middle.size() > limit ||
        middle.find_first_not_of(hex_digits) != std::string::npos)
        fail(bad_identity);
    std::string serial;
    for (std::size_t i = 0; i < middle.size(); i += 2)
        serial += static_cast<char>(std::stoi(middle.substr(i, 2), nullptr, 16));
    return serial;
}

std::string target_wants(const std::vector<std::string>& serials,
                         const std::function<std::string(const std::string&)>& unit) {
    // A group has 1 to 16 receivers, so the Wants= line built from it is not left empty.
    if (serials.empty() || serials.size() > 16) fail("Invalid receiver service group");
    std::set<std::string> seen;
    std::string names;
    for (const auto& s : serials) {
        if (!seen.insert(s).second) fail("Duplicate service receiver");
        if (!names.empty()) names += ' ';
        names += unit(s);
    }
    return names;
}

// A program of this copy as a unit's command: plain as systemd reads it, quoted only
// when the path holds something a plain word cannot.
std::string command(const std::filesystem::path& program) {
    // A space, a quote or a percent sign is outside this list and sends the path to unit_argument,
    // which quotes the whole of it.
    const std::string text = program.string();
    if (text.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._+-") ==
        std::string::npos)
        return text;
    return unit_argument(text);
}

std::string engine_command() {
    return command(platform::installed::program("morlith"));
}
std::string runner_command() {
    return command(platform::installed::receiver_helper());
}

}  // namespace

std::string unit_argument(const std::string& text) {
    if (text.find_first_of("\r\n") != std::string::npos)
        fail("Service paths cannot contain line breaks");
    std::string out = "\"";
    // Unsigned here too, or UTF-8 bytes above 0x7F could count as negative and be refused as
    // control characters.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) fail("Service paths cannot contain control characters");
        if (c == '"' || c == '\\') out += '\\';
        // systemd expands specifiers that begin with a percent sign, and a doubled one stands for
        // the character itself: 50% is written 50%%.
        if (c == '%') out += '%';
        out += static_cast<char>(c);
    }
    return out + "\"";
}

std::string unit_name(std::uint32_t uid) {
    return "morlith-" + std::to_string(uid) + ".service";
}

std::string receiver_target_name(std::uint32_t uid) {
    return "morlith-" + std::to_string(uid) + ".target";
}

std::string receiver_unit_name(std::uint32_t uid, const std::string& serial) {
    // The dash after the user id keeps users apart: user 1 has the prefix morlith-1-, which no
    // name of user 10 begins with.
    if (!safe_serial(serial)) fail("Invalid receiver serial");
    return "morlith-" + std::to_string(uid) + "-" + hex(serial) + ".service";
}

std::string user_receiver_target_name() {
    return "morlith-receivers.target";
}

std::string user_receiver_unit_name(const std::string& serial) {
    if (!safe_serial(serial)) fail("Invalid receiver serial");
    return "morlith-receiver-" + hex(serial) + ".service";
}

std::string receiver_serial_from_unit(std::uint32_t uid, const std::string& name) {
    std::string serial =
        serial_between(name, "morlith-" + std::to_string(uid) + "-", 128,
                       "Invalid receiver service name", "Invalid receiver service identity");
    // receiver_unit_name runs safe_serial on the decoded bytes, so well-formed hex that spells a
    // refused serial throws here too.
    if (receiver_unit_name(uid, serial) != name) fail("Invalid receiver service serial");
    return serial;
}

std::string receiver_serial_from_user_unit(const std::string& name) {
    // npos sets no length limit; safe_serial, reached through user_receiver_unit_name, still
    // judges the decoded serial.
    std::string serial = serial_between(name, "morlith-receiver-", std::string::npos,
                                        "Not a receiver unit name", "Invalid receiver unit name");
    if (user_receiver_unit_name(serial) != name) fail("Invalid receiver unit serial");
    return serial;
}

std::string service_unit(std::uint32_t uid, std::uint32_t gid, const std::string& home,
                         const std::string& settings) {
    if (uid == 0 || gid == 0) fail("The receiver service must run as a normal user");
    if (!absolute(home) || !absolute(settings)) fail("Service paths must be absolute");
    const std::string u = std::to_string(uid);
    // The colon after ExecStart= turns off environment variable substitution, so a dollar sign in
    // a path, which unit_argument does not escape, stays as written. receiver_service_unit
    // searches this text for After=network.target, ExecStart= and the [Install] heading, so a
    // change to those words must be made there too.
    return "[Unit]\n"
           "Description=Morlith receiver (user " +
           u +
           ")\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "User=" +
           u +
           "\n"
           "Group=" +
           std::to_string(gid) +
           "\n"
           "Environment=" +
           unit_argument("HOME=" + home) +
           "\n"
           "WorkingDirectory=~\n"
           "ExecStart=:" +
           engine_command() + " --config " + unit_argument(settings) +
           " --no-daemon --stats\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "TimeoutStopSec=90\n"
           "KillMode=mixed\n"
           "NoNewPrivileges=true\n"
           // What the engine and its decoder programs write is the owner's alone.
           "UMask=0077\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "SyslogIdentifier=morlith-" +
           u +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string receiver_service_unit(std::uint32_t uid, std::uint32_t gid, const std::string& home,
                                  const std::string& settings, const std::string& serial) {
    (void)receiver_unit_name(uid, serial);
    std::string text = service_unit(uid, gid, home, settings);
    const std::string u = std::to_string(uid);
    // The replaced range stops before the line break, so the setting that follows still starts on
    // its own line.
    auto exec = text.find("ExecStart=");
    auto end = text.find('\n', exec);
    text.replace(exec, end - exec,
                 "ExecStart=:" + runner_command() + " --run-receiver " + u + " " +
                     unit_argument(settings) + " " + unit_argument(serial));
    // [Install] is the last section, so erasing to the end drops just that. The receiver is
    // started through the Wants= line of its target instead.
    text.erase(text.find("\n[Install]"));
    auto after = text.find("After=network.target");
    // PartOf= passes a stop or restart of the target on to this receiver; it does not start it.
    text.insert(after, "PartOf=" + receiver_target_name(uid) + "\n");
    return "# Owner UID=" + u + "\n" + text;
}

std::string receiver_target_unit(std::uint32_t uid, const std::vector<std::string>& serials) {
    if (uid == 0) fail("Invalid receiver service group");
    std::string wants =
        target_wants(serials, [&](const std::string& s) { return receiver_unit_name(uid, s); });
    const std::string u = std::to_string(uid);
    return "# Owner UID=" + u + "\n[Unit]\nDescription=Morlith receiver group (user " + u +
           ")\nWants=" + wants +
           "\nAfter=network.target\n\n[Install]\nWantedBy=multi-user.target\n";
}

std::string user_receiver_unit(std::uint32_t uid, const std::string& settings,
                               const std::string& serial) {
    (void)user_receiver_unit_name(serial);
    if (uid == 0 || !absolute(settings))
        fail("The receiver unit needs an absolute settings path and a normal user");
    // There is no User= or Group= here, since a user's manager already runs its units as that
    // user. The serial stands unquoted in Description=, after user_receiver_unit_name has thrown
    // on one that safe_serial rejects.
    return "# Managed by Morlith\n"
           "[Unit]\n"
           "Description=Morlith receiver " +
           serial +
           "\n"
           "PartOf=morlith-receivers.target\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=:" +
           runner_command() + " --run-receiver " + std::to_string(uid) + " " +
           unit_argument(settings) + " " + unit_argument(serial) +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "TimeoutStopSec=90\n"
           "KillMode=mixed\n"
           "UMask=0077\n"
           "StandardOutput=journal\n"
           "StandardError=journal\n"
           "SyslogIdentifier=morlith\n";
}

std::string user_receiver_target(const std::vector<std::string>& serials) {
    // The same limits hold as for the system group; default.target is what a user's manager brings
    // up at its start.
    std::string wants = target_wants(serials, user_receiver_unit_name);
    return "# Managed by Morlith\n[Unit]\nDescription=Morlith receivers\nWants=" + wants +
           "\nAfter=network.target\n\n[Install]\nWantedBy=default.target\n";
}

}  // namespace launcher
