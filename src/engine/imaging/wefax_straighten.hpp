#pragma once
// Repair of sideways steps in a finished weather-fax picture (a jump in line timing moves
// the rest of the scan left or right).
#include <vector>

namespace sig {

struct WefaxStep {
    int line = 0;    // first line of the displaced part
    int shift = 0;   // pixels; > 0: the part lay to the right and was moved left
    double gain = 0; // best correlation minus the zero-shift one at the step's boundary
};

// Finds and repairs the steps in place; the image keeps width × lines bytes.
std::vector<WefaxStep> wefax_straighten(std::vector<unsigned char>& image, int width, int lines);

// The element at n / 2 of the sorted values (upper middle), 0 when empty.
double median_of(std::vector<float> v);

namespace straighten_detail {
struct Shift {
    int shift = 0;
    double best = 0;
    double zero = 0;
};
std::vector<double> column_profile(const std::vector<unsigned char>& image, int width, int first, int end,
                                   double& quality);
Shift best_shift(const std::vector<double>& a, const std::vector<double>& b);
double shifted_correlation(const std::vector<double>& a, const std::vector<double>& b, int shift);
}  // namespace straighten_detail

}  // namespace sig
