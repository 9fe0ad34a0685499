#include "subpixel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "correlation.h"
#include "cube_dimensions.h"
#include "fft.h"
#include "host_pool.h"
#include "ranking.h"
#include "resample.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFlatTop = 0.75;         // share of the taper's radius at full weight
constexpr double kDiskShare = 0.85;       // the tapered disk's radius against the overlap's
constexpr double kSmallestOverlap = 8.0;  // pixels

// Column a of an upsampling table, stored frequency after frequency (table[j * side + a]):
// e^(2 pi i k t / N) for the centred frequencies k = j - N/2 of the N spectrum columns j, at the
// window positions t = origin + (a - side/2) / kUpsampling. The phase is an exact fraction of a
// turn, reduced before the sine and cosine.
__global__ void upsampling_table(cufftComplex* table, int N, int origin, double width, int upsampling) {
    const int side = upsampled_side(upsampling);
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= side * N) return;
    const int j = i / side;
    const int a = i % side;
    const long long period = static_cast<long long>(N) * upsampling;
    const long long turns =
        (static_cast<long long>(j - N / 2) * (static_cast<long long>(origin) * upsampling + a - side / 2)) % period;
    const double phase = 2.0 * static_cast<double>(turns) / static_cast<double>(period);
    const double kk = (j - N / 2) / width;
    const double w = exp(-0.5 * kk * kk);
    table[i] = make_cuFloatComplex(static_cast<float>(w * cospi(phase)), static_cast<float>(w * sinpi(phase)));
}

// out[i, j] = sum over k < K of A(i, k) B(k, j) for i < rows, j < columns, with A(i, k) at
// a[i * aRow + k * aInner] and B(k, j) at b[k * bRow + j]: both passes of the upsampling DFT. A
// thread takes one output; threads side by side take neighbouring columns, so that they read B's
// rows and write out's in order, and share A's value. Each sum runs over k in order, in float with
// fused multiply-adds: its rounding stays far below the noise of the scores it ranks.
__global__ void complex_product(const cufftComplex* a, int aRow, int aInner, const cufftComplex* b, int bRow,
                                cufftComplex* out, int rows, int columns, int K) {
    const int j = blockIdx.x * blockDim.x + threadIdx.x;
    const int i = blockIdx.y * blockDim.y + threadIdx.y;
    if (i >= rows || j >= columns) return;
    float re = 0.0f;
    float im = 0.0f;
    for (int k = 0; k < K; ++k) {
        const cufftComplex x = a[static_cast<size_t>(i) * aRow + static_cast<size_t>(k) * aInner];
        const cufftComplex y = b[static_cast<size_t>(k) * bRow + j];
        re = fmaf(x.x, y.x, fmaf(-x.y, y.y, re));
        im = fmaf(x.x, y.y, fmaf(x.y, y.x, im));
    }
    out[static_cast<size_t>(i) * columns + j] = make_cuFloatComplex(re, im);
}

// Grid of complex_product's kTile x kTile blocks over rows x columns, x over the columns.
dim3 product_grid(int rows, int columns) { return dim3(iDivUp(columns, kTile), iDivUp(rows, kTile), 1); }

// The slot of the upsampler's table for a peak column or row, which is built there when no kept
// table holds it, in place of the oldest but never of slot `keep`.
int table_slot(PeakUpsampler* upsampler, int origin, int keep) {
    for (int slot = 0; slot < kUpsamplingTables; ++slot)
        if (upsampler->tableOrigin[slot] == origin) return slot;
    if (upsampler->nextTable == keep) upsampler->nextTable = (upsampler->nextTable + 1) % kUpsamplingTables;
    const int slot = upsampler->nextTable;
    upsampler->nextTable = (slot + 1) % kUpsamplingTables;
    const int side = upsampled_side(upsampler->upsampling);
    LAUNCH(upsampling_table, element_grid(side * upsampler->NH), element_block())(
        upsampler->d_tables + static_cast<size_t>(slot) * side * upsampler->NH, upsampler->NH, origin,
        upsampler->width, upsampler->upsampling);
    upsampler->tableOrigin[slot] = origin;
    return slot;
}

// Weight of pixel (r, c) in a disk of the given centre and radius whose outer quarter tapers to
// 0 along a half cosine.
__host__ __device__ inline double taper_weight(int r, int c, double centreX, double centreY, double radius) {
    const double rho = sqrt((c - centreX) * (c - centreX) + (r - centreY) * (r - centreY)) / radius;
    if (rho >= 1.0) return 0.0;
    if (rho <= kFlatTop) return 1.0;
    return 0.5 * (1.0 + cospi((rho - kFlatTop) / (1.0 - kFlatTop)));
}

// The taper weight of every pixel of an N x N plane.
__global__ void taper_weights(double* weights, int N, double centreX, double centreY, double radius) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    const int r = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= N || c >= N) return;
    weights[static_cast<size_t>(r) * N + c] = taper_weight(r, c, centreX, centreY, radius);
}

