/*
 * Holds the parity checks of the (174,87) code and all that follows from them: the lookup tables
 * for decoding, the generator for encoding, and the CRC-12 over the payload. Both derived tables
 * are built from kCheckBits on first use and then kept, so encoder and decoder cannot disagree
 * about the code. Belief propagation yields a word that meets all checks, and the CRC is a
 * separate test that callers make afterwards.
 */
#include "js8/ldpc.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace GFSK8 {

// Each row lists the codeword bits, counted from 0, whose sum must be even; -1 ends a row of fewer
// than seven. Bits 0 to 86 are parity and 87 to 173 message. Every bit must stand in exactly three
// rows, which build_tables enforces.
const std::int16_t kCheckBits[kChecks][7] = {
    {0, 29, 59, 88, 117, 146, -1},  // 0
    {1, 30, 60, 89, 118, 146, -1},  // 1
    {2, 31, 61, 90, 119, 147, -1},  // 2
    {3, 32, 62, 91, 120, 148, -1},  // 3
    {1, 33, 63, 92, 121, 149, -1},  // 4
    {4, 32, 64, 93, 122, 147, -1},  // 5
    {5, 33, 65, 94, 123, 150, -1},  // 6
    {6, 34, 66, 95, 119, 151, -1},  // 7
    {7, 35, 67, 96, 124, 152, -1},  // 8
    {8, 36, 68, 97, 125, 151, -1},  // 9
    {9, 37, 69, 98, 126, 153, -1},  // 10
    {10, 38, 70, 99, 125, 154, -1},  // 11
    {11, 39, 60, 100, 127, 144, -1},  // 12
    {9, 32, 59, 94, 127, 155, -1},  // 13
    {12, 40, 71, 96, 125, 156, -1},  // 14
    {12, 41, 72, 89, 128, 155, -1},  // 15
    {13, 38, 73, 98, 129, 157, -1},  // 16
    {14, 42, 74, 101, 130, 158, -1},  // 17
    {15, 42, 70, 102, 117, 159, -1},  // 18
    {16, 43, 75, 97, 129, 155, -1},  // 19
    {17, 44, 59, 95, 131, 160, -1},  // 20
    {18, 45, 72, 82, 132, 161, -1},  // 21
    {11, 37, 76, 101, 133, 162, -1},  // 22
    {18, 46, 77, 103, 134, 146, -1},  // 23
    {0, 31, 76, 104, 135, 163, -1},  // 24
    {19, 47, 72, 105, 122, 162, -1},  // 25
    {20, 40, 78, 106, 136, 164, -1},  // 26
    {21, 41, 65, 107, 137, 151, -1},  // 27
    {17, 41, 79, 108, 138, 153, -1},  // 28
    {22, 48, 80, 109, 134, 165, -1},  // 29
    {15, 49, 81, 90, 128, 157, -1},  // 30
    {2, 47, 62, 106, 123, 166, -1},  // 31
    {5, 50, 66, 110, 133, 154, -1},  // 32
    {23, 34, 76, 99, 121, 161, -1},  // 33
    {19, 44, 75, 111, 139, 156, -1},  // 34
    {20, 35, 63, 91, 129, 158, -1},  // 35
    {7, 51, 82, 110, 117, 165, -1},  // 36
    {20, 52, 83, 112, 137, 167, -1},  // 37
    {24, 50, 78, 88, 121, 157, -1},  // 38
    {21, 43, 74, 106, 132, 154, 171},  // 39
    {8, 53, 83, 89, 140, 168, -1},  // 40
    {21, 53, 84, 109, 135, 160, -1},  // 41
    {7, 36, 64, 101, 128, 169, -1},  // 42
    {18, 38, 84, 113, 138, 149, -1},  // 43
    {25, 54, 70, 92, 141, 166, -1},  // 44
    {26, 55, 64, 95, 132, 159, 173},  // 45
    {27, 30, 85, 99, 116, 170, -1},  // 46
    {27, 51, 69, 103, 131, 143, -1},  // 47
    {23, 56, 67, 94, 136, 141, -1},  // 48
    {6, 29, 71, 109, 142, 150, -1},  // 49
    {3, 50, 75, 114, 126, 167, -1},  // 50
    {15, 44, 86, 113, 124, 171, -1},  // 51
    {14, 29, 85, 114, 122, 149, -1},  // 52
    {22, 45, 63, 90, 143, 172, -1},  // 53
    {22, 34, 74, 112, 144, 152, -1},  // 54
    {13, 40, 86, 107, 116, 148, 169},  // 55
    {24, 39, 84, 93, 123, 158, -1},  // 56
    {24, 57, 68, 115, 142, 173, -1},  // 57
    {28, 42, 60, 115, 131, 161, -1},  // 58
    {14, 57, 87, 111, 120, 163, -1},  // 59
    {3, 58, 71, 113, 118, 162, 172},  // 60
    {26, 46, 85, 97, 133, 152, -1},  // 61
    {4, 43, 77, 108, 140, -1, -1},  // 62
    {9, 45, 68, 102, 135, 164, -1},  // 63
    {8, 49, 58, 92, 127, 163, -1},  // 64
    {13, 56, 57, 108, 119, 165, -1},  // 65
    {16, 54, 61, 115, 124, 153, -1},  // 66
    {2, 53, 69, 100, 139, 169, -1},  // 67
    {0, 35, 81, 107, 126, 173, -1},  // 68
    {4, 52, 80, 104, 139, -1, -1},  // 69
    {28, 52, 66, 98, 141, 172, -1},  // 70
    {17, 48, 73, 96, 114, 166, -1},  // 71
    {1, 56, 62, 102, 137, 156, -1},  // 72
    {25, 37, 78, 111, 134, 170, -1},  // 73
    {10, 51, 65, 87, 118, 147, -1},  // 74
    {19, 39, 67, 116, 140, 159, -1},  // 75
    {10, 47, 80, 88, 145, 168, -1},  // 76
    {28, 46, 79, 91, 145, 171, -1},  // 77
    {5, 31, 86, 103, 144, 168, -1},  // 78
    {26, 33, 73, 105, 130, 164, -1},  // 79
    {11, 55, 83, 87, 138, -1, -1},  // 80
    {12, 55, 61, 110, 145, 170, -1},  // 81
    {25, 36, 79, 104, 143, 150, -1},  // 82
    {16, 30, 81, 112, 120, 160, -1},  // 83
    {27, 48, 58, 93, 136, -1, -1},  // 84
    {6, 54, 82, 100, 130, 167, -1},  // 85
    {23, 49, 77, 105, 142, 148, -1},  // 86
};

