// The candidate rules, the component loop's summed surface and the ranking walk with its
// verification, on pictures whose transform is known exactly.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cufft.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fft.h"
#include "frft.h"
#include "logpolar.h"
#include "pca.h"
#include "picture_frames.h"
#include "ranking.h"

namespace {

using picture_frames::radius_table;
using picture_frames::smooth_picture;
using picture_frames::upload_frames;

struct CandidateCase {
    int NH;
    int k;  // flat index r * h + c
    double scale;
    double angle;
};

TEST(CandidateRules, ScaleAndAngleOfASurfaceEntry) {
    const double q128 = std::pow(63.5, 1.0 / 63.0);  // ratio of consecutive radii at NH = 128
    const CandidateCase cases[] = {
        {128, 70, 1.06811, 33.75},          // r 1, c 6
        {128, 4037, 1.0 / 1.06811, 28.125},  // r 63, c 5: the far end of the table, inverted
        {128, 0, 1.0, 0.0},
        {128, 32 * 64 + 16, std::pow(q128, 32), 90.0},     // row h/2 is still read directly
        {128, 33 * 64 + 48, 1.0 / std::pow(q128, 31), 270.0},  // row h/2 + 1 reads row h/2 - 1
        {256, 127 * 128 + 127, 1.0 / std::pow(127.5, 1.0 / 127.0), 357.1875},
    };
    for (const CandidateCase& c : cases) {
        const int h = c.NH / 2;
        const std::vector<double> rho = radius_table(c.NH);
        EXPECT_NEAR(candidate_scale(c.k / h, h, rho.data()), c.scale, 1e-5) << "k " << c.k;
        EXPECT_DOUBLE_EQ(candidate_angle(c.k % h, h), c.angle) << "k " << c.k;
    }
    const std::vector<double> rho = radius_table(128);
    EXPECT_NEAR(1.0 / candidate_scale(1, 64, rho.data()), 0.93623, 1e-5);  // factor of the k = 70 hypotheses
}

TEST(CandidateRules, TwinAnglesAboveAFullTurnWrapOnce) {
    const double angle = candidate_angle(40, 64);
    EXPECT_DOUBLE_EQ(angle, 225.0);
    EXPECT_DOUBLE_EQ(wrap_angle(angle + 180.0), 45.0);
    EXPECT_DOUBLE_EQ(wrap_angle(360.0), 0.0);
    EXPECT_DOUBLE_EQ(wrap_angle(359.9), 359.9);
    EXPECT_DOUBLE_EQ(wrap_angle(213.75), 213.75);
}

// Plans, tables and a cuBLAS handle for NH = 64.
class RankingStage : public ::testing::Test {
protected:
    static constexpr int m = 6, NH = 64, h = 32;
    static constexpr double kRadius = 22.0;  // of the picture discs in the 64 x 64 frames
    static void SetUpTestSuite() {
        create_fft_plans(NH);
        fill_highpass_table(NH);
        h_rho_ = build_logpolar_tables(NH);
        cublasCreate_v2(&handle_);
    }
    static void TearDownTestSuite() {
        cublasDestroy_v2(handle_);
        destroy_fft_plans();
        free(h_rho_);
    }

    // Component frames of smooth random pictures, turned and scaled by a known similarity.
    static std::vector<float> component_planes(unsigned seed, double angle = 0.0, double scale = 1.0,
                                               int components = kComponents) {
        std::vector<float> planes;
        for (int k = 0; k < components; ++k) {
            const std::vector<float> picture = smooth_picture(NH, kRadius, seed + 31 * k, angle, scale);
            planes.insert(planes.end(), picture.begin(), picture.end());
        }
        return planes;
    }
    static std::vector<cufftComplex> surface_of(cufftComplex* d_complex1, cufftComplex* d_complex2,
                                                int components = kComponents) {
        cufftComplex* d_corrSum = component_loop(d_complex1, d_complex2, frame_size(m), components);
        std::vector<cufftComplex> surface(static_cast<size_t>(h) * h);
        EXPECT_EQ(cudaMemcpy(surface.data(), d_corrSum, surface.size() * sizeof(cufftComplex), cudaMemcpyDeviceToHost),
                  cudaSuccess);
        cudaFree(d_corrSum);
        return surface;
    }
    static int argmax_real(const std::vector<cufftComplex>& surface) {
        int best = 0;
        for (size_t i = 1; i < surface.size(); ++i)
            if (surface[i].x > surface[best].x) best = static_cast<int>(i);
        return best;
    }