// plane = (plane - mean) * weights over an N x N plane.
__global__ void taper_plane(float* plane, int N, const double* weights, double mean) {
    const int c = blockIdx.x * blockDim.x + threadIdx.x;
    const int r = blockIdx.y * blockDim.y + threadIdx.y;
    if (r >= N || c >= N) return;
    const size_t i = static_cast<size_t>(r) * N + c;
    plane[i] = static_cast<float>((plane[i] - mean) * weights[i]);
}

// Vertex of the parabola through (-1, below), (0, centre), (1, above) when centre is the largest.
double vertex_offset(double below, double centre, double above) {
    const double curvature = below - 2.0 * centre + above;
    if (!(centre >= below && centre >= above) || !(curvature < 0.0)) return 0.0;
    return 0.5 * (below - above) / curvature;
}

// The mean of a cube's bands less its own mean over the pixels valid in every band, centred in an
// N x N frame of zeros as the component frames are, uploaded into d_plane; a pixel with a no-data
// sample is 0 there, as in the component frames. Free of the spectral window, whose envelope would
// pull the scale towards the hypothesis whose footprint covers most of the reference.
void upload_mean_frame(const float* cube, int rows, int columns, int bands, int N, float* d_plane) {
    const size_t plane = static_cast<size_t>(rows) * columns;
    std::vector<double> mean(plane, 0.0);
    // Each pixel sums its bands in order, whichever thread takes it; a sample that is not finite
    // makes the sum so.
    hostpool::parallel_ranges(static_cast<long>(plane), [&](long first, long last) {
        for (int b = 0; b < bands; ++b)
            for (long i = first; i < last; ++i) mean[i] += cube[b * plane + i];
    });
    double total = 0.0;
    size_t valid = 0;
    for (double v : mean)
        if (std::isfinite(v)) {
            total += v;
            ++valid;
        }
    total /= static_cast<double>(valid);
    std::vector<float> frame(static_cast<size_t>(N) * N, 0.0f);
    const int offR = (N - rows) / 2;
    const int offC = (N - columns) / 2;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const double v = mean[static_cast<size_t>(r) * columns + c];
            frame[static_cast<size_t>(r + offR) * N + c + offC] =
                std::isfinite(v) ? static_cast<float>((v - total) / bands) : 0.0f;
        }
    CUDA_CHECK(cudaMemcpy(d_plane, frame.data(), frame.size() * sizeof(float), cudaMemcpyHostToDevice));
}

// Where pixel p lands under factor * R(angle) p + (tx, ty).
void map_point(double factor, double angle, double tx, double ty, double px, double py, double* x, double* y) {
    const double c = factor * std::cos(angle * kPi / 180.0);
    const double s = factor * std::sin(angle * kPi / 180.0);
    *x = c * px + s * py + tx;
    *y = -s * px + c * py + ty;
}

// Translation of the scaling and rotation about the exact centre of an N x N frame.
void centred_translation(double factor, double angle, int N, double* tx, double* ty) {
    const double centre = (N - 1) / 2.0;
    double x = 0.0;
    double y = 0.0;
    map_point(factor, angle, 0.0, 0.0, centre, centre, &x, &y);
    *tx = centre - x;
    *ty = centre - y;
}

struct Disk {
    double x, y, radius;
};

// A disk's taper over the rows and columns it touches, and the sum of its weights.
struct Taper {
    Disk disk;
    int firstRow, lastRow, firstColumn, lastColumn;
    std::vector<double> weights;  // row after row over the touched rectangle
    double total;
};

// First and last pixel of [lo, hi] on an axis of `side` pixels, at least one pixel: a span off
// the axis keeps the pixel nearest to it.
void clipped_span(double lo, double hi, int side, int* first, int* last) {
    *first = std::min(side - 1, std::max(0, static_cast<int>(std::floor(lo))));
    *last = std::max(*first, std::min(side - 1, static_cast<int>(std::ceil(hi))));
}

Taper make_taper(const Disk& disk, int N) {
    Taper taper{disk, 0, 0, 0, 0, {}, 0.0};
    clipped_span(disk.y - disk.radius, disk.y + disk.radius, N, &taper.firstRow, &taper.lastRow);
    clipped_span(disk.x - disk.radius, disk.x + disk.radius, N, &taper.firstColumn, &taper.lastColumn);
    const int rows = taper.lastRow - taper.firstRow + 1;
    const int columns = taper.lastColumn - taper.firstColumn + 1;
    taper.weights.resize(static_cast<size_t>(rows) * columns);
    hostpool::parallel_ranges(rows, [&](long first, long last) {
        for (long i = first; i < last; ++i)
            for (int j = 0; j < columns; ++j)
                taper.weights[i * columns + j] = taper_weight(taper.firstRow + static_cast<int>(i),
                                                              taper.firstColumn + j, disk.x, disk.y, disk.radius);
    });
    // Summed in order, whichever threads weighed the rows.
    for (double w : taper.weights) taper.total += w;
    return taper;
}

