#include "support/js8_frame_writer.hpp"

#include <bitset>
#include <cmath>
#include <numbers>
#include <sstream>
#include <stdexcept>

namespace js8_writer {

namespace {

constexpr std::string_view kCharacters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+";

// The 87 parity checks of the code, one per line: the codeword bits each one sums.
constexpr const char* kChecks = R"(0 29 59 88 117 146
1 30 60 89 118 146
2 31 61 90 119 147
3 32 62 91 120 148
1 33 63 92 121 149
4 32 64 93 122 147
5 33 65 94 123 150
6 34 66 95 119 151
7 35 67 96 124 152
8 36 68 97 125 151
9 37 69 98 126 153
10 38 70 99 125 154
11 39 60 100 127 144
9 32 59 94 127 155
12 40 71 96 125 156
12 41 72 89 128 155
13 38 73 98 129 157
14 42 74 101 130 158
15 42 70 102 117 159
16 43 75 97 129 155
17 44 59 95 131 160
18 45 72 82 132 161
11 37 76 101 133 162
18 46 77 103 134 146
0 31 76 104 135 163
19 47 72 105 122 162
20 40 78 106 136 164
21 41 65 107 137 151
17 41 79 108 138 153
22 48 80 109 134 165
15 49 81 90 128 157
2 47 62 106 123 166
5 50 66 110 133 154
23 34 76 99 121 161
19 44 75 111 139 156
20 35 63 91 129 158
7 51 82 110 117 165
20 52 83 112 137 167
24 50 78 88 121 157
21 43 74 106 132 154 171
8 53 83 89 140 168
21 53 84 109 135 160
7 36 64 101 128 169
18 38 84 113 138 149
25 54 70 92 141 166
26 55 64 95 132 159 173
27 30 85 99 116 170
27 51 69 103 131 143
23 56 67 94 136 141
6 29 71 109 142 150
3 50 75 114 126 167
15 44 86 113 124 171
14 29 85 114 122 149
22 45 63 90 143 172
22 34 74 112 144 152
13 40 86 107 116 148 169
24 39 84 93 123 158
24 57 68 115 142 173
28 42 60 115 131 161
14 57 87 111 120 163
3 58 71 113 118 162 172
26 46 85 97 133 152
4 43 77 108 140
9 45 68 102 135 164
8 49 58 92 127 163
13 56 57 108 119 165
16 54 61 115 124 153
2 53 69 100 139 169
0 35 81 107 126 173
4 52 80 104 139
28 52 66 98 141 172
17 48 73 96 114 166
1 56 62 102 137 156
25 37 78 111 134 170
10 51 65 87 118 147
19 39 67 116 140 159
10 47 80 88 145 168
28 46 79 91 145 171
5 31 86 103 144 168
26 33 73 105 130 164
11 55 83 87 138
12 55 61 110 145 170
25 36 79 104 143 150
16 30 81 112 120 160
27 48 58 93 136
6 54 82 100 130 167
23 49 77 105 142 148)";

using Row = std::bitset<174>;

struct Code {
    std::vector<Row> checks;          // 87 rows over the codeword
    std::vector<std::bitset<87>> gen;  // parity bit r = parity of (message & gen[r])
};

Code build_code() {
    Code code;
    std::istringstream in(kChecks);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Row r;
        int bit;
        while (fields >> bit) r.set(static_cast<std::size_t>(bit));
        code.checks.push_back(r);
    }
    if (code.checks.size() != 87) throw std::logic_error("JS8 writer: check table is not 87 rows");
    // Reduce the parity part to the identity; each reduced row r then reads
    // p_r = sum over m of row[87 + m] * m_m.
    std::vector<Row> h = code.checks;
    for (int col = 0; col < 87; ++col) {
        int pivot = -1;
        for (int r = col; r < 87; ++r)
            if (h[r][col]) {
                pivot = r;
                break;
            }
        if (pivot < 0) throw std::logic_error("JS8 writer: parity part not invertible");
        std::swap(h[col], h[pivot]);
        for (int r = 0; r < 87; ++r)
            if (r != col && h[r][col]) h[r] ^= h[col];
    }
    code.gen.resize(87);
    for (int r = 0; r < 87; ++r)
        for (int m = 0; m < 87; ++m) code.gen[r][m] = h[r][87 + m];
    return code;
}

const Code& code() {
    static const Code c = build_code();
    return c;
}

constexpr int kCostas1[21] = {4, 2, 5, 6, 1, 3, 0, 4, 2, 5, 6, 1, 3, 0, 4, 2, 5, 6, 1, 3, 0};
constexpr int kCostas2[21] = {0, 6, 2, 3, 5, 4, 1, 1, 5, 0, 2, 3, 6, 4, 2, 5, 0, 6, 4, 1, 3};

}  // namespace

