// cospi and sinpi with the argument reduced exactly: fmod by 2 is exact in binary floating
// point, and so is the split into a multiple of 1/2 and a rest in [-1/4, 1/4].
#include <cuda_runtime.h>

#include <cmath>

namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;

// sin(pi x) and cos(pi x) for finite x.
void sincospi(double x, double& s, double& c) {
    const double r = std::fmod(x, 2.0);       // exact, in (-2, 2)
    const double q = std::nearbyint(2.0 * r);  // quarter turns, in [-4, 4]
    const double f = r - 0.5 * q;             // exact, in [-1/4, 1/4]
    const double sf = std::sin(kPi * f);
    const double cf = std::cos(kPi * f);
    switch (static_cast<int>(q) & 3) {
        case 0: s = sf; c = cf; break;
        case 1: s = cf; c = -sf; break;
        case 2: s = -sf; c = -cf; break;
        default: s = -cf; c = sf; break;
    }
    // cos(pi (n + 1/2)) is +0 on the platform; adding zero turns the -0 of the odd
    // quarter turns into +0.
    c += 0.0;
}

}  // namespace

double cospi(double x) {
    if (!std::isfinite(x)) return std::nan("");
    double s, c;
    sincospi(x, s, c);
    return c;
}

double sinpi(double x) {
    if (!std::isfinite(x)) return std::nan("");
    double s, c;
    sincospi(x, s, c);
    return s;
}

float cospif(float x) { return static_cast<float>(cospi(x)); }
float sinpif(float x) { return static_cast<float>(sinpi(x)); }
