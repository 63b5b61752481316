/*
 * Holds the constant alphabets, patterns and lookup tables that the packers and unpackers share.
 * The message regexes are put together from command_alternation, so that string must stay above
 * them. Command texts lead to codes through directed_commands, and the code sets and checksum
 * sizes are keyed by those codes; command_text goes the other way, from code to text.
 */
#include "js8/codec/tables.hpp"

namespace js8 {

// Built in one translation unit, so they initialise in the order written.
const std::string alphabet41 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ+-./?";
const std::string frame_alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+/?.";
const std::string grid_pattern = R"((?:[A-X]{2}[0-9]{2}(?:[A-X]{2}(?:[0-9]{2})?)*)+)";
const std::string base_callsign_pattern =
    R"(\b(?:[0-9A-Z])?(?:[0-9A-Z])(?:[0-9])(?:[A-Z])?(?:[A-Z])?(?:[A-Z])?(?:[/][P])?\b)";
const std::string compound_callsign_pattern =
    R"((?:[@]?|\b)(?:[A-Z0-9\/@][A-Z0-9\/]{0,2}[\/]?[A-Z0-9\/]{0,3}[\/]?[A-Z0-9\/]{0,3})\b)";
// Six one-character fields with the digit always third, so a shorter call has to be padded with
// blanks: "A1BCD" fits only as " A1BCD".
const std::string callsign_fields_pattern = "([0-9A-Z ])([0-9A-Z])([0-9])([A-Z ])([A-Z ])([A-Z ])";
const std::string alphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ /@";

// Most keys include the leading blank, and a lookup must match it exactly. Several texts may share
// a code, such as " SNR?" and "?" for 0. Codes 0 to 31 fill the 5-bit command field of a directed
// frame.
const std::map<std::string, int> directed_commands = {
    {" CQ", -1},          {" HB", -1},          {" HEARTBEAT", -1},   {" SNR?", 0},         {"?", 0},
    {" DIT DIT", 1},      {" NACK", 2},         {" HEARING?", 3},     {" GRID?", 4},        {">", 5},
    {" STATUS?", 6},      {" STATUS", 7},       {" HEARING", 8},      {" MSG", 9},          {" MSG TO:", 10},
    {" QUERY", 11},       {" QUERY MSGS", 12},  {" QUERY MSGS?", 12}, {" QUERY CALL", 13},  {" ACK", 14},
    {" GRID", 15},        {" INFO?", 16},       {" INFO", 17},        {" FB", 18},          {" HW CPY?", 19},
    {" SK", 20},          {" RR", 21},          {" QSL?", 22},        {" QSL", 23},         {" CMD", 24},
    {" SNR", 25},         {" NO", 26},          {" YES", 27},         {" 73", 28},          {" HEARTBEAT SNR", 29},
    {" AGN?", 30},        {" ", 31},            {"  ", 31},
};

// Spans -1 to 31 without gaps, which covers each code in directed_commands.
const std::set<int> allowed_commands = [] {
    std::set<int> s;
    for (int c = -1; c <= 31; ++c) s.insert(c);
    return s;
}();
const std::set<int> autoreply_commands = {0, 2, 3, 4, 6, 9, 10, 11, 12, 13, 14, 16, 30};
const std::set<int> buffered_commands = {5, 9, 10, 11, 12, 13, 15, 24};
const std::set<int> snr_commands = {25, 29};
// The keys are the same codes as in buffered_commands, so a new buffered command needs a size here
// as well. Code 15, " GRID", is buffered but has size 0, and its text goes out without a checksum.
const std::map<int, int> checksummed_commands = {{5, 16}, {9, 16}, {10, 16}, {11, 16}, {12, 16}, {13, 16}, {24, 16}, {15, 0}};

// The first alternative that fits wins, so longer texts stand before their beginnings: with "MSG"
// ahead of "MSG TO:", the longer one would never match. The lookahead wants a blank or the end
// after a word, which keeps "NO" from matching inside "NOW".
const std::string command_alternation =
    R"((?:AGN[?]|QSL[?]|HW CPY[?]|MSG TO[:]|SNR[?]|INFO[?]|GRID[?]|STATUS[?]|QUERY MSGS[?]|HEARING[?]|)"
    R"((?:(?:STATUS|HEARING|QUERY CALL|QUERY MSGS|QUERY|CMD|MSG|NACK|ACK|73|YES|NO|HEARTBEAT SNR|SNR|QSL|RR|SK|FB|INFO|GRID|DIT DIT)(?=[ ]|$))|[?> ]))";

// The groups are addressee, command with its leading blank, and number. In the number, 3[01] is
// tried first; otherwise "31" would match as just "3".
const std::regex directed_message_re(R"(^([@]?[A-Z0-9/]+)(\s?)" + command_alternation +
                                         R"()?(\s?[-+]?(?:3[01]|[0-2]?[0-9]))?)",
                                     std::regex::ECMAScript);
// Longer CQ forms come first, or "CQ CQ CQ" would match as "CQ". "HEARTBEAT SNR" is excluded
// because it is a directed command.
const std::regex heartbeat_message_re(
    R"(^\s*(?:[@](?:ALLCALL|HB)\s+)?(CQ CQ CQ|CQ DX|CQ QRP|CQ CONTEST|CQ FIELD|CQ FD|CQ CQ|CQ|HB|HEARTBEAT(?!\s+SNR))(?:\s([A-R]{2}[0-9]{2}))?\b)",
    std::regex::ECMAScript);
const std::regex compound_message_re(R"(^\s*[`]([@]?[A-Z0-9/]+)((?:\s?[A-R]{2}[0-9]{2})?(?:\s?)" +
                                         command_alternation + R"()?(?:\s?[-+]?(?:3[01]|[0-2]?[0-9]))?))",
                                     std::regex::ECMAScript);

// No code is the beginning of another, so a bit run splits in one way only: 100 01 1101 reads "E
// T". A changed or added code must keep this.
const std::map<std::string, std::string> huffman_table = {
    {" ", "01"},        {"E", "100"},       {"T", "1101"},      {"A", "0011"},      {"O", "11111"},
    {"I", "11100"},     {"N", "10111"},     {"S", "10100"},     {"H", "00011"},     {"R", "00000"},
    {"D", "111011"},    {"L", "110011"},    {"C", "110001"},    {"U", "101101"},    {"M", "101011"},
    {"W", "001011"},    {"F", "001001"},    {"G", "000101"},    {"Y", "000011"},    {"P", "1111011"},
    {"B", "1111001"},   {".", "1110100"},   {"V", "1100101"},   {"K", "1100100"},   {"-", "1100001"},
    {"+", "1100000"},   {"?", "1011001"},   {"!", "1011000"},   {"\"", "1010101"},  {"X", "1010100"},
    {"0", "0010101"},   {"J", "0010100"},   {"1", "0010001"},   {"Q", "0010000"},   {"2", "0001001"},
    {"Z", "0001000"},   {"3", "0000101"},   {"5", "0000100"},   {"4", "11110101"},  {"9", "11110100"},
    {"8", "11110001"},  {"6", "11110000"},  {"7", "11101011"},  {"/", "11101010"},
};

// A name's number is base_call_count plus its place in the list, counted from 1: "<....>" gets 1
// and "@ALLCALL" 2. Inserting a name in the middle would renumber those after it.
const std::map<std::string, std::uint32_t> group_calls = [] {
    const char* names[] = {"<....>",    "@ALLCALL",  "@JS8NET",   "@DX/NA",    "@DX/SA",    "@DX/EU",
                           "@DX/AS",    "@DX/AF",    "@DX/OC",    "@DX/AN",    "@REGION/1", "@REGION/2",
                           "@REGION/3", "@GROUP/0",  "@GROUP/1",  "@GROUP/2",  "@GROUP/3",  "@GROUP/4",
                           "@GROUP/5",  "@GROUP/6",  "@GROUP/7",  "@GROUP/8",  "@GROUP/9",  "@COMMAND",
                           "@CONTROL",  "@NET",      "@NTS",      "@RESERVE/0", "@RESERVE/1", "@RESERVE/2",
                           "@RESERVE/3", "@RESERVE/4", "@APRSIS", "@RAGCHEW",  "@JS8",      "@EMCOMM",
                           "@ARES",     "@MARS",     "@AMRRON",   "@RACES",    "@RAYNET",   "@RADAR",
                           "@SKYWARN",  "@CQ",       "@HB",       "@QSO",      "@QSOPARTY", "@CONTEST",
                           "@FIELDDAY", "@SOTA",     "@IOTA",     "@POTA",     "@QRP",      "@QRO"};
    std::map<std::string, std::uint32_t> m;
    std::uint32_t k = 1;
    for (const char* n : names) m.emplace(n, base_call_count + k++);
    return m;
}();

const std::map<int, std::string> cq_texts = {{0, "CQ CQ CQ"}, {1, "CQ DX"}, {2, "CQ QRP"}, {3, "CQ CONTEST"},
                                             {4, "CQ FIELD"}, {5, "CQ FD"}, {6, "CQ CQ"},  {7, "CQ"}};
// All codes share one text, so the search in pack_heartbeat_message stops at 0 for "HB".
const std::map<int, std::string> heartbeat_texts = {{0, "HB"}, {1, "HB"}, {2, "HB"}, {3, "HB"},
                                                    {4, "HB"}, {5, "HB"}, {6, "HB"}, {7, "HB"}};
// The powers are rounded to 1-2-5 steps: 37 dBm is about 5012 mW and stands as 5000.
const std::map<int, int> dbm_to_mw = {{0, 1},       {3, 2},       {7, 5},       {10, 10},      {13, 20},
                                      {17, 50},     {20, 100},    {23, 200},    {27, 500},     {30, 1000},
                                      {33, 2000},   {37, 5000},   {40, 10000},  {43, 20000},   {47, 50000},
                                      {50, 100000}, {53, 200000}, {57, 500000}, {60, 1000000}};

std::map<std::string, std::string> default_huffman_table() { return huffman_table; }

// Where texts share a code, the first in the map's sort order is returned: code 0 gives " SNR?"
// rather than "?", as a blank sorts lower. An unknown code gives an empty text.
std::string command_text(int code) {
    for (const auto& [text, c] : directed_commands)
        if (c == code) return text;
    return {};
}

}  // namespace js8
