// Stages 7 and 8 and the registered output, each beside its floor: the component loop against
// its own 2-D FFTs (32 at NH, 128 at 2NH, 24 at NH/2) run back to back through FFTW, the ranking
// and its 100 verifications against their 200 NH x NH FFTs, the --subpixel refinement, and the
// registered output and the cube files of a 512 x 512 x 200 cube. A floor uses FFTW_MEASURE plans
// on the thread count that is fastest for each frame size (its label names them), FFTW's threads
// being the host pool's; the ratio of a stage to its floor is read off, never asserted. Then the
// stages 1 to 8 of whole registrations and the refinement on their answer, timed apart, with the
// refinement's share of the stages' time, and the same on a pair with no-data borders and without.
#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <omp.h>
#include <unistd.h>

#include <cublas_v2.h>
#include <cufft.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cube_dimensions.h"
#include "fft.h"
#include "frft.h"
#include "generator_dims.h"
#include "host_pool.h"
#include "layout.h"
#include "logpolar.h"
#include "output.h"
#include "pca.h"
#include "ranking.h"
#include "readmat_libmatio.h"
#include "resample.h"
#include "stages.h"
#include "subpixel.h"
#include "transforms.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kCubeSide = 512;
constexpr int kCubeBands = 200;

// 8 component frames of a windowed texture of sinusoids; the target's are turned and scaled.
std::vector<cufftComplex> component_stack(int NH, double angle, double scale) {
    const size_t frame = static_cast<size_t>(NH) * NH;
    std::vector<cufftComplex> stack(frame * kComponents);
    const double ca = std::cos(angle * kPi / 180.0), sa = std::sin(angle * kPi / 180.0);
    const double centre = (NH - 1) / 2.0, radius = 0.4 * NH;
#pragma omp parallel for schedule(static) collapse(2)
    for (int k = 0; k < kComponents; ++k)
        for (int r = 0; r < NH; ++r)
            for (int c = 0; c < NH; ++c) {
                const double dx = c - centre, dy = r - centre;
                const double x = (dx * ca - dy * sa) / scale, y = (dx * sa + dy * ca) / scale;
                const double d = std::sqrt(x * x + y * y);
                double v = 0.0;
                if (d < radius) {
                    for (int w = 1; w <= 6; ++w)
                        v += std::sin(0.07 * w * (k + 1) * x + 0.5 * w) * std::cos(0.05 * w * y - 0.3 * k);
                    v *= 0.5 + 0.5 * std::cos(kPi * d / radius);
                }
                stack[k * frame + static_cast<size_t>(r) * NH + c] = make_cuComplex(static_cast<float>(v), 0.0f);
            }
    return stack;
}

template <typename T>
T* device_copy(const std::vector<T>& host) {
    T* d = nullptr;
    if (cudaMalloc(&d, host.size() * sizeof(T)) != cudaSuccess ||
        cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess) {
        fprintf(stderr, "bench: device allocation of %zu samples failed\n", host.size());
        exit(1);
    }
    return d;
}

// Plans, tables, handle and the two stacks of one frame size, built once per size.
struct Setup {
    FrameSize frame = {};
    int NH = 0, h = 0;
    double* h_rho = nullptr;
    cublasHandle_t handle = nullptr;
    cufftComplex* d_complex1 = nullptr;
    cufftComplex* d_complex2 = nullptr;
};

cublasHandle_t cublas_handle() {
    static const cublasHandle_t handle = [] {
        cublasHandle_t created = nullptr;
        cublasCreate_v2(&created);
        return created;
    }();
    return handle;
}

Setup sharedSetup;

// The plans and tables are the process's: a row that makes its own releases the shared ones first.
void release_setup() {
    if (sharedSetup.NH == 0) return;
    destroy_fft_plans();
    destroy_highpass_table();
    destroy_logpolar_tables();
    cudaFree(sharedSetup.d_complex1);
    cudaFree(sharedSetup.d_complex2);
    free(sharedSetup.h_rho);
    sharedSetup = Setup();
}

