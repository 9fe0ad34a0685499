// Host references for the centred and the zoomed 2-D Fourier transforms: separable direct sums
// in double, each phase taken from the exact rational turn it stands for.
#ifndef TEST_REGISTRATION_DFT_REFERENCE_H
#define TEST_REGISTRATION_DFT_REFERENCE_H

#include <cmath>
#include <complex>
#include <vector>

namespace dft_reference {

using cd = std::complex<double>;
constexpr double kPi = 3.141592653589793238462643383279502884;

// exp(sign * 2 pi i * alpha * k * r / N); alpha * k * r / N is exact in double for the test sizes.
inline cd turn(int sign, double alpha, int k, int r, int N) {
    return std::polar(1.0, sign * 2.0 * kPi * std::fmod(alpha * k * r / N, 1.0));
}

// The centred 2-D transform of an N x N frame, separably. Towards the spectrum (sign -1):
//   out(u, v) = sum over r, c of in(r, c) exp(-2 pi i alpha ((u - N/2) r + (v - N/2) c) / N);
// back to the image (sign +1), the frequency on the input side:
//   out(r, c) = sum over u, v of in(u, v) exp(+2 pi i alpha ((u - N/2) r + (v - N/2) c) / N).
inline std::vector<cd> centred_transform(const std::vector<cd>& in, int N, int sign, double alpha) {
    // e[p * N + q]: factor from input index q to output index p.
    std::vector<cd> e(static_cast<size_t>(N) * N);
    for (int p = 0; p < N; ++p)
        for (int q = 0; q < N; ++q)
            e[p * N + q] = sign < 0 ? turn(sign, alpha, p - N / 2, q, N) : turn(sign, alpha, q - N / 2, p, N);
    std::vector<cd> rows(in.size()), out(in.size());
    for (int r = 0; r < N; ++r)
        for (int v = 0; v < N; ++v) {
            cd s = 0;
            for (int c = 0; c < N; ++c) s += in[r * N + c] * e[v * N + c];
            rows[r * N + v] = s;
        }
    for (int u = 0; u < N; ++u)
        for (int v = 0; v < N; ++v) {
            cd s = 0;
            for (int r = 0; r < N; ++r) s += e[u * N + r] * rows[r * N + v];
            out[u * N + v] = s;
        }
    return out;
}

}  // namespace dft_reference

#endif