// The weights of a taper over the whole N x N plane, into d_weights: a taper used for many
// scores is weighed once.
void upload_taper(const Taper& taper, int N, double* d_weights) {
    const Disk& disk = taper.disk;
    LAUNCH(taper_weights, tile_grid(N, N), tile_block())(d_weights, N, disk.x, disk.y, disk.radius);
}

// Takes the plane's weighted mean over the disk away and tapers it there, d_weights holding the
// taper's weights (upload_taper): both pictures are tapered alike, and a mean left in would add
// the tapers' own correlation to the peak.
void taper_on_disk(float* d_plane, int N, const Taper& taper, const double* d_weights) {
    const int rows = taper.lastRow - taper.firstRow + 1;
    std::vector<float> band(static_cast<size_t>(rows) * N);
    CUDA_CHECK(cudaMemcpy(band.data(), d_plane + static_cast<size_t>(taper.firstRow) * N, band.size() * sizeof(float),
                          cudaMemcpyDeviceToHost));
    double sum = 0.0;
    size_t k = 0;
    for (int r = 0; r < rows; ++r)
        for (int c = taper.firstColumn; c <= taper.lastColumn; ++c)
            sum += taper.weights[k++] * band[static_cast<size_t>(r) * N + c];
    LAUNCH(taper_plane, tile_grid(N, N), tile_block())
    (d_plane, N, d_weights, taper.total > 0.0 ? sum / taper.total : 0.0);
}

// The pixels of the warps that a score on the taper needs, its weights being 0 outside its disk:
// the rotation by angle fills the taper's rectangle, and the resize the bounding box of the disk's
// source under that rotation (a disk of the same radius), widened by the reach of the cubic taps
// (2 pixels, and 1 more for rounding).
ResampleRegions taper_regions(const Taper& taper, double angle, int N) {
    ResampleRegions regions;
    regions.rotated = NppiRect{taper.firstColumn, taper.firstRow, taper.lastColumn - taper.firstColumn + 1,
                               taper.lastRow - taper.firstRow + 1};
    double xShift = 0.0;
    double yShift = 0.0;
    rotation_centring_shifts(angle, N, N, &xShift, &yShift);
    double x = 0.0;
    double y = 0.0;
    map_point(1.0, -angle, 0.0, 0.0, taper.disk.x - xShift, taper.disk.y - yShift, &x, &y);
    const double reach = taper.disk.radius + 3.0;
    int first = 0;
    int last = 0;
    clipped_span(x - reach, x + reach, N, &first, &last);
    regions.resized.x = first;
    regions.resized.width = last - first + 1;
    clipped_span(y - reach, y + reach, N, &first, &last);
    regions.resized.y = first;
    regions.resized.height = last - first + 1;
    return regions;
}

// The verification of one hypothesis of the target d_complex2, on the tapered disk when one is
// given (its weights in d_weights), with the peak upsampled by the upsampler; shifts wrapped as
// the whole-pixel verification wraps them. A failed peak search scores 0.
SubpixelPeak verify_subpixel(cufftComplex* d_complex2, cufftComplex* d_work, cufftComplex* d_crossPower,
                             cufftComplex* d_refSpectrum, float* d_plane1, float* d_plane2, const Taper* taper,
                             const double* d_weights, double factor, double angle, int NH, cublasHandle_t cublasHandle,
                             PeakUpsampler* upsampler) {
    const int n = NH * NH;
    // The resampler's whole-pixel centring jumps as the angle and scale vary, and with it the
    // phase of the interpolation and the score; a resize shift undoes it, so that every hypothesis
    // turns and scales about the frame's exact centre.
    double tx = 0.0;
    double ty = 0.0;
    resample_translation(factor, angle, NH, NH, &tx, &ty);
    double cx = 0.0;
    double cy = 0.0;
    centred_translation(factor, angle, NH, &cx, &cy);
    double dx = 0.0;
    double dy = 0.0;
    map_point(1.0, -angle, 0.0, 0.0, cx - tx, cy - ty, &dx, &dy);
    // A taper needs the warps on its disk alone.
    const NppiRect whole = {0, 0, NH, NH};
    const ResampleRegions regions = taper != nullptr ? taper_regions(*taper, angle, NH) : ResampleRegions{whole, whole};
    resample_plane_regions(d_complex2, factor, angle, dx, dy, NH, NH, regions, d_plane1, d_plane2);
    if (taper != nullptr) taper_on_disk(d_plane1, NH, *taper, d_weights);
    // The cross-power spectrum kept centred for the upsampling.
    verification_surface(d_plane1, d_work, NH, d_refSpectrum, d_crossPower);
    int pos = 0;
    const bool found = findMaxGPU(d_work, &pos, n, cublasHandle);
    CUDA_CHECK(cudaDeviceSynchronize());
    if (!found) return SubpixelPeak();
    pos -= 1;
    const int peakX = pos % NH;
    const int peakY = pos / NH;
    SubpixelPeak peak = upsampled_peak(d_crossPower, peakX, peakY, upsampler);
    int sx = 0;
    int sy = 0;
    peak_shift(pos, NH, &sx, &sy);
    peak.x += sx - peakX;
    peak.y += sy - peakY;
    return peak;
}