Setup& setup_for(int NH) {
    if (sharedSetup.NH == NH) return sharedSetup;
    release_setup();
    sharedSetup.handle = cublas_handle();
    int m = 0;
    while ((1 << m) < NH) ++m;
    sharedSetup.frame = frame_size(m);
    sharedSetup.NH = NH;
    sharedSetup.h = NH / 2;
    create_fft_plans(NH);
    fill_highpass_table(NH);
    sharedSetup.h_rho = build_logpolar_tables(NH);
    sharedSetup.d_complex1 = device_copy(component_stack(NH, 0.0, 1.0));
    sharedSetup.d_complex2 = device_copy(component_stack(NH, 30.0, 1.1));
    return sharedSetup;
}

void BM_ComponentLoop(benchmark::State& state) {
    Setup& s = setup_for(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        cufftComplex* d_corrSum = component_loop(s.d_complex1, s.d_complex2, s.frame, kComponents);
        cudaDeviceSynchronize();
        state.PauseTiming();
        cudaFree(d_corrSum);
        state.ResumeTiming();
    }
}

// FFTW's parallel loops run on the host pool that runs the stages, so that a floor and its stage
// share one set of threads and no team of FFTW's own keeps spinning into the next benchmark.
void fftw_loop_on_pool(void* (*work)(char*), char* jobs, size_t jobBytes, int count, void*) {
    hostpool::parallel_ranges(count, [&](long first, long last) {
        for (long j = first; j < last; ++j) work(jobs + j * jobBytes);
    });
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The in-place forward and inverse FFTW_MEASURE plans of one n x n frame.
struct FramePlans {
    fftwf_complex* buffer = nullptr;
    fftwf_plan forward = nullptr, inverse = nullptr;
    int threads = 1;
    FramePlans(int n, int planThreads) : threads(planThreads) {
        fftwf_plan_with_nthreads(threads);
        buffer = fftwf_alloc_complex(static_cast<size_t>(n) * n);
        forward = fftwf_plan_dft_2d(n, n, buffer, buffer, FFTW_FORWARD, FFTW_MEASURE);
        inverse = fftwf_plan_dft_2d(n, n, buffer, buffer, FFTW_BACKWARD, FFTW_MEASURE);
        for (size_t i = 0; i < static_cast<size_t>(n) * n; ++i) buffer[i][0] = buffer[i][1] = 1e-3f * (i % 97);
    }
    FramePlans(const FramePlans&) = delete;
    FramePlans& operator=(const FramePlans&) = delete;
    ~FramePlans() {
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(buffer);
    }
    // The fastest of several rounds of a forward and an inverse transform.
    double pair_seconds() const {
        double best = 1e30;
        for (int round = 0; round < 5; ++round) {
            const auto start = std::chrono::steady_clock::now();
            int pairs = 0;
            do {
                fftwf_execute(forward);
                fftwf_execute(inverse);
                ++pairs;
            } while (seconds_since(start) < 0.01);
            best = std::min(best, seconds_since(start) / pairs);
        }
        return best;
    }
};

// The thread count at which FFTW_MEASURE plans of an n x n frame run fastest here: small frames
// are often fastest on one thread. Chosen once per size and kept for the later runs.
int fastest_thread_count(int n) {
    static std::map<int, int> chosen;
    const auto known = chosen.find(n);
    if (known != chosen.end()) return known->second;
    int best = 1;
    double bestSeconds = 1e30;
    const int most = omp_get_max_threads();
    for (int threads = 1;; threads = std::min(2 * threads, most)) {
        const double seconds = FramePlans(n, threads).pair_seconds();
        if (seconds < bestSeconds) bestSeconds = seconds, best = threads;
        if (threads == most) break;
    }
    chosen[n] = best;
    return best;
}

// Measured plans for each side, each on its fastest thread count.
struct FftwPlans {
    std::vector<std::unique_ptr<FramePlans>> sides;
    explicit FftwPlans(const std::vector<int>& frameSides) {
        static const bool threadsReady = [] {
            fftwf_init_threads();
            fftwf_threads_set_callback(fftw_loop_on_pool, nullptr);
            return true;
        }();
        (void)threadsReady;
        for (int n : frameSides) sides.push_back(std::make_unique<FramePlans>(n, fastest_thread_count(n)));
    }
    void forward(int side) const { fftwf_execute(sides[side]->forward); }
    void inverse(int side) const { fftwf_execute(sides[side]->inverse); }
    // "threads 1/4/1": the thread count of each side's plans.
    std::string label() const {
        std::string text = "threads ";
        for (size_t i = 0; i < sides.size(); ++i) text += (i ? "/" : "") + std::to_string(sides[i]->threads);
        return text;
    }
};

// The component loop's transforms in its order: per component two log-polar spectra (NH forward,
// four layers of 2NH forward and inverse, NH inverse), then the correlation (three at NH/2).
void BM_ComponentLoopFftFloor(benchmark::State& state) {
    const int NH = static_cast<int>(state.range(0));
    FftwPlans plans({NH, 2 * NH, NH / 2});
    for (auto _ : state) {
        for (int k = 0; k < kComponents; ++k) {
            for (int image = 0; image < 2; ++image) {
                plans.forward(0);
                plans.inverse(0);
                for (int layer = 0; layer < kZoomLayers; ++layer) {
                    plans.forward(1);
                    plans.inverse(1);
                }
            }
            plans.forward(2);
            plans.forward(2);
            plans.inverse(2);
        }
    }
    state.SetLabel(plans.label());
}

// Stage 8: sort, index copy, verification buffers, reference spectrum, 100 verifications.
void BM_RankingAndVerification(benchmark::State& state) {
    Setup& s = setup_for(static_cast<int>(state.range(0)));
    cufftComplex* d_surface = component_loop(s.d_complex1, s.d_complex2, s.frame, kComponents);
    const size_t surfaceBytes = static_cast<size_t>(s.h) * s.h * sizeof(cufftComplex);
    cufftComplex* d_corrSum = nullptr;
    cudaMalloc(&d_corrSum, surfaceBytes);
    RankingResult best;
    for (auto _ : state) {
        state.PauseTiming();
        cudaMemcpy(d_corrSum, d_surface, surfaceBytes, cudaMemcpyDeviceToDevice);
        state.ResumeTiming();
        best = rank_candidates(d_corrSum, s.d_complex1, s.d_complex2, s.h_rho, s.frame);
    }
    state.SetLabel("scale " + std::to_string(best.bestScale) + ", angle " + std::to_string(best.bestAngle));
    cudaFree(d_corrSum);
    cudaFree(d_surface);
}

// The verifications' transforms: forward and inverse NH x NH, 100 times.
void BM_VerificationFftFloor(benchmark::State& state) {
    const int NH = static_cast<int>(state.range(0));
    FftwPlans plans({NH});
    for (auto _ : state)
        for (int v = 0; v < 2 * kCandidates; ++v) {
            plans.forward(0);
            plans.inverse(0);
        }
    state.SetLabel(plans.label());
}

// One verification alone, a batch of one: resize, rotate, correlation, peak search.
void BM_OneVerification(benchmark::State& state) {
    Setup& s = setup_for(static_cast<int>(state.range(0)));
    const VerificationStack stack = create_verification_stack(s.d_complex1, s.d_complex2, s.NH, 1);
    const Resampling undo = {1.0 / 1.1, -30.0};
    VerificationOutcome outcome = {};
    for (auto _ : state) {
        verify_hypotheses(stack, &undo, 1, &outcome);
        benchmark::DoNotOptimize(outcome);
    }
    destroy_verification_stack(stack);
}

// The --subpixel refinement after the grid: its searches and the fractional shift, on cubes whose
// 8 bands are the component frames, from a winner off the truth by a fraction of a cell, with
// rivals to score beyond its reach.
void BM_SubpixelRefinement(benchmark::State& state) {
    Setup& s = setup_for(static_cast<int>(state.range(0)));
    const size_t frame = static_cast<size_t>(s.NH) * s.NH;
    std::vector<float> cube1(frame * kComponents), cube2(frame * kComponents);
    const std::vector<cufftComplex> stack1 = component_stack(s.NH, 0.0, 1.0), stack2 = component_stack(s.NH, 30.0, 1.1);
    for (size_t i = 0; i < cube1.size(); ++i) cube1[i] = stack1[i].x, cube2[i] = stack2[i].x;
    ROWS = COLUMNS = ROWS2 = COLUMNS2 = s.NH;
    BANDS = BANDS2 = kComponents;
    RankingResult grid;
    grid.bestScale = 1.1 * std::pow(s.h_rho[1], 0.3);
    grid.bestAngle = 30.0 + 0.4 * 360.0 / s.h;
    // Rivals beyond the search's reach, each scored on its own overlap.
    for (int k = 0; k < kRunnerUps; ++k)
        grid.verified.push_back({grid.bestScale, wrap_angle(grid.bestAngle + 360.0 * (2 + k) / s.h), 1.0, 0, 0});
    RefinedTransform refined;
    for (auto _ : state)
        refine_transform(cube1.data(), BANDS, cube2.data(), BANDS2, s.d_complex1, s.d_complex2, s.h_rho, s.NH,
                         s.handle, grid, &refined);
    state.SetLabel("scale " + std::to_string(refined.scale) + ", angle " + std::to_string(refined.angle));
}

// The registration stages 1 to 8 as a run makes them, then the --subpixel refinement on their
// answer, each phase timed apart, on pairs like a run's: a scene against a copy that the
// generator's own warp scaled, turned and shifted, cropped to the rectangle it covers.

// A cube in the programs' layout, band after band, each band row after row.
struct HostCube {
    int rows = 0, columns = 0, bands = 0;
    std::vector<float> data;
};

struct CubePair {
    std::string key;
    HostCube reference, target;
};

constexpr int kSceneFields = 5;
constexpr int kBlobsPerField = 16;
constexpr int kPatchesPerField = 4;

// A hyperspectral-like scene of whole-number counts: kSceneFields abundance fields of soft blobs
// and sharp-edged patches, each with a smooth spectrum, and sensor noise in every band, so that a
// few principal components are strong and the rest noise. Band after band, like HostCube.
std::vector<int32_t> scene_cube(int side, int bands) {
    std::mt19937 rng(static_cast<unsigned>(7919 * side + bands));
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    struct Blob {
        double row, column, width, weight;
    };
    std::vector<Blob> blobs(kSceneFields * kBlobsPerField);
    for (Blob& b : blobs)
        b = {uniform(rng) * side, uniform(rng) * side, (0.02 + 0.1 * uniform(rng)) * side, 0.5 + uniform(rng)};
    const size_t pixels = static_cast<size_t>(side) * side;
    std::vector<double> fields(kSceneFields * pixels, 0.0);
#pragma omp parallel for schedule(static)
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c)
            for (size_t i = 0; i < blobs.size(); ++i) {
                const double dy = (r - blobs[i].row) / blobs[i].width, dx = (c - blobs[i].column) / blobs[i].width;
                fields[i / kBlobsPerField * pixels + static_cast<size_t>(r) * side + c] +=
                    blobs[i].weight * std::exp(-0.5 * (dx * dx + dy * dy));
            }
    for (int f = 0; f < kSceneFields; ++f)
        for (int patch = 0; patch < kPatchesPerField; ++patch) {
            const int r0 = static_cast<int>(0.8 * side * uniform(rng)), c0 = static_cast<int>(0.8 * side * uniform(rng));
            const int r1 = std::min(side, r0 + 4 + static_cast<int>(0.2 * side * uniform(rng)));
            const int c1 = std::min(side, c0 + 4 + static_cast<int>(0.2 * side * uniform(rng)));
            for (int r = r0; r < r1; ++r)
                for (int c = c0; c < c1; ++c) fields[f * pixels + static_cast<size_t>(r) * side + c] += 1.0;
        }
    std::vector<int32_t> cube(pixels * bands);
#pragma omp parallel for schedule(static)
    for (int b = 0; b < bands; ++b) {
        std::mt19937 noiseSource(static_cast<unsigned>(b + 1));
        std::normal_distribution<double> noise(0.0, 4.0);
        const double t = static_cast<double>(b) / std::max(1, bands - 1);
        double weights[kSceneFields];
        for (int f = 0; f < kSceneFields; ++f) weights[f] = 0.6 + 0.4 * std::sin(kPi * (f + 1) * t + 1.3 * f);
        for (size_t p = 0; p < pixels; ++p) {
            double v = 800.0 + noise(noiseSource);
            for (int f = 0; f < kSceneFields; ++f) v += 600.0 * weights[f] * fields[f * pixels + p];
            cube[b * pixels + p] = static_cast<int32_t>(std::lround(v));
        }
    }
    return cube;
}

