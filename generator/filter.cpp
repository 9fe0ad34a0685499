#include "filter.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "generator_dims.h"

namespace {

// Bands filtered together: the PV layout keeps them adjacent, so both passes read and
// write whole runs of a pixel's samples instead of one sample per cache line.
constexpr int kBandBlock = 16;

int clamp_index(int p, int size) { return p < 0 ? 0 : (p >= size ? size - 1 : p); }

}  // namespace

int filter_side_for_scale(double scale) {
    if (scale < 0.16666666666666666) return 9;
    if (scale < 0.25) return 7;
    if (scale < 0.5) return 5;
    if (scale < 1.0) return 3;
    return 0;
}

void filtrado_medio(int32_t* cube, int n) {
    const int half = (n - 1) / 2;
    const int block = std::min(B, kBandBlock);
    int32_t* scratch = static_cast<int32_t*>(malloc(static_cast<size_t>(V) * H * block * sizeof(int32_t)));
    if (scratch == nullptr) {
        printf("no memoria\n");
        exit(255);
    }
    const int32_t divisor = n * n;

    for (int k0 = 0; k0 < B; k0 += block) {
        const int nb = std::min(block, B - k0);
#pragma omp parallel
        {
            // Vertical pass of the band block into the scratch, rows in parallel.
#pragma omp for schedule(static)
            for (int i = 0; i < V; ++i) {
                for (int j = 0; j < H; ++j) {
                    int32_t* sum = scratch + (static_cast<size_t>(i) * H + j) * nb;
                    std::fill(sum, sum + nb, 0);
                    for (int l = i - half; l < i - half + n; ++l) {
                        const int32_t* in = cube + (static_cast<size_t>(clamp_index(l, V)) * H + j) * B + k0;
                        for (int kk = 0; kk < nb; ++kk) sum[kk] += in[kk];
                    }
                }
            }
            // Horizontal pass back into the cube; the barrier above ends every read of it.
#pragma omp for schedule(static)
            for (int i = 0; i < V; ++i) {
                const int32_t* rowSums = scratch + static_cast<size_t>(i) * H * nb;
                for (int j = 0; j < H; ++j) {
                    int32_t sum[kBandBlock] = {};
                    for (int l = j - half; l < j - half + n; ++l) {
                        const int32_t* in = rowSums + static_cast<size_t>(clamp_index(l, H)) * nb;
                        for (int kk = 0; kk < nb; ++kk) sum[kk] += in[kk];
                    }
                    int32_t* out = cube + (static_cast<size_t>(i) * H + j) * B + k0;
                    for (int kk = 0; kk < nb; ++kk) out[kk] = sum[kk] / divisor;
                }
            }
        }
    }
    free(scratch);
}