namespace {

// The reverse view of kCheckBits: for each bit, where its three messages live. Bit 0 stands first
// in rows 0, 24 and 68, so its checks are 0, 24, 68 and its slots 0, 0, 0.
struct Tables {
    std::array<int, kChecks> degree{};
    std::array<std::array<int, 3>, kCodeBits> bit_checks{};  // checks of each bit, ascending
    std::array<std::array<int, 3>, kCodeBits> bit_slot{};    // slot of the bit within each of them
};

Tables build_tables() {
    Tables t;
    std::array<int, kCodeBits> seen{};
    for (int j = 0; j < kChecks; ++j) {
        int d = 0;
        while (d < 7 && kCheckBits[j][d] >= 0) {
            const int b = kCheckBits[j][d];
            if (seen[b] >= 3) throw std::logic_error("LDPC bit in more than three checks");
            t.bit_checks[b][seen[b]] = j;
            t.bit_slot[b][seen[b]] = d;
            ++seen[b];
            ++d;
        }
        t.degree[j] = d;
    }
    for (int b = 0; b < kCodeBits; ++b)
        if (seen[b] != 3) throw std::logic_error("LDPC bit not in three checks");
    return t;
}

const Tables& tables() {
    static const Tables t = build_tables();
    return t;
}

// Yields the rows by which encode_codeword computes parity from the message.
std::array<GeneratorRow, kMessageBits> build_generator() {
    // Solve H_p * p = H_m * m over GF(2): invert the parity part by Gauss-Jordan
    // elimination carried along on the message part.
    std::array<std::array<std::uint8_t, kCodeBits>, kChecks> h{};
    for (int j = 0; j < kChecks; ++j)
        for (int d = 0; d < 7 && kCheckBits[j][d] >= 0; ++d) h[j][kCheckBits[j][d]] = 1;
    for (int col = 0; col < kMessageBits; ++col) {
        // Looks for a row at or below the diagonal with a 1 in this column and swaps it up. The
        // rows above already serve earlier columns and must not be taken.
        int pivot = col;
        while (pivot < kChecks && !h[pivot][col]) ++pivot;
        if (pivot == kChecks) throw std::logic_error("LDPC parity part is singular");
        std::swap(h[pivot], h[col]);
        // Clearing the column in all other rows, not just the lower ones, leaves the identity in
        // the parity part, so no back substitution is needed.
        for (int r = 0; r < kChecks; ++r)
            if (r != col && h[r][col])
                for (int c = 0; c < kCodeBits; ++c) h[r][c] ^= h[col][c];
    }
    // Row r now reads p_r + sum over m of h[r][87 + m] * m_m = 0.
    std::array<GeneratorRow, kMessageBits> g{};
    for (int r = 0; r < kMessageBits; ++r)
        for (int m = 0; m < kMessageBits; ++m) g[r][m] = h[r][kMessageBits + m];
    return g;
}

}  // namespace