// The pair of a reference and the copy of its counts (the same cube as int32, as warpgen reads it)
// scaled by `scale` and turned by `angle` degrees about the centre, the sampling grid shifted by
// whole pixels, as warpgen makes it: a mean filter before a shrink, bicubic samples, the covered
// rectangle kept.
CubePair warped_pair(HostCube reference, std::vector<int32_t> counts, double scale, double angle, int columnShift,
                     int rowShift) {
    CubePair pair;
    V = reference.rows, H = reference.columns, B = reference.bands;
    reorder_dataset_PV(counts.data());
    std::vector<int32_t> warped(counts.size());
    int window[4];
    scale_and_turn(counts.data(), warped.data(), columnShift, rowShift, window, scale, angle);
    HostCube& target = pair.target;
    target = {window[3] - window[2] + 1, window[1] - window[0] + 1, B, {}};
    target.data.resize(static_cast<size_t>(target.rows) * target.columns * B);
#pragma omp parallel for schedule(static)
    for (int b = 0; b < B; ++b)
        for (int r = 0; r < target.rows; ++r)
            for (int c = 0; c < target.columns; ++c)
                target.data[(static_cast<size_t>(b) * target.rows + r) * target.columns + c] = static_cast<float>(
                    warped[(static_cast<size_t>(r + window[2]) * H + c + window[0]) * B + b]);
    pair.reference = std::move(reference);
    return pair;
}