// A disk inside both the reference and the target under the grid's transform, a little smaller
// than their overlap so that it stays covered across the cells searched. Scored on this disk
// alone, a hypothesis gains nothing from the size of its footprint nor from its edges.
Disk overlap_disk(int NH, double factor, double angle, int shiftX, int shiftY) {
    const double referenceX = (NH - COLUMNS) / 2 + (COLUMNS - 1) / 2.0;
    const double referenceY = (NH - ROWS) / 2 + (ROWS - 1) / 2.0;
    const double referenceRadius = 0.5 * std::min(COLUMNS, ROWS);
    double tx = 0.0;
    double ty = 0.0;
    resample_translation(factor, angle, NH, NH, &tx, &ty);
    double targetX = 0.0;
    double targetY = 0.0;
    map_point(factor, angle, tx + shiftX, ty + shiftY, (NH - COLUMNS2) / 2 + (COLUMNS2 - 1) / 2.0,
              (NH - ROWS2) / 2 + (ROWS2 - 1) / 2.0, &targetX, &targetY);
    const double targetRadius = 0.5 * factor * std::min(COLUMNS2, ROWS2);
    // Along the line from the reference's centre to the target's, the overlap spans [lo, hi].
    const double dx = targetX - referenceX;
    const double dy = targetY - referenceY;
    const double d = std::hypot(dx, dy);
    const double lo = std::max(-referenceRadius, d - targetRadius);
    const double hi = std::min(referenceRadius, d + targetRadius);
    Disk disk{referenceX, referenceY, kDiskShare * referenceRadius};
    // Without an overlap of some pixels across, the reference's own disk stands.
    if (hi - lo < kSmallestOverlap) return disk;
    const double along = 0.5 * (lo + hi);
    if (d > 0.0) {
        disk.x += along * dx / d;
        disk.y += along * dy / d;
    }
    disk.radius = kDiskShare * 0.5 * (hi - lo);
    return disk;
}

// The tapers of a hypothesis: the reference's on the overlap disk, the target's moved by the
// hypothesis's shift. The hypotheses turn and scale the target about the frame's centre, so its
// content sits off the reference's by that shift there; a disk shared in place would correlate
// with itself at no shift and, on small frames, outscore the scene.
struct HypothesisTapers {
    Taper reference, target;
};

HypothesisTapers hypothesis_tapers(int NH, double scale, double angle, int shiftX, int shiftY) {
    const Resampling undo = resampling_of(scale, angle);
    const Disk disk = overlap_disk(NH, undo.factor, undo.angle, shiftX, shiftY);
    double tx = 0.0;
    double ty = 0.0;
    resample_translation(undo.factor, undo.angle, NH, NH, &tx, &ty);
    double cx = 0.0;
    double cy = 0.0;
    centred_translation(undo.factor, undo.angle, NH, &cx, &cy);
    return {make_taper(disk, NH),
            make_taper(Disk{disk.x - (tx + shiftX - cx), disk.y - (ty + shiftY - cy), disk.radius}, NH)};
}

// The spectrum of the reference's band-mean frame d_mean tapered on the disk, into d_spectrum;
// d_plane and d_weights are scratch.
void tapered_spectrum(const float* d_mean, const Taper& taper, int NH, float* d_plane, double* d_weights,
                      cufftComplex* d_spectrum) {
    const int n = NH * NH;
    CUDA_CHECK(cudaMemcpy(d_plane, d_mean, static_cast<size_t>(n) * sizeof(float), cudaMemcpyDeviceToDevice));
    upload_taper(taper, NH, d_weights);
    taper_on_disk(d_plane, NH, taper, d_weights);
    LAUNCH(Npp32f_to_cufftComplex, element_grid(n), element_block())(d_plane, d_spectrum, n);
    cuFFT2D(d_spectrum, NH, CUFFT_FORWARD, cuFFT_NH);
}

