// Seeded random test data, the same on every run.
#ifndef TESTS_SUPPORT_RANDOM_VALUES_H
#define TESTS_SUPPORT_RANDOM_VALUES_H

#include <cstddef>
#include <random>
#include <vector>

// n floats uniform in [low, high).
inline std::vector<float> random_floats(size_t n, unsigned seed, float low = -1.0f, float high = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(low, high);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// n values uniform in [-1, 1) as float32 draws, widened to T (float or double).
template <class T>
std::vector<T> random_values(size_t n, unsigned seed) {
    const std::vector<float> v = random_floats(n, seed);
    return std::vector<T>(v.begin(), v.end());
}

#endif