// The one pair kept, made again when another is asked for.
const CubePair& kept_pair(const std::string& key, const std::function<CubePair()>& make) {
    static CubePair pair;
    if (pair.key != key) {
        pair = CubePair();
        pair = make();
        pair.key = key;
    }
    return pair;
}

// Runs the stages and the refinement on the pair each iteration; the cubes' upload before and the
// release after are left out of the time. Counters: the stages' and the refinement's milliseconds
// per registration and the refinement's share of the stages' time. The label (no commas, for the
// CSV readers) holds the grid's and the refined scale and angle.
void time_stages_and_refinement(benchmark::State& state, const CubePair& pair) {
    release_setup();
    ROWS = pair.reference.rows, COLUMNS = pair.reference.columns, BANDS = pair.reference.bands;
    ROWS2 = pair.target.rows, COLUMNS2 = pair.target.columns, BANDS2 = pair.target.bands;
    const cublasHandle_t handle = cublas_handle();
    double stagesSeconds = 0.0, refinementSeconds = 0.0;
    RankingResult grid;
    RefinedTransform refined;
    int NH = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        GridStages stages =
            run_grid_stages(pair.reference.data.data(), BANDS, pair.target.data.data(), BANDS2, handle);
        cudaDeviceSynchronize();
        const auto stagesEnd = std::chrono::steady_clock::now();
        refine_transform(pair.reference.data.data(), BANDS, pair.target.data.data(), BANDS2, stages.d_complex1,
                         stages.d_complex2, stages.h_rho, stages.frame.NH, handle, stages.best, &refined);
        cudaDeviceSynchronize();
        refinementSeconds += seconds_since(stagesEnd);
        stagesSeconds += std::chrono::duration<double>(stagesEnd - start).count();
        state.PauseTiming();
        grid = stages.best;
        NH = stages.frame.NH;
        release_grid_stages(&stages);
        state.ResumeTiming();
    }
    state.counters["stages_ms"] = benchmark::Counter(1e3 * stagesSeconds, benchmark::Counter::kAvgIterations);
    state.counters["refinement_ms"] = benchmark::Counter(1e3 * refinementSeconds, benchmark::Counter::kAvgIterations);
    state.counters["share"] = refinementSeconds / stagesSeconds;
    char label[160];
    snprintf(label, sizeof label, "NH %d %d bands: grid %.4f %.2f refined %.5f %.3f", NH, BANDS, grid.bestScale,
             grid.bestAngle, refined.scale, refined.angle);
    state.SetLabel(label);
}