// The strongest verified hypotheses of the ranking that lie beyond the refinement's reach (more
// than a cell from the winner in scale or angle), one per scale and angle, at most kRunnerUps.
std::vector<VerifiedHypothesis> runner_ups(const RankingResult& grid, double scaleCell, double angleCell) {
    std::vector<VerifiedHypothesis> sorted = grid.verified;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const VerifiedHypothesis& a, const VerifiedHypothesis& b) { return a.peak > b.peak; });
    std::vector<VerifiedHypothesis> chosen;
    for (const VerifiedHypothesis& hypothesis : sorted) {
        if (chosen.size() == static_cast<size_t>(kRunnerUps)) break;
        const double du = std::fabs(std::log(hypothesis.scale / grid.bestScale)) / scaleCell;
        const double turn = std::fabs(hypothesis.angle - grid.bestAngle);
        const double dv = std::min(turn, 360.0 - turn) / angleCell;
        // Grid neighbours lie at whole cells: 1.5 tells the next but one from the next.
        if (du < 1.5 && dv < 1.5) continue;
        const bool seen = std::any_of(chosen.begin(), chosen.end(), [&](const VerifiedHypothesis& c) {
            return c.scale == hypothesis.scale && c.angle == hypothesis.angle;
        });
        if (!seen) chosen.push_back(hypothesis);
    }
    return chosen;
}

// One step along one axis of the search: to the vertex of the three scores when the middle one
// is the largest, else a whole step towards the larger neighbour.
double search_step(double at, double step, double below, double centre, double above) {
    if (centre >= below && centre >= above) return at + step * vertex_offset(below, centre, above);
    return above > below ? at + step : at - step;
}

double clamp_cell(double cells) { return cells < -1.0 ? -1.0 : (cells > 1.0 ? 1.0 : cells); }

struct ScoredPoint {
    double u, v, height;
};

// Solves the n x n system a x = b (row after row) by elimination with partial pivoting; false
// when it is singular.
bool solve(std::vector<double> a, std::vector<double> b, int n, std::vector<double>* x) {
    for (int col = 0; col < n; ++col) {
        int pivot = col;
        for (int r = col + 1; r < n; ++r)
            if (std::fabs(a[r * n + col]) > std::fabs(a[pivot * n + col])) pivot = r;
        if (!(std::fabs(a[pivot * n + col]) > 1e-12)) return false;
        for (int k = 0; k < n; ++k) std::swap(a[col * n + k], a[pivot * n + k]);
        std::swap(b[col], b[pivot]);
        for (int r = col + 1; r < n; ++r) {
            const double f = a[r * n + col] / a[col * n + col];
            for (int k = col; k < n; ++k) a[r * n + k] -= f * a[col * n + k];
            b[r] -= f * b[col];
        }
    }
    x->assign(n, 0.0);
    for (int r = n - 1; r >= 0; --r) {
        double v = b[r];
        for (int k = r + 1; k < n; ++k) v -= a[r * n + k] * (*x)[k];
        (*x)[r] = v / a[r * n + r];
    }
    return true;
}

// Moves (u, v) to the maximum of h = c0 + c1 u + c2 v + c3 u^2 + c4 v^2 fitted by least squares
// through the points scored within `radius` of it, when there are enough of them, the fit has a
// maximum, and that maximum lies within the radius and within a cell of the winner.
void fitted_maximum(const std::vector<ScoredPoint>& points, double radius, double* u, double* v) {
    constexpr int kTerms = 5;
    std::vector<double> normal(kTerms * kTerms, 0.0);
    std::vector<double> rhs(kTerms, 0.0);
    int used = 0;
    for (const ScoredPoint& p : points) {
        const double du = p.u - *u;
        const double dv = p.v - *v;
        if (std::fabs(du) > radius || std::fabs(dv) > radius) continue;
        const double terms[kTerms] = {1.0, du, dv, du * du, dv * dv};
        for (int i = 0; i < kTerms; ++i) {
            for (int j = 0; j < kTerms; ++j) normal[i * kTerms + j] += terms[i] * terms[j];
            rhs[i] += terms[i] * p.height;
        }
        ++used;
    }
    std::vector<double> c;
    if (used < 2 * kTerms || !solve(normal, rhs, kTerms, &c) || !(c[3] < 0.0) || !(c[4] < 0.0)) return;
    const double du = -c[1] / (2.0 * c[3]);
    const double dv = -c[2] / (2.0 * c[4]);
    if (std::fabs(du) > radius || std::fabs(dv) > radius) return;
    *u = clamp_cell(*u + du);
    *v = clamp_cell(*v + dv);
}

double wrap_degrees(double angle) {
    const double wrapped = std::fmod(angle, 360.0);
    return wrapped < 0.0 ? wrapped + 360.0 : wrapped;
}

}  // namespace

PeakUpsampler create_peak_upsampler(int NH, double width, int upsampling) {
    const int side = upsampled_side(upsampling);
    const size_t tableSamples = static_cast<size_t>(side) * NH;
    PeakUpsampler upsampler;
    upsampler.NH = NH;
    upsampler.width = width;
    upsampler.upsampling = upsampling;
    std::fill(std::begin(upsampler.tableOrigin), std::end(upsampler.tableOrigin), -1);
    // The tables and the partial product are of one size: one block holds them all.
    CUDA_CHECK(cudaMalloc(&upsampler.d_tables, (kUpsamplingTables + 1) * tableSamples * sizeof(cufftComplex)));
    upsampler.d_partial = upsampler.d_tables + kUpsamplingTables * tableSamples;
    CUDA_CHECK(cudaMalloc(&upsampler.d_window, static_cast<size_t>(side) * side * sizeof(cufftComplex)));
    return upsampler;
}