const std::array<GeneratorRow, kMessageBits>& generator() {
    static const std::array<GeneratorRow, kMessageBits> g = build_generator();
    return g;
}

// Belief propagation over at most 30 updates; a positive llr means bit 1. On success it returns
// how many received signs the codeword overrules and fills message. On failure it returns -1 and
// leaves message alone, but codeword still holds the last hard decisions.
int ldpc174_bp_decode(const float* llr, std::uint8_t* message, std::uint8_t* codeword) {
    const Tables& t = tables();
    float m[kChecks][7] = {};
    float e[kCodeBits][3] = {};
    float w[kChecks][7];
    float z[kCodeBits];
    int previous = 0;
    int stalls = 0;
    for (int iter = 0; iter <= 30; ++iter) {
        for (int n = 0; n < kCodeBits; ++n) {
            // A bit's belief is its received value plus what its three checks say; e is zero in
            // the first round, so that round tests the plain received signs.
            z[n] = llr[n] + e[n][0] + e[n][1] + e[n][2];
            codeword[n] = z[n] > 0.0f ? 1 : 0;
        }
        int unsatisfied = 0;
        for (int j = 0; j < kChecks; ++j) {
            int parity = 0;
            for (int d = 0; d < t.degree[j]; ++d) parity ^= codeword[kCheckBits[j][d]];
            unsatisfied += parity;
        }
        if (unsatisfied == 0) {
            for (int i = 0; i < kMessageBits; ++i) message[i] = codeword[kMessageBits + i];
            int errors = 0;
            // A bit decided 1 with llr -0.4 counts as an error. An llr of exactly 0, such as an
            // erased bit, never counts.
            for (int n = 0; n < kCodeBits; ++n)
                if ((2.0f * codeword[n] - 1.0f) * llr[n] < 0.0f) ++errors;
            return errors;
        }
        // Gives up early when progress stops. If 20 checks fail in each of rounds 5 to 10, rounds
        // 6 to 10 make five stalls and round 10 returns -1. With 15 or fewer failing, it keeps
        // trying.
        if (iter > 0) {
            if (unsatisfied < previous) {
                stalls = 0;
            } else if (++stalls >= 5 && iter >= 10 && unsatisfied > 15) {
                return -1;
            }
        }
        previous = unsatisfied;
        // Round 30 only tests the result of the last update; new messages would not be read.
        if (iter == 30) break;
        // What a check itself said is taken out before answering it, so that it does not hear its
        // own opinion back as new evidence.
        for (int n = 0; n < kCodeBits; ++n)
            for (int k = 0; k < 3; ++k) m[t.bit_checks[n][k]][t.bit_slot[n][k]] = z[n] - e[n][k];
        for (int j = 0; j < kChecks; ++j)
            for (int i = 0; i < 7; ++i) w[j][i] = std::tanh(-m[j][i] / 2.0f);
        for (int n = 0; n < kCodeBits; ++n) {
            for (int k = 0; k < 3; ++k) {
                const int c = t.bit_checks[n][k];
                const int own = t.bit_slot[n][k];
                // The product over the other bits of the check tells which value would make the
                // parity even, and how surely. With two other bits both at 2 (likely 1), each w is
                // -0.76, the product 0.58 and e about -1.32, so this bit leans to 0.
                float product = 1.0f;
                for (int i = 0; i < t.degree[c]; ++i)
                    if (i != own) product *= w[c][i];
                e[n][k] = 2.0f * std::atanh(-product);
            }
        }
    }
    return -1;
}

namespace {

// Shifts in the 75 payload bits and then 13 zeros, high bit first. The bit leaving the 12-bit
// register decides whether the polynomial is applied, so h must be read before the shift. The
// final XOR makes an all-zero payload give 0x02A, so an all-zero message fails the check.
std::uint16_t crc12_bits(const std::uint8_t* bits75) {
    std::uint32_t r = 0;
    for (int i = 0; i < 88; ++i) {
        const std::uint32_t b = i < 75 ? (bits75[i] & 1u) : 0u;
        const std::uint32_t h = (r >> 11) & 1u;
        r = ((r << 1) | b) & 0xFFFu;
        if (h) r ^= 0xC06u;
    }
    return static_cast<std::uint16_t>(r ^ 0x02Au);
}

}  // namespace

std::uint16_t crc12_compute(const std::uint8_t* payload75) { return crc12_bits(payload75); }

bool crc12_check(const std::uint8_t* message87) {
    std::uint16_t received = 0;
    // Gathers the CRC high bit first, the order in which pack_frame stores it.
    for (int i = 75; i < 87; ++i) received = static_cast<std::uint16_t>((received << 1) | (message87[i] & 1u));
    return crc12_bits(message87) == received;
}

}  // namespace GFSK8