// A synthetic scene of range(0)^2 pixels and range(1) bands against a copy scaled by 1.1, turned
// by 17.3 degrees and shifted by (5, -3) pixels.
void BM_StagesAndRefinement(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), bands = static_cast<int>(state.range(1));
    const CubePair& pair = kept_pair("scene " + std::to_string(side) + " " + std::to_string(bands), [&] {
        std::vector<int32_t> counts = scene_cube(side, bands);
        HostCube reference = {side, side, bands, std::vector<float>(counts.begin(), counts.end())};
        return warped_pair(std::move(reference), std::move(counts), 1.1, 17.3, 5, -3);
    });
    time_stages_and_refinement(state, pair);
}

// Reference columns given no-data in the bordered pair: a strip down the left side.
constexpr int kNoDataStrip = 32;

// What masking no-data costs: the 512 x 512 x 200 scene pair of BM_StagesAndRefinement as it is
// (range(0) = 0), and with no-data borders (1): the target's empty corners, zeros in every band,
// NaN as in a level-2 product, and the reference's first kNoDataStrip columns NaN.
void BM_StagesWithNoData(benchmark::State& state) {
    const bool bordered = state.range(0) != 0;
    const CubePair& pair = kept_pair(bordered ? "scene 512 200 bordered" : "scene 512 200", [&] {
        std::vector<int32_t> counts = scene_cube(kCubeSide, kCubeBands);
        HostCube reference = {kCubeSide, kCubeSide, kCubeBands, std::vector<float>(counts.begin(), counts.end())};
        CubePair made = warped_pair(std::move(reference), std::move(counts), 1.1, 17.3, 5, -3);
        if (!bordered) return made;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        HostCube& target = made.target;
        const size_t plane = static_cast<size_t>(target.rows) * target.columns;
        for (size_t p = 0; p < plane; ++p) {
            bool empty = true;
            for (int b = 0; b < target.bands && empty; ++b) empty = target.data[b * plane + p] == 0.0f;
            if (empty)
                for (int b = 0; b < target.bands; ++b) target.data[b * plane + p] = nan;
        }
        HostCube& ref = made.reference;
        for (int b = 0; b < ref.bands; ++b)
            for (int r = 0; r < ref.rows; ++r)
                std::fill_n(ref.data.begin() + (static_cast<size_t>(b) * ref.rows + r) * ref.columns, kNoDataStrip,
                            nan);
        return made;
    });
    time_stages_and_refinement(state, pair);
}