    struct Result {
        double scale = -1.0, angle = -1.0;
        int shiftX = 99, shiftY = 99;
        std::vector<int> indices;
        std::string err;
    };
    // Runs the ranking on a surface already on the device; component 0 of the stacks is what the
    // verification uses.
    static Result rank(cufftComplex* d_corrSum, cufftComplex* d_complex1, cufftComplex* d_complex2) {
        Result result;
        testing::internal::CaptureStderr();
        const RankingResult ranked = rank_candidates(d_corrSum, d_complex1, d_complex2, h_rho_, frame_size(m));
        result.err = testing::internal::GetCapturedStderr();
        result.scale = ranked.bestScale;
        result.angle = ranked.bestAngle;
        result.shiftX = ranked.bestShiftX;
        result.shiftY = ranked.bestShiftY;
        result.indices = ranked.order;
        return result;
    }
    static Result rank_surface(const std::vector<cufftComplex>& surface, const std::vector<float>& reference,
                               const std::vector<float>& target) {
        cufftComplex* d_corrSum = nullptr;
        cudaMalloc(&d_corrSum, surface.size() * sizeof(cufftComplex));
        cudaMemcpy(d_corrSum, surface.data(), surface.size() * sizeof(cufftComplex), cudaMemcpyHostToDevice);
        cufftComplex* d_complex1 = upload_frames(reference);
        cufftComplex* d_complex2 = upload_frames(target);
        const Result result = rank(d_corrSum, d_complex1, d_complex2);
        cudaFree(d_corrSum);
        cudaFree(d_complex1);
        cudaFree(d_complex2);
        return result;
    }
    // A surface of small random values with a clear maximum at flat index k.
    static std::vector<cufftComplex> surface_peaked_at(int k) {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> small(0.0f, 1.0f);
        std::vector<cufftComplex> surface(static_cast<size_t>(h) * h);
        for (cufftComplex& s : surface) s = make_cuComplex(small(rng), 0.0f);
        surface[k] = make_cuComplex(10.0f, 0.0f);
        return surface;
    }
    // Circular distance between two positions on a ring of n.
    static double ring_distance(double a, double b, double n) {
        const double d = std::fmod(std::fabs(a - b), n);
        return std::min(d, n - d);
    }