void destroy_peak_upsampler(const PeakUpsampler& upsampler) {
    cudaFree(upsampler.d_tables);
    cudaFree(upsampler.d_window);
}

SubpixelPeak upsampled_peak(const cufftComplex* d_crossPower, int NH, int peakX, int peakY, double width,
                            int upsampling) {
    PeakUpsampler upsampler = create_peak_upsampler(NH, width, upsampling);
    const SubpixelPeak peak = upsampled_peak(d_crossPower, peakX, peakY, &upsampler);
    destroy_peak_upsampler(upsampler);
    return peak;
}

SubpixelPeak upsampled_peak(const cufftComplex* d_crossPower, int peakX, int peakY, PeakUpsampler* upsampler) {
    const int NH = upsampler->NH;
    const int upsampling = upsampler->upsampling;
    const int side = upsampled_side(upsampling);
    const int columnSlot = table_slot(upsampler, peakX, -1);
    const int rowSlot = table_slot(upsampler, peakY, columnSlot);
    const size_t tableSamples = static_cast<size_t>(side) * NH;
    const cufftComplex* columnTable = upsampler->d_tables + columnSlot * tableSamples;
    const cufftComplex* rowTable = upsampler->d_tables + rowSlot * tableSamples;
    // partial = spectrum x column table (NH x side), then window = row table^T x partial.
    LAUNCH(complex_product, product_grid(NH, side), tile_block())(d_crossPower, NH, 1, columnTable, side,
                                                               upsampler->d_partial, NH, side, NH);
    LAUNCH(complex_product, product_grid(side, side), tile_block())(rowTable, 1, side, upsampler->d_partial, side,
                                                                 upsampler->d_window, side, side, NH);
    // A launch refused here would leave the window as it was, and no later check comes before the
    // peak is used: the final shift's is printed next.
    CUDA_CHECK(cudaGetLastError());
    std::vector<cufftComplex> h_window(static_cast<size_t>(side) * side);
    CUDA_CHECK(cudaMemcpy(h_window.data(), upsampler->d_window, h_window.size() * sizeof(cufftComplex),
                          cudaMemcpyDeviceToHost));

    std::vector<double> modulus(h_window.size());
    int best = 0;
    for (int i = 0; i < side * side; ++i) {
        modulus[i] = std::hypot(static_cast<double>(h_window[i].x), static_cast<double>(h_window[i].y));
        if (modulus[i] > modulus[best]) best = i;
    }
    const int a = best / side;
    const int b = best % side;
    // Between window points the peak follows a parabola through the largest point and its
    // neighbours; at the window's edge the point itself stands.
    const double da =
        a > 0 && a < side - 1 ? vertex_offset(modulus[best - side], modulus[best], modulus[best + side]) : 0.0;
    const double db = b > 0 && b < side - 1 ? vertex_offset(modulus[best - 1], modulus[best], modulus[best + 1]) : 0.0;
    SubpixelPeak peak;
    peak.height = modulus[best];
    peak.x = peakX + (b - side / 2 + db) / upsampling;
    peak.y = peakY + (a - side / 2 + da) / upsampling;
    return peak;
}

double perfect_peak(int NH, double width) {
    // The upsampling tables weigh each axis alike, so the weights of the plane are a product.
    double axis = 0.0;
    for (int j = 0; j < NH; ++j) {
        const double k = (j - NH / 2) / width;
        axis += std::exp(-0.5 * k * k);
    }
    return axis * axis;
}

double chance_coherence(int NH) {
    return kChanceCoherence64 * std::pow(kSmallestCalibratedFrame / static_cast<double>(NH), kChanceFalloff);
}

double refined_confidence(double peak, double runnerUp, int NH) {
    if (!(peak > 0.0) || !(runnerUp >= 0.0)) return 0.0;
    const double perfect = perfect_peak(NH, kScoreBandwidth * NH);
    const double coherence = peak / perfect;
    const double lead = (peak - runnerUp) / perfect;
    const double chance = chance_coherence(NH);
    const double above = std::min(1.0, std::max(0.0, coherence / chance - 1.0));
    const double ahead = std::min(1.0, std::max(0.0, (lead - kLeadFloor * chance) / (kLeadSpan * chance)));
    return above * ahead;
}

void resample_translation(double factor, double angle, int W, int H, double* tx, double* ty) {
    const double ax = scale_offset(W, scaled_size(W, factor));
    const double ay = scale_offset(H, scaled_size(H, factor));
    double rx = 0.0;
    double ry = 0.0;
    rotation_centring_shifts(angle, W, H, &rx, &ry);
    const double c = std::cos(angle * kPi / 180.0);
    const double s = std::sin(angle * kPi / 180.0);
    *tx = c * ax + s * ay + rx;
    *ty = -s * ax + c * ay + ry;
}