// The shared data folder: ZOTAGPU_DATA_DIR, else the one the build names.
std::string data_folder() {
    const char* folder = std::getenv("ZOTAGPU_DATA_DIR");
    return folder != nullptr ? folder : DATA_DIR;
}

// The real cube, read as each program reads it, against its copy scaled by 0.9 and turned by 30
// degrees.
void BM_StagesAndRefinementMosaic(benchmark::State& state, const std::string& path) {
    const CubePair& pair = kept_pair(path, [&] {
        HostCube reference;
        float* samples = importMATFile(path.c_str(), &reference.rows, &reference.columns, &reference.bands);
        reference.data.assign(samples, samples + static_cast<size_t>(reference.rows) * reference.columns * reference.bands);
        free(samples);
        int32_t* counts = importMATFile(path.c_str());
        std::vector<int32_t> countCube(counts, counts + reference.data.size());
        free(counts);
        return warped_pair(std::move(reference), std::move(countCube), 0.9, 30.0, 0, 0);
    });
    time_stages_and_refinement(state, pair);
}

// A whole-number cube of 512 x 512 x 200 with texture in every band.
const std::vector<float>& big_cube() {
    static const std::vector<float> cube = [] {
        std::vector<float> c(static_cast<size_t>(kCubeSide) * kCubeSide * kCubeBands);
#pragma omp parallel for schedule(static)
        for (int b = 0; b < kCubeBands; ++b)
            for (int r = 0; r < kCubeSide; ++r)
                for (int col = 0; col < kCubeSide; ++col)
                    c[(static_cast<size_t>(b) * kCubeSide + r) * kCubeSide + col] = std::round(
                        1000.0 + 300.0 * std::sin(0.031 * r * (1 + b % 7)) * std::cos(0.017 * col) + 2.0 * b);
        return c;
    }();
    return cube;
}