    static double* h_rho_;
    static cublasHandle_t handle_;
};
double* RankingStage::h_rho_ = nullptr;
cublasHandle_t RankingStage::handle_ = nullptr;

TEST_F(RankingStage, IdenticalStacksPeakAtZeroScaleAndAngle) {
    const std::vector<float> planes = component_planes(1);
    cufftComplex* d_complex1 = upload_frames(planes);
    cufftComplex* d_complex2 = upload_frames(planes);
    const std::vector<cufftComplex> surface = surface_of(d_complex1, d_complex2);
    EXPECT_EQ(argmax_real(surface), 0);
    // Each of the 8 surfaces holds at (0, 0) the count of its non-vanishing cross-power samples.
    EXPECT_GT(surface[0].x, 0.5 * kComponents * h * h);
    EXPECT_LE(surface[0].x, 1.0001 * kComponents * h * h);
    for (const cufftComplex& s : surface) EXPECT_EQ(s.y, 0.0f);
    // The component stacks are inputs only.
    std::vector<cufftComplex> after(planes.size());
    cudaMemcpy(after.data(), d_complex2, after.size() * sizeof(cufftComplex), cudaMemcpyDeviceToHost);
    for (size_t i = 0; i < planes.size(); ++i) ASSERT_EQ(after[i].x, planes[i]) << i;
    cudaFree(d_complex1);
    cudaFree(d_complex2);
}

// Cubes of fewer bands give stacks of fewer frames: the surface sums the surfaces of those
// components alone, and a single component still gives the similarity back.
TEST_F(RankingStage, FewerComponentsSumTheirOwnSurfaces) {
    const size_t frame = static_cast<size_t>(NH) * NH;
    for (const int components : {1, 3}) {
        SCOPED_TRACE(testing::Message() << components << " components");
        cufftComplex* d_complex1 = upload_frames(component_planes(8, 0.0, 1.0, components));
        cufftComplex* d_complex2 = upload_frames(component_planes(8, 200.0, 1.15, components));
        const std::vector<cufftComplex> surface = surface_of(d_complex1, d_complex2, components);
        std::vector<double> sum(surface.size(), 0.0);
        for (int k = 0; k < components; ++k) {
            const std::vector<cufftComplex> own = surface_of(d_complex1 + k * frame, d_complex2 + k * frame, 1);
            for (size_t i = 0; i < own.size(); ++i) sum[i] += own[i].x;
        }
        for (size_t i = 0; i < surface.size(); ++i) ASSERT_NEAR(surface[i].x, sum[i], 1e-3 * components) << i;
        cufftComplex* d_corrSum = component_loop(d_complex1, d_complex2, frame_size(m), components);
        const Result result = rank(d_corrSum, d_complex1, d_complex2);
        EXPECT_LE(ring_distance(result.angle, 200.0, 360.0), 360.0 / h) << result.angle;
        EXPECT_LE(std::fabs(std::log(result.scale / 1.15)), std::log(h_rho_[1]) * 1.0001) << result.scale;
        cudaFree(d_corrSum);
        cudaFree(d_complex1);
        cudaFree(d_complex2);
    }
    // Identical single frames: at (0, 0) the count of one surface's non-vanishing samples.
    const std::vector<float> planes = component_planes(9, 0.0, 1.0, 1);
    cufftComplex* d_complex1 = upload_frames(planes);
    cufftComplex* d_complex2 = upload_frames(planes);
    const std::vector<cufftComplex> surface = surface_of(d_complex1, d_complex2, 1);
    EXPECT_EQ(argmax_real(surface), 0);
    EXPECT_GT(surface[0].x, 0.5 * h * h);
    EXPECT_LE(surface[0].x, 1.0001 * h * h);
    cudaFree(d_complex1);
    cudaFree(d_complex2);
}

struct Similarity {
    double angle, scale;
};

// A target turned counter-clockwise by a and scaled by s peaks at column a h / 360 (or its twin
// half a turn on, which a magnitude spectrum cannot tell apart) and at row log(s) / log(q), q the
// ratio of consecutive radii, rows of scales below 1 wrapping round from the end.
TEST_F(RankingStage, SurfacePeakSitsAtTheRowAndColumnOfTheSimilarity) {
    const double q = h_rho_[1];
    for (const Similarity& t : {Similarity{30.0, 1.0}, Similarity{0.0, 1.2}, Similarity{200.0, 0.85},
                                Similarity{120.0, 1.1}}) {
        cufftComplex* d_complex1 = upload_frames(component_planes(2));
        cufftComplex* d_complex2 = upload_frames(component_planes(2, t.angle, t.scale));
        const int peak = argmax_real(surface_of(d_complex1, d_complex2));
        const double column = t.angle * h / 360.0, row = std::log(t.scale) / std::log(q);
        EXPECT_LE(ring_distance(peak % h, column, h / 2), 1.0)
            << "angle " << t.angle << ": column " << peak % h << ", expected " << column;
        EXPECT_LE(ring_distance(peak / h, row, h), 1.0)
            << "scale " << t.scale << ": row " << peak / h << ", expected " << row;
        cudaFree(d_complex1);
        cudaFree(d_complex2);
    }
}

// The whole matching: surface, ranking and verification give back the similarity, the angle
// beyond the 180-degree twin.
TEST_F(RankingStage, RankingRecoversTheSimilarityOfTheStacks) {
    const double q = h_rho_[1];
    for (const Similarity& t : {Similarity{30.0, 1.0}, Similarity{200.0, 1.15}, Similarity{300.0, 0.87},
                                Similarity{100.0, 0.95}}) {
        cufftComplex* d_complex1 = upload_frames(component_planes(4));
        cufftComplex* d_complex2 = upload_frames(component_planes(4, t.angle, t.scale));
        cufftComplex* d_corrSum = component_loop(d_complex1, d_complex2, frame_size(m), kComponents);
        const Result result = rank(d_corrSum, d_complex1, d_complex2);
        EXPECT_LE(ring_distance(result.angle, t.angle, 360.0), 360.0 / h) << "angle " << t.angle << ": " << result.angle;
        EXPECT_LE(std::fabs(std::log(result.scale / t.scale)), std::log(q) * 1.0001)
            << "scale " << t.scale << ": " << result.scale;
        EXPECT_GE(result.angle, 0.0);
        EXPECT_LT(result.angle, 360.0);
        // Both pictures turn about the frame centre: what remains is the angle and scale grid error.
        EXPECT_LE(std::abs(result.shiftX), 2) << "angle " << t.angle << ", scale " << t.scale;
        EXPECT_LE(std::abs(result.shiftY), 2) << "angle " << t.angle << ", scale " << t.scale;
        EXPECT_EQ(result.err, "");
        cudaFree(d_corrSum);
        cudaFree(d_complex1);
        cudaFree(d_complex2);
    }
}

// A counter-clockwise quarter turn found at column h/4 or at its twin 3h/4: both walk to 90.
TEST_F(RankingStage, QuarterTurnIsRecoveredFromEitherTwinColumn) {
    const std::vector<float> reference = smooth_picture(NH, kRadius, 5);
    const std::vector<float> target = smooth_picture(NH, kRadius, 5, 90.0);
    for (int column : {h / 4, 3 * h / 4}) {
        const Result result = rank_surface(surface_peaked_at(column), reference, target);
        EXPECT_DOUBLE_EQ(result.scale, 1.0) << "column " << column;
        EXPECT_DOUBLE_EQ(result.angle, 90.0) << "column " << column;
        EXPECT_EQ(result.shiftX, 0);
        EXPECT_EQ(result.shiftY, 0);
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(result.indices.back(), column);
    }
}

TEST_F(RankingStage, EqualKeysKeepTheirIndexOrderSoTheLargerIndexIsVisitedFirst) {
    std::vector<cufftComplex> surface(static_cast<size_t>(h) * h, make_cuComplex(0.0f, 0.0f));
    surface[9] = make_cuComplex(3.0f, 0.0f);
    surface[5] = make_cuComplex(3.0f, -1.0f);  // imaginary parts take no part in the order
    surface[0] = make_cuComplex(2.5f, 0.0f);
    surface[700] = make_cuComplex(2.0f, 0.0f);
    surface[100] = make_cuComplex(-1.0f, 0.0f);
    const std::vector<float> reference = smooth_picture(NH, kRadius, 6);
    const Result result = rank_surface(surface, reference, reference);
    const int n = h * h;
    EXPECT_EQ(result.indices[n - 1], 9);
    EXPECT_EQ(result.indices[n - 2], 5);
    EXPECT_EQ(result.indices[n - 3], 0);
    EXPECT_EQ(result.indices[n - 4], 700);
    EXPECT_EQ(result.indices[n - 5], n - 1);  // the zeros keep ascending index order
    EXPECT_EQ(result.indices[1], 1);
    EXPECT_EQ(result.indices[0], 100);
    // Entry 0 (scale 1, angle 0) is among the candidates and reproduces the reference exactly.
    EXPECT_DOUBLE_EQ(result.scale, 1.0);
    EXPECT_DOUBLE_EQ(result.angle, 0.0);
}

TEST_F(RankingStage, NoPositivePeakReportsTheIdentityTransform) {
    const std::vector<float> reference = smooth_picture(NH, kRadius, 7);
    const std::vector<float> blank(reference.size(), 0.0f);
    const Result result = rank_surface(surface_peaked_at(70), reference, blank);
    EXPECT_DOUBLE_EQ(result.scale, 1.0);
    EXPECT_DOUBLE_EQ(result.angle, 0.0);
    EXPECT_EQ(result.shiftX, 0);
    EXPECT_EQ(result.shiftY, 0);
    EXPECT_EQ(result.err, "No hypothesis gave a correlation peak above 0; the identity transform is reported.\n");
}

// The sort's temporaries count against device memory; when they do not fit, Thrust's exception
// ends the run with the Error line and status 1 instead of an abort.
TEST_F(RankingStage, SortOutOfDeviceMemoryEndsWithTheErrorLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto rank_on_a_full_device = [] {
        setenv("CPUDEVICE_MEMORY_BYTES", "16777216", 1);
        cudaDeviceReset();
        const std::vector<cufftComplex> surface = surface_peaked_at(70);
        cufftComplex* d_corrSum = nullptr;
        cudaMalloc(&d_corrSum, surface.size() * sizeof(cufftComplex));
        cudaMemcpy(d_corrSum, surface.data(), surface.size() * sizeof(cufftComplex), cudaMemcpyHostToDevice);
        cufftComplex* d_complex1 = upload_frames(component_planes(1));
        size_t free = 0;
        size_t total = 0;
        cudaMemGetInfo(&free, &total);
        void* ballast = nullptr;
        cudaMalloc(&ballast, free - 256);  // leaves far less than the sort needs
        rank_candidates(d_corrSum, d_complex1, d_complex1, h_rho_, frame_size(m));
    };
    EXPECT_EXIT(rank_on_a_full_device(),
        ::testing::ExitedWithCode(1), "^Error out of memory at line [0-9]+ in file ranking\\.cu\n$");
}

// Room for the two log-polar surfaces but not for the summed one: the failed allocation is
// reported as such, where the clear of the null surface used to report an invalid argument.
TEST_F(RankingStage, SurfaceThatDoesNotFitIsReportedAsOutOfMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto loop_on_a_full_device = [] {
        setenv("CPUDEVICE_MEMORY_BYTES", "16777216", 1);
        cudaDeviceReset();
        const FrameSize frame = frame_size(m);
        const size_t surfaceBytes = static_cast<size_t>(frame.h) * frame.h * sizeof(cufftComplex);
        size_t free = 0, total = 0;
        cudaMemGetInfo(&free, &total);
        void* ballast = nullptr;
        cudaMalloc(&ballast, free - 2 * surfaceBytes);
        component_loop(nullptr, nullptr, frame, 1);
    };
    EXPECT_EXIT(loop_on_a_full_device(), ::testing::ExitedWithCode(1),
                "^Error out of memory at line [0-9]+ in file ranking\\.cu\n$");
}

}  // namespace
