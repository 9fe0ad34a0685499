// cospi and sinpi with the argument reduced exactly: fmod by 2 is exact in binary floating
// point, and so is the split into a multiple of 1/2 and a rest in [-1/4, 1/4].
#include <cuda_runtime.h>

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;

// x = q/2 + f exactly (modulo 2), with |f| <= 1/4; returns q modulo 4.
int reduce(double x, double& f) {
    const double r = std::fmod(x, 2.0);        // exact, in (-2, 2)
    const double q = std::nearbyint(2.0 * r);  // in [-4, 4]
    f = r - 0.5 * q;                           // exact
    return static_cast<int>(q) & 3;
}

}  // namespace

double cospi(double x) {
    if (!std::isfinite(x)) return std::nan("");
    double f;
    switch (reduce(x, f)) {
        case 0: return std::cos(kPi * f);
        // cos(pi (n + 1/2)) is +0 on the platform: adding zero turns -0 into +0.
        case 1: return -std::sin(kPi * f) + 0.0;
        case 2: return -std::cos(kPi * f);
        default: return std::sin(kPi * f) + 0.0;
    }
}

double sinpi(double x) {
    if (!std::isfinite(x)) return std::nan("");
    double f;
    switch (reduce(x, f)) {
        case 0: return std::sin(kPi * f);
        case 1: return std::cos(kPi * f);
        case 2: return -std::sin(kPi * f);
        default: return -std::cos(kPi * f);
    }
}

float cospif(float x) { return static_cast<float>(cospi(x)); }
float sinpif(float x) { return static_cast<float>(sinpi(x)); }
