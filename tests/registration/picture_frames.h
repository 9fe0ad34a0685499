// Test pictures for the verification and ranking tests: smooth random pictures in zero-padded
// square frames under a known similarity, shifts of them, their upload as complex frames, and
// random complex frames.
#ifndef TEST_REGISTRATION_PICTURE_FRAMES_H
#define TEST_REGISTRATION_PICTURE_FRAMES_H

#include <cufft.h>

#include <cmath>
#include <random>
#include <vector>

#include "device_buffer.h"

namespace picture_frames {

// Sum of random Gaussian blobs inside a disc of the given radius about the frame centre
// ((N - 1) / 2, (N - 1) / 2), under a radial Hann window that takes the disc smoothly to zero (as
// the windowed components are), so its border adds no edges of its own to the spectra.
// With angle (degrees) and scale, the same scene turned counter-clockwise as displayed (row 0 on
// top) and scaled about the centre, computed exactly from the transformed blobs and window.
inline std::vector<float> smooth_picture(int N, double radius, unsigned seed, double angle = 0.0,
                                         double scale = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    const double pi = 3.14159265358979323846;
    const double centre = (N - 1) / 2.0;
    const double ca = std::cos(angle * pi / 180.0), sa = std::sin(angle * pi / 180.0);
    struct Blob {
        double x, y, sigma, amplitude;
    };
    std::vector<Blob> blobs;
    while (blobs.size() < 200) {
        const double x = (2.0 * uni(rng) - 1.0) * radius, y = (2.0 * uni(rng) - 1.0) * radius;
        const double sigma = 0.8 + 2.2 * uni(rng), amplitude = 200.0 * (uni(rng) - 0.3);
        if (x * x + y * y > radius * radius) continue;
        // Counter-clockwise as displayed: x' = x cos a + y sin a, y' = -x sin a + y cos a.
        blobs.push_back({scale * (x * ca + y * sa), scale * (-x * sa + y * ca), scale * sigma, amplitude});
    }
    const double windowRadius = scale * radius;
    std::vector<float> picture(static_cast<size_t>(N) * N, 0.0f);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            const double px = c - centre, py = r - centre;
            const double distance = std::sqrt(px * px + py * py);
            if (distance >= windowRadius) continue;
            double v = 0.0;
            for (const Blob& b : blobs) {
                const double dx = px - b.x, dy = py - b.y;
                v += b.amplitude * std::exp(-(dx * dx + dy * dy) / (2.0 * b.sigma * b.sigma));
            }
            const double window = 0.5 + 0.5 * std::cos(pi * distance / windowRadius);
            picture[static_cast<size_t>(r) * N + c] = static_cast<float>(v * window);
        }
    return picture;
}

// The picture moved down by dy rows and right by dx columns, zeros where nothing lands.
inline std::vector<float> shifted(const std::vector<float>& picture, int N, int dy, int dx) {
    std::vector<float> moved(picture.size(), 0.0f);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            const int sr = r - dy, sc = c - dx;
            if (sr >= 0 && sr < N && sc >= 0 && sc < N)
                moved[static_cast<size_t>(r) * N + c] = picture[static_cast<size_t>(sr) * N + sc];
        }
    return moved;
}

// Real planes as complex device frames (imaginary parts 0), allocated with cudaMalloc.
inline cufftComplex* upload_frames(const std::vector<float>& planes) {
    std::vector<cufftComplex> frames(planes.size());
    for (size_t i = 0; i < planes.size(); ++i) frames[i] = make_cuComplex(planes[i], 0.0f);
    return upload(frames);
}

// N x N samples with real and imaginary parts uniform in [-1, 1).
inline std::vector<cufftComplex> random_frame(int N, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cufftComplex> frame(static_cast<size_t>(N) * N);
    for (auto& z : frame) z = make_cuComplex(u(rng), u(rng));
    return frame;
}

// Radius of every log-polar row, ((NH - 1) / 2)^(i / (h - 1)).
inline std::vector<double> radius_table(int NH) {
    const int h = NH / 2;
    std::vector<double> rho(h);
    for (int i = 0; i < h; ++i) rho[i] = std::pow((NH - 1) / 2.0, static_cast<double>(i) / (h - 1));
    return rho;
}

}  // namespace picture_frames

#endif