// Runs in a scratch folder so that the written files land there.
struct ScratchFolder {
    std::string path;
    char* previous;
    ScratchFolder() {
        char pattern[] = "/tmp/bench_pipeline_XXXXXX";
        path = mkdtemp(pattern);
        previous = getcwd(nullptr, 0);
        if (chdir(path.c_str()) != 0) exit(1);
    }
    ~ScratchFolder() {
        if (chdir(previous) != 0) exit(1);
        free(previous);
        const std::string command = "rm -rf " + path;
        if (system(command.c_str()) != 0) fprintf(stderr, "bench: could not remove %s\n", path.c_str());
    }
};

// Snapshots, registration of every band and the MAT file of an equal-size 512 x 512 x 200 run.
void BM_RegisteredOutput(benchmark::State& state) {
    ROWS = ROWS2 = COLUMNS = COLUMNS2 = kCubeSide;
    BANDS = BANDS2 = kCubeBands;
    std::vector<float> reference = big_cube();
    std::vector<float> target(reference.size());
    ScratchFolder folder;
    for (auto _ : state) {
        state.PauseTiming();
        target = big_cube();
        state.ResumeTiming();
        write_registered_output(reference.data(), target.data(), kCubeSide, 1.1, 30.0, 2, -3);
    }
}

// The registration of the cube alone, without the files.
void BM_RegisterCube(benchmark::State& state) {
    std::vector<float> target(big_cube().size());
    for (auto _ : state) {
        state.PauseTiming();
        target = big_cube();
        state.ResumeTiming();
        resize_rot_imaxeGPU(target.data(), target.data(), 1.0 / 1.1, -30.0, 2.0, -3.0, kCubeSide, kCubeSide,
                            kCubeBands);
    }
}

void BM_WriteCube(benchmark::State& state) {
    std::vector<float> cube = big_cube();
    ScratchFolder folder;
    for (auto _ : state) exportMATFile("./cube.mat", cube.data(), kCubeSide, kCubeSide, kCubeBands);
}

void BM_ReadCube(benchmark::State& state) {
    std::vector<float> cube = big_cube();
    ScratchFolder folder;
    exportMATFile("./cube.mat", cube.data(), kCubeSide, kCubeSide, kCubeBands);
    for (auto _ : state) {
        int rows = 0, columns = 0, bands = 0;
        float* read = importMATFile("./cube.mat", &rows, &columns, &bands);
        benchmark::DoNotOptimize(read);
        free(read);
    }
}

}  // namespace

BENCHMARK(BM_ComponentLoop)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComponentLoopFftFloor)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RankingAndVerification)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerificationFftFloor)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SubpixelRefinement)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMillisecond)->UseRealTime();
// Whole registrations vary with the machine's load more than single stages: 2 s per repetition.
BENCHMARK(BM_StagesAndRefinement)
    ->ArgsProduct({{128, 256, 512}, {8, 32, 200}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);
BENCHMARK(BM_StagesWithNoData)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_OneVerification)->Arg(128)->Arg(256)->Arg(512)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RegisteredOutput)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RegisterCube)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_WriteCube)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadCube)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The real cube's row exists when the shared data is there.
int main(int argc, char** argv) {
    const std::string mosaic = data_folder() + "/abu-mosaic-300.mat";
    if (FILE* f = fopen(mosaic.c_str(), "rb")) {
        fclose(f);
        benchmark::RegisterBenchmark("BM_StagesAndRefinement/abu-mosaic-300", BM_StagesAndRefinementMosaic, mosaic)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MinTime(2.0);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