SubmodeFigures submode(int code) {
    switch (code) {
    case 0: return {1920, 6.25, 15, 500, 1};
    case 1: return {1200, 10.0, 10, 200, 2};
    case 2: return {600, 20.0, 6, 100, 2};
    case 4: return {3840, 3.125, 30, 500, 2};
    case 8: return {384, 31.25, 4, 100, 2};
    default: throw std::invalid_argument("JS8 writer: no submode " + std::to_string(code));
    }
}

std::uint16_t crc12(const std::uint8_t* payload) {
    unsigned reg = 0;
    for (int i = 0; i < 75 + 13; ++i) {
        const unsigned in = i < 75 ? payload[i] & 1u : 0u;
        const bool top = (reg & 0x800u) != 0;
        reg = ((reg << 1) | in) & 0xFFFu;
        if (top) reg ^= 0xC06u;
    }
    return static_cast<std::uint16_t>(reg ^ 0x02Au);
}

Bits87 message(std::string_view text, int type) {
    if (text.size() != 12) throw std::invalid_argument("JS8 writer: a frame is 12 characters");
    Bits87 m{};
    for (int j = 0; j < 12; ++j) {
        const auto v = kCharacters.find(text[j]);
        if (v == std::string_view::npos) throw std::invalid_argument("JS8 writer: character outside the alphabet");
        for (int b = 0; b < 6; ++b) m[6 * j + b] = (v >> (5 - b)) & 1;
    }
    for (int b = 0; b < 3; ++b) m[72 + b] = (type >> (2 - b)) & 1;
    const std::uint16_t crc = crc12(m.data());
    for (int b = 0; b < 12; ++b) m[75 + b] = (crc >> (11 - b)) & 1;
    return m;
}

Bits174 codeword(const Bits87& m) {
    std::bitset<87> msg;
    for (int i = 0; i < 87; ++i) msg[i] = m[i] != 0;
    Bits174 c{};
    const Code& k = code();
    for (int r = 0; r < 87; ++r) c[r] = (k.gen[r] & msg).count() % 2;
    for (int i = 0; i < 87; ++i) c[87 + i] = m[i];
    return c;
}

bool satisfies_checks(const Bits174& c) {
    Row word;
    for (int i = 0; i < 174; ++i) word[i] = c[i] != 0;
    for (const Row& r : code().checks)
        if ((r & word).count() % 2) return false;
    return true;
}

CodeFigures code_figures() {
    CodeFigures f{};
    for (const Row& r : code().checks) {
        f.memberships += static_cast<int>(r.count());
        if (r.count() < 8) ++f.checks_of_degree[r.count()];
    }
    f.generator_row0_ones = static_cast<int>(code().gen[0].count());
    for (const auto& g : code().gen) f.generator_ones += static_cast<int>(g.count());
    return f;
}

Tones79 tones(int code_number, const Bits174& c) {
    const int* costas = submode(code_number).costas_set == 1 ? kCostas1 : kCostas2;
    Tones79 t{};
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 7; ++i) t[36 * b + i] = costas[7 * b + i];
    for (int k = 0; k < 29; ++k) {
        t[7 + k] = 4 * c[3 * k] + 2 * c[3 * k + 1] + c[3 * k + 2];
        t[43 + k] = 4 * c[87 + 3 * k] + 2 * c[88 + 3 * k] + c[89 + 3 * k];
    }
    return t;
}

void add_frame(std::vector<float>& period, int code_number, const Tones79& t, double frequency, double start_s,
               double amplitude, double phase) {
    const SubmodeFigures s = submode(code_number);
    const double baud = 12000.0 / s.samples_per_symbol;
    const double duration = 79.0 / baud;
    // Phase reached at the start of each symbol: the integral of the frequency so far.
    std::array<double, 80> at{};
    for (int k = 0; k < 79; ++k) at[k + 1] = at[k] + (frequency + t[k] * s.tone_spacing) / baud;
    const long first = static_cast<long>(std::ceil(start_s * 12000.0));
    for (long n = std::max(first, 0L); n < static_cast<long>(period.size()); ++n) {
        const double tau = n / 12000.0 - start_s;  // since the first tone began
        if (tau >= duration) break;
        const int k = std::min(78, static_cast<int>(tau * baud));
        const double cycles = at[k] + (frequency + t[k] * s.tone_spacing) * (tau - k / baud);
        period[static_cast<std::size_t>(n)] +=
            static_cast<float>(amplitude * std::sin(phase + 2.0 * std::numbers::pi * std::fmod(cycles, 1.0)));
    }
}

}  // namespace js8_writer