void refine_transform(const float* h_image1, int bands1, const float* h_image2, int bands2,
                      cufftComplex* d_complex1, cufftComplex* d_complex2, const double* h_rho, int NH,
                      cublasHandle_t cublasHandle, const RankingResult& grid, RefinedTransform* result) {
    const int h = NH / 2;
    const int n = NH * NH;
    const double gridScale = grid.bestScale;
    const double gridAngle = grid.bestAngle;
    const double angleCell = 360.0 / h;
    const double scaleCell = std::log(h_rho[1]);
    const HypothesisTapers tapers = hypothesis_tapers(NH, gridScale, gridAngle, grid.bestShiftX, grid.bestShiftY);
    cufftComplex* d_crossPower = nullptr;
    cufftComplex* d_refSpectrum = nullptr;
    cufftComplex* d_target = nullptr;
    float* d_refMean = nullptr;
    CUDA_CHECK(cudaMalloc(&d_crossPower, static_cast<size_t>(n) * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&d_refSpectrum, static_cast<size_t>(n) * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&d_target, static_cast<size_t>(n) * sizeof(cufftComplex)));
    CUDA_CHECK(cudaMalloc(&d_refMean, static_cast<size_t>(n) * sizeof(float)));
    double* d_weights = nullptr;
    CUDA_CHECK(cudaMalloc(&d_weights, static_cast<size_t>(n) * sizeof(double)));
    PeakUpsampler scoreUpsampler = create_peak_upsampler(NH, kScoreBandwidth * NH, kScoreUpsampling);
    // The ranking's buffers again: its reference spectrum, for the shift, and its work frames.
    const VerificationBuffers buffers = create_verification_buffers(d_complex1, NH);
    cufftComplex* d_work = buffers.d_work;
    float* d_plane1 = buffers.d_plane1;
    float* d_plane2 = buffers.d_plane2;
    upload_mean_frame(h_image2, ROWS2, COLUMNS2, bands2, NH, d_plane2);
    LAUNCH(Npp32f_to_cufftComplex, element_grid(n), element_block())(d_plane2, d_target, n);
    upload_mean_frame(h_image1, ROWS, COLUMNS, bands1, NH, d_refMean);
    tapered_spectrum(d_refMean, tapers.reference, NH, d_plane1, d_weights, d_refSpectrum);
    // The reference's weights served its spectrum alone: the target's take their place.
    upload_taper(tapers.target, NH, d_weights);
    // Scores a hypothesis on the tapers whose reference spectrum d_refSpectrum holds, the target's
    // weights in d_weights.
    auto score_on = [&](double scale, double angle, const Taper& targetTaper) {
        const Resampling undo = resampling_of(scale, angle);
        return verify_subpixel(d_target, d_work, d_crossPower, d_refSpectrum, d_plane1, d_plane2, &targetTaper,
                               d_weights, undo.factor, undo.angle, NH, cublasHandle, &scoreUpsampler);
    };
    // Scores a point (u, v) in grid cells from the winner: log scale u, angle v.
    auto score = [&](double u, double v) {
        return score_on(gridScale * std::exp(u * scaleCell), gridAngle + v * angleCell, tapers.target);
    };

    // Pattern search: the four neighbours at the current step, a parabola or a step along each
    // axis, then half the step. The best point ever scored wins, so a search that finds nothing
    // better keeps the grid's scale and angle; a fit through the points scored near it then
    // smooths out the scores' noise.
    std::vector<ScoredPoint> scored;
    auto scored_at = [&](double pu, double pv) {
        const SubpixelPeak peak = score(pu, pv);
        scored.push_back({pu, pv, peak.height});
        return peak;
    };
    double u = 0.0;
    double v = 0.0;
    SubpixelPeak centre = scored_at(u, v);
    double bestU = u;
    double bestV = v;
    SubpixelPeak best = centre;
    double step = 0.5;
    for (int round = 0; round < kRefinementRounds; ++round, step *= 0.5) {
        const SubpixelPeak uBelow = scored_at(u - step, v);
        const SubpixelPeak uAbove = scored_at(u + step, v);
        const SubpixelPeak vBelow = scored_at(u, v - step);
        const SubpixelPeak vAbove = scored_at(u, v + step);
        const SubpixelPeak* neighbours[4] = {&uBelow, &uAbove, &vBelow, &vAbove};
        const double du[4] = {-step, step, 0.0, 0.0};
        const double dv[4] = {0.0, 0.0, -step, step};
        for (int k = 0; k < 4; ++k)
            if (neighbours[k]->height > best.height) {
                best = *neighbours[k];
                bestU = u + du[k];
                bestV = v + dv[k];
            }
        const double nextU = clamp_cell(search_step(u, step, uBelow.height, centre.height, uAbove.height));
        const double nextV = clamp_cell(search_step(v, step, vBelow.height, centre.height, vAbove.height));
        if (nextU == u && nextV == v) continue;
        u = nextU;
        v = nextV;
        centre = scored_at(u, v);
        if (centre.height > best.height) {
            best = centre;
            bestU = u;
            bestV = v;
        }
    }
    // The fit's maximum stands only when it scores above the grid's own point; otherwise the
    // best point scored does, which is the grid's when nothing beat it.
    const double gridHeight = scored.front().height;
    double fittedU = bestU;
    double fittedV = bestV;
    fitted_maximum(scored, 4.0 * step, &fittedU, &fittedV);
    if (fittedU != bestU || fittedV != bestV) {
        const SubpixelPeak fitted = score(fittedU, fittedV);
        if (fitted.height > gridHeight) {
            best = fitted;
            bestU = fittedU;
            bestV = fittedV;
        }
    }
    result->scale = gridScale * std::exp(bestU * scaleCell);
    result->angle = wrap_degrees(gridAngle + bestV * angleCell);
    result->peak = best.height;
    // The runner-up: the best score out of the search's reach. A search that ends on the rim of its
    // range may have stopped on a score still rising outwards: the points half a cell beyond the
    // rim are scored too, and count only when they score higher: a point beyond that scores lower
    // lies on the flank of the answer's own peak.
    double runnerUp = 0.0;
    auto beyond_rim = [&](double pu, double pv) {
        const double height = score(pu, pv).height;
        if (height > best.height) runnerUp = std::max(runnerUp, height);
    };
    if (std::fabs(bestU) > kSearchRim) beyond_rim(bestU + std::copysign(kBeyondRim, bestU), bestV);
    if (std::fabs(bestV) > kSearchRim) beyond_rim(bestU, bestV + std::copysign(kBeyondRim, bestV));
    // Then the ranking's strongest hypotheses beyond the search's reach, each on its own overlap.
    for (const VerifiedHypothesis& rival : runner_ups(grid, scaleCell, angleCell)) {
        const HypothesisTapers own = hypothesis_tapers(NH, rival.scale, rival.angle, rival.shiftX, rival.shiftY);
        tapered_spectrum(d_refMean, own.reference, NH, d_plane1, d_weights, d_refSpectrum);
        upload_taper(own.target, NH, d_weights);
        runnerUp = std::max(runnerUp, score_on(rival.scale, rival.angle, own.target).height);
    }
    result->runnerUp = runnerUp;
    result->confidence = refined_confidence(best.height, runnerUp, NH);
    // The shift comes from the first components, whole frames and untapered: the taper shared
    // by the band means, with their slow gradients, would pull it towards no shift.
    const Resampling undo = resampling_of(result->scale, result->angle);
    PeakUpsampler shiftUpsampler = create_peak_upsampler(NH, std::numeric_limits<double>::infinity(), kUpsampling);
    const SubpixelPeak shift = verify_subpixel(d_complex2, d_work, d_crossPower, buffers.d_refSpectrum, d_plane1,
                                               d_plane2, nullptr, nullptr, undo.factor, undo.angle, NH, cublasHandle,
                                               &shiftUpsampler);
    destroy_peak_upsampler(shiftUpsampler);
    destroy_peak_upsampler(scoreUpsampler);
    cudaFree(d_crossPower);
    cudaFree(d_refSpectrum);
    cudaFree(d_target);
    cudaFree(d_refMean);
    cudaFree(d_weights);
    destroy_verification_buffers(buffers);

    // The peak's shift belongs to the NH x NH verification frame. An equal-size run registers the
    // target in its own frame, which sits at offset o in the verification frame; the target pixel
    // q then lands on f R (q + o) + Tv + shift - o.
    const double factor = undo.factor;
    const double angle = undo.angle;
    const bool own = equal_size_run();
    const int W = own ? COLUMNS2 : NH;
    const int H = own ? ROWS2 : NH;
    const double ox = own ? (NH - COLUMNS2) / 2 : 0;
    const double oy = own ? (NH - ROWS2) / 2 : 0;
    const double c = factor * std::cos(angle * kPi / 180.0);
    const double s = factor * std::sin(angle * kPi / 180.0);
    double tcx = 0.0;
    double tcy = 0.0;
    centred_translation(factor, angle, NH, &tcx, &tcy);
    double tx = 0.0;
    double ty = 0.0;
    map_point(factor, angle, tcx + shift.x, tcy + shift.y, ox, oy, &tx, &ty);
    tx -= ox;
    ty -= oy;
    double trx = 0.0;
    double try_ = 0.0;
    resample_translation(factor, angle, W, H, &trx, &try_);
    result->shiftX = tx - trx;
    result->shiftY = ty - try_;
    const double cx = (W - 1) / 2.0;
    const double cy = (H - 1) / 2.0;
    result->centreShiftX = c * cx + s * cy + tx - cx;
    result->centreShiftY = -s * cx + c * cy + ty - cy;
}
