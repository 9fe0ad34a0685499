// Rotate-scale resampling: the conversion kernels, the size and shift rules, the verification of a
// hypothesis against known shifts and quarter turns, and the registration of a host cube.
#include <gtest/gtest.h>

#include <cublas_v2.h>
#include <cufft.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "device_buffer.h"
#include "fft.h"
#include "picture_frames.h"
#include "resample.h"

namespace {

using picture_frames::shifted;
using picture_frames::smooth_picture;
using picture_frames::upload_frames;

constexpr float kSentinel = -777.0f;

// n elements of work in buffers of n + 5, so writes past n show up in the sentinels.
TEST(ResampleKernels, ConvertAndFillTouchOnlyTheFirstNElements) {
    const int n = 300;
    std::vector<cufftComplex> complexHost(n + 5, make_cuComplex(kSentinel, kSentinel));
    std::vector<float> realHost(n + 5, kSentinel);
    for (int i = 0; i < n; ++i) {
        complexHost[i] = make_cuComplex(0.5f * i - 3.0f, 100.0f + i);
        realHost[i] = 2.0f * i + 1.0f;
    }
    cufftComplex* d_complex = upload(complexHost);
    float* d_real = upload(realHost);
    float* d_out = upload(std::vector<float>(n + 5, kSentinel));
    cufftComplex* d_complexOut = upload(std::vector<cufftComplex>(n + 5, make_cuComplex(kSentinel, kSentinel)));
    float* d_filled = upload(std::vector<float>(n + 5, kSentinel));
    const dim3 block(256, 1, 1), grid(iDivUp(n, 256), 1, 1);

    LAUNCH(cufftComplex_to_Npp32f, grid, block)(d_complex, d_out, n);
    LAUNCH(Npp32f_to_cufftComplex, grid, block)(d_real, d_complexOut, n);
    LAUNCH(rechear, grid, block)(d_filled, d_real, n);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    const std::vector<float> real = download(d_out, n + 5);
    const std::vector<cufftComplex> complex = download(d_complexOut, n + 5);
    const std::vector<float> filled = download(d_filled, n + 5);
    for (int i = 0; i < n + 5; ++i) {
        const bool inside = i < n;
        EXPECT_EQ(real[i], inside ? complexHost[i].x : kSentinel) << i;
        EXPECT_EQ(complex[i].x, inside ? realHost[i] : kSentinel) << i;
        EXPECT_EQ(complex[i].y, inside ? 0.0f : kSentinel) << i;
        EXPECT_EQ(filled[i], inside ? realHost[0] : kSentinel) << i;
    }
    for (void* p : {static_cast<void*>(d_complex), static_cast<void*>(d_real), static_cast<void*>(d_out),
                    static_cast<void*>(d_complexOut), static_cast<void*>(d_filled)})
        cudaFree(p);
}

struct ScaledSizeCase {
    int side;
    double factor;
    int scaledSide;
    double offset;
};

TEST(ResampleRules, ScaledSideAndCentringOffsetTruncateTowardZero) {
    const ScaledSizeCase cases[] = {
        {128, 0.5, 64, 32.0},
        {100, 1.0 / 0.9, 111, -5.0},  // (100 - 111) / 2 is -5, not -6
        {128, 1.0, 128, 0.0},
        {64, 1.25, 80, -8.0},
        {99, 0.5, 49, 25.0},
    };
    for (const ScaledSizeCase& c : cases) {
        const int sw = scaled_size(c.side, c.factor);
        EXPECT_EQ(sw, c.scaledSide) << c.side << " x " << c.factor;
        EXPECT_EQ(scale_offset(c.side, sw), c.offset) << c.side << " x " << c.factor;
    }
}

struct PeakShiftCase {
    int row, column;
    int shiftX, shiftY;
};

TEST(ResampleRules, PeakPositionsPastTheMiddleWrapToNegativeShifts) {
    const int NH = 64, h = 32;
    const PeakShiftCase cases[] = {
        {0, 0, 0, 0},
        {h, h + 1, -(h - 1), h},
        {h + 1, h, h, -(h - 1)},
        {3, 5, 5, 3},
        {NH - 1, NH - 1, -1, -1},
        {h, h, h, h},
    };
    for (const PeakShiftCase& c : cases) {
        int sx = 99, sy = 99;
        peak_shift(c.row * NH + c.column, NH, &sx, &sy);
        EXPECT_EQ(sx, c.shiftX) << "row " << c.row << " column " << c.column;
        EXPECT_EQ(sy, c.shiftY) << "row " << c.row << " column " << c.column;
    }
}

TEST(ResampleRules, WholeSamplesTruncateTowardZeroAndSaturate) {
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[][2] = {
        {12.7f, 12.0f},
        {-3.9f, -3.0f},
        {0.99f, 0.0f},
        {-0.5f, 0.0f},
        {7.0f, 7.0f},
        {3.0e9f, 2147483648.0f},
        {-3.0e9f, -2147483648.0f},
        {inf, 2147483648.0f},
        {-inf, -2147483648.0f},
    };
    for (const auto& c : cases) EXPECT_EQ(whole_sample(c[0]), c[1]) << c[0];
    // No-data stays no-data.
    EXPECT_TRUE(std::isnan(whole_sample(std::numeric_limits<float>::quiet_NaN())));
}

// Verification on 64 x 64 frames, with the run's plans and cuBLAS handle.
class Verification : public ::testing::Test {
protected:
    static constexpr int NH = 64;
    static void SetUpTestSuite() {
        create_fft_plans(NH);
        cublasCreate_v2(&handle_);
    }
    static void TearDownTestSuite() {
        cublasDestroy_v2(handle_);
        destroy_fft_plans();
    }
    void SetUp() override {
        const size_t samples = static_cast<size_t>(NH) * NH;
        reference_ = smooth_picture(NH, 22.0, 11);
        d_reference_ = upload_frames(reference_);
        cudaMalloc(&d_refSpectrum_, samples * sizeof(cufftComplex));
        cudaMalloc(&d_work_, samples * sizeof(cufftComplex));
        cudaMalloc(&d_plane1_, samples * sizeof(float));
        cudaMalloc(&d_plane2_, samples * sizeof(float));
        prepare_reference_spectrum(d_reference_, d_refSpectrum_, NH);
    }
    void TearDown() override {
        for (void* p : {static_cast<void*>(d_reference_), static_cast<void*>(d_refSpectrum_),
                        static_cast<void*>(d_work_), static_cast<void*>(d_plane1_), static_cast<void*>(d_plane2_)})
            cudaFree(p);
    }
    // Outcomes of the hypotheses undo for the target picture, verified in batches of at most
    // `batch` (0: as many as the stack takes at once).
    std::vector<VerificationOutcome> verify_all(const std::vector<float>& target, const std::vector<Resampling>& undo,
                                                int batch = 0) {
        cufftComplex* d_target = upload_frames(target);
        const int count = static_cast<int>(undo.size());
        const VerificationStack stack = create_verification_stack(d_reference_, d_target, NH, batch ? batch : count);
        std::vector<VerificationOutcome> outcomes(count);
        verify_hypotheses(stack, undo.data(), count, outcomes.data());
        destroy_verification_stack(stack);
        cudaFree(d_target);
        return outcomes;
    }
    // Peak and shift of the hypothesis (factor, angle) for the target picture.
    double verify(const std::vector<float>& target, double factor, double angle, int* sx, int* sy) {
        const VerificationOutcome outcome = verify_all(target, {Resampling{factor, angle}})[0];
        *sx = outcome.shiftX;
        *sy = outcome.shiftY;
        return outcome.peak;
    }
    // The same through the NPP resize and rotation, the verification surface of one frame and
    // cuBLAS's peak search, as each hypothesis was verified before the batches.
    VerificationOutcome verify_one_by_npp(const std::vector<float>& target, const Resampling& undo) {
        cufftComplex* d_target = upload_frames(target);
        resample_planeGPU(d_target, undo.factor, undo.angle, 0.0, 0.0, NH, NH, d_plane1_, d_plane2_);
        verification_surface(d_plane1_, d_work_, NH, d_refSpectrum_);
        int pos = 0;
        EXPECT_TRUE(findMaxGPU(d_work_, &pos, NH * NH, handle_));
        cufftComplex peak;
        cudaMemcpy(&peak, d_work_ + pos - 1, sizeof(cufftComplex), cudaMemcpyDeviceToHost);
        VerificationOutcome outcome = {static_cast<double>(peak.x), 0, 0};
        peak_shift(pos - 1, NH, &outcome.shiftX, &outcome.shiftY);
        cudaFree(d_target);
        return outcome;
    }

    static cublasHandle_t handle_;
    std::vector<float> reference_;
    cufftComplex* d_reference_ = nullptr;
    cufftComplex* d_refSpectrum_ = nullptr;
    cufftComplex* d_work_ = nullptr;
    float* d_plane1_ = nullptr;
    float* d_plane2_ = nullptr;
};
cublasHandle_t Verification::handle_ = nullptr;

TEST_F(Verification, ShiftedTargetGivesTheShiftBackToTheReference) {
    const int moves[][2] = {{3, 5}, {-4, 2}, {0, -7}, {0, 0}};
    for (const auto& move : moves) {
        int sx = 99, sy = 99;
        const double v = verify(shifted(reference_, NH, move[0], move[1]), 1.0, 0.0, &sx, &sy);
        EXPECT_EQ(sx, -move[1]) << "moved by " << move[0] << ", " << move[1];
        EXPECT_EQ(sy, -move[0]) << "moved by " << move[0] << ", " << move[1];
        // A pure shift of a picture with zero borders: nearly every cross-power sample agrees.
        EXPECT_GT(v, 0.9 * NH * NH);
    }
}

// A target turned counter-clockwise by 90 degrees is undone by the rotation -90 (hypothesis 90).
TEST_F(Verification, QuarterTurnScoresHighestAtItsOwnAngle) {
    const std::vector<float> target = smooth_picture(NH, 22.0, 11, 90.0);
    int sx = 99, sy = 99;
    const double right = verify(target, 1.0, -90.0, &sx, &sy);
    EXPECT_EQ(sx, 0);
    EXPECT_EQ(sy, 0);
    EXPECT_GT(right, 0.9 * NH * NH);
    for (double wrongAngle : {0.0, -180.0, -270.0, 90.0 - 360.0 + 15.0}) {
        int wx = 0, wy = 0;
        EXPECT_LT(verify(target, 1.0, wrongAngle, &wx, &wy), 0.5 * right) << wrongAngle;
    }
}

TEST_F(Verification, ScaledHypothesisKeepsTheScoreBelowTheExactOne) {
    int sx = 0, sy = 0;
    const double exact = verify(reference_, 1.0, 0.0, &sx, &sy);
    const double scaled = verify(reference_, 1.0 / 1.3, 0.0, &sx, &sy);
    EXPECT_GT(exact, 0.9 * NH * NH);
    EXPECT_LT(scaled, 0.5 * exact);
}

TEST_F(Verification, FindMaxGivesTheOneBasedPositionOfTheLargestMagnitude) {
    std::vector<cufftComplex> data(1000, make_cuComplex(1.0f, 0.0f));
    data[37] = make_cuComplex(-5.0f, 0.0f);
    data[600] = make_cuComplex(4.0f, 0.5f);
    cufftComplex* d_data = upload(data);
    int index = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(findMaxGPU(d_data, &index, 1000, handle_));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(index, 38);
    cudaFree(d_data);
}

TEST_F(Verification, FailedPeakSearchPrintsMaxFailed) {
    int index = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(findMaxGPU(d_work_, &index, NH * NH, nullptr));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Max failed\n");
}

// Hypotheses as a ranking orders them: pairs half a turn apart at one factor, a factor met again
// after another, quarter turns, the identity, scales both ways and a lone angle.
const Resampling kBatchHypotheses[] = {
    {1.0 / 1.1, -30.0}, {1.0 / 1.1, -210.0}, {1.0, 0.0},       {1.0, -180.0},  {1.0 / 1.1, -31.5},
    {1.25, -90.0},      {1.25, -270.0},      {0.8, -359.0},    {0.8, -179.0},  {1.0 / 1.1, -30.0},
    {1.0, -45.0},       {1.0 / 0.93, -12.25}, {1.0 / 0.93, -192.25},
};

// Each hypothesis of a batch scores what it scores alone, and what the NPP warps, the one-frame
// verification surface and cuBLAS's peak search give it, bit for bit: peak and shift.
TEST_F(Verification, BatchedHypothesesScoreAsEachAloneBitForBit) {
    const std::vector<float> target = smooth_picture(NH, 22.0, 11, 30.0, 1.1);
    const std::vector<Resampling> undo(std::begin(kBatchHypotheses), std::end(kBatchHypotheses));
    const std::vector<VerificationOutcome> batched = verify_all(target, undo);
    // Batches of 1, and of 2 and 5, which split pairs and end on a shorter batch.
    for (int batch : {1, 2, 5}) {
        const std::vector<VerificationOutcome> split = verify_all(target, undo, batch);
        for (size_t j = 0; j < undo.size(); ++j) {
            SCOPED_TRACE(testing::Message() << "batches of " << batch << ", hypothesis " << j);
            EXPECT_EQ(split[j].peak, batched[j].peak);
            EXPECT_EQ(split[j].shiftX, batched[j].shiftX);
            EXPECT_EQ(split[j].shiftY, batched[j].shiftY);
        }
    }
    for (size_t j = 0; j < undo.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "hypothesis " << j << ": factor " << undo[j].factor << ", angle "
                                        << undo[j].angle);
        const VerificationOutcome alone = verify_one_by_npp(target, undo[j]);
        EXPECT_EQ(batched[j].peak, alone.peak);
        EXPECT_EQ(batched[j].shiftX, alone.shiftX);
        EXPECT_EQ(batched[j].shiftY, alone.shiftY);
    }
    // The hypothesis met twice scores twice the same; the others differ, so the comparisons are of
    // surfaces that differ.
    EXPECT_EQ(batched[9].peak, batched[0].peak);
    std::vector<double> peaks;
    for (const VerificationOutcome& o : batched) peaks.push_back(o.peak);
    std::sort(peaks.begin(), peaks.end());
    EXPECT_EQ(std::unique(peaks.begin(), peaks.end()) - peaks.begin(), static_cast<long>(undo.size()) - 1);
}

// The peak is the first position of the largest modulus, as cuBLAS finds it: a blank target's
// surface is 0 everywhere, its peak 0 at the first sample, shift (0, 0).
TEST_F(Verification, BlankTargetPeaksAtTheFirstSample) {
    const std::vector<VerificationOutcome> outcomes =
        verify_all(std::vector<float>(static_cast<size_t>(NH) * NH, 0.0f), {Resampling{1.0, 0.0}, Resampling{0.9, -7.0}});
    for (const VerificationOutcome& o : outcomes) {
        EXPECT_EQ(o.peak, 0.0);
        EXPECT_EQ(o.shiftX, 0);
        EXPECT_EQ(o.shiftY, 0);
    }
}

struct CapacityCase {
    int NH, hypotheses, capacity;
};

// A batch holds what a fixed budget allows at the frame size, at least one hypothesis and never
// more than are asked for: 64 MiB over 20 bytes a sample (two complex frames and a plane).
TEST(VerificationStackCapacity, FollowsTheFrameSizeWithinItsBudget) {
    const CapacityCase cases[] = {
        {64, 100, 100}, {128, 100, 100}, {128, 300, 204}, {256, 100, 51},
        {512, 100, 12}, {1024, 100, 3},  {4096, 100, 1},  {512, 1, 1},
    };
    for (const CapacityCase& c : cases)
        EXPECT_EQ(verification_stack_capacity(c.NH, c.hypotheses), c.capacity) << c.NH << ", " << c.hypotheses;
}

// Cube of W x H x bands with whole-number samples in -range..range.
std::vector<float> whole_cube(int W, int H, int bands, int range, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> value(-range, range);
    std::vector<float> cube(static_cast<size_t>(W) * H * bands);
    for (float& v : cube) v = static_cast<float>(value(rng));
    return cube;
}

TEST(RegisterCube, IdentityTransformKeepsWholeAndFractionalCubes) {
    const int W = 40, H = 30, bands = 3;
    std::vector<float> whole = whole_cube(W, H, bands, 1000, 5);
    const std::vector<float> wholeCopy = whole;
    resize_rot_imaxeGPU(whole.data(), whole.data(), 1.0, 0.0, 0.0, 0.0, W, H, bands);
    EXPECT_EQ(whole, wholeCopy);

    std::vector<float> fractional(wholeCopy.size());
    for (size_t i = 0; i < fractional.size(); ++i) fractional[i] = wholeCopy[i] * 0.001f + 0.25f;
    std::vector<float> registered(fractional.size(), kSentinel);
    resize_rot_imaxeGPU(fractional.data(), registered.data(), 1.0, 0.0, 0.0, 0.0, W, H, bands);
    EXPECT_EQ(registered, fractional);
}

TEST(RegisterCube, WholeShiftMovesEveryBandAndZeroFillsTheRest) {
    const int W = 24, H = 20, bands = 2;
    const int shiftX = 3, shiftY = -2;
    const std::vector<float> cube = whole_cube(W, H, bands, 50, 9);
    std::vector<float> registered = cube;
    resize_rot_imaxeGPU(registered.data(), registered.data(), 1.0, 0.0, shiftX, shiftY, W, H, bands);
    for (int b = 0; b < bands; ++b)
        for (int r = 0; r < H; ++r)
            for (int c = 0; c < W; ++c) {
                const int sr = r - shiftY, sc = c - shiftX;
                const bool inside = sr >= 0 && sr < H && sc >= 0 && sc < W;
                const float expected = inside ? cube[(static_cast<size_t>(b) * H + sr) * W + sc] : 0.0f;
                ASSERT_EQ(registered[(static_cast<size_t>(b) * H + r) * W + c], expected)
                    << "band " << b << " row " << r << " column " << c;
            }
}

// The registered angle is the negated hypothesis: -90 turns a square band clockwise.
TEST(RegisterCube, QuarterTurnMovesWholePixelsClockwise) {
    const int N = 16;
    const std::vector<float> cube = whole_cube(N, N, 1, 100, 13);
    std::vector<float> registered(cube.size());
    resize_rot_imaxeGPU(const_cast<float*>(cube.data()), registered.data(), 1.0, -90.0, 0.0, 0.0, N, N, 1);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c)
            ASSERT_EQ(registered[static_cast<size_t>(r) * N + c], cube[static_cast<size_t>(N - 1 - c) * N + r])
                << "row " << r << " column " << c;
}

// Resampling is linear and a division by 4 is exact, so the cube divided by 4 (not whole, kept as
// resampled) gives the exact resampled values of the whole cube, which must come back truncated.
TEST(RegisterCube, WholeCubeIsTruncatedTowardZeroAndFractionalCubeIsNot) {
    const int W = 48, H = 40, bands = 2;
    const double factor = 1.0 / 0.8, angle = -30.0;
    const std::vector<float> cube = whole_cube(W, H, bands, 101, 21);
    std::vector<float> quarter(cube.size());
    for (size_t i = 0; i < cube.size(); ++i) quarter[i] = cube[i] / 4.0f;
    std::vector<float> registered = cube;
    resize_rot_imaxeGPU(registered.data(), registered.data(), factor, angle, 1.0, -1.0, W, H, bands);
    resize_rot_imaxeGPU(quarter.data(), quarter.data(), factor, angle, 1.0, -1.0, W, H, bands);

    int positiveFractions = 0, negativeFractions = 0;
    for (size_t i = 0; i < cube.size(); ++i) {
        const float exact = quarter[i] * 4.0f;
        if (exact != std::trunc(exact)) ++(exact > 0 ? positiveFractions : negativeFractions);
        ASSERT_EQ(registered[i], std::trunc(exact)) << i;
    }
    EXPECT_GT(positiveFractions, 100);
    EXPECT_GT(negativeFractions, 100);
}

// A no-data sample spreads only to the registered pixels whose interpolation gives it a weight
// that is not 0, in either step: exactly those whose value changes when the sample does (the cube
// registered with the sample at 0 and at 1e30, so that the least weight shows; divided by 4, exactly,
// as a whole-number cube's truncation would hide small changes). The others keep the values of the
// cube without no-data, bit for bit, and a band without no-data is untouched by another's.
// Whole-number cubes keep their no-data as NaN too.
TEST(RegisterCube, NoDataSpreadsOnlyWhereItsWeightIsNotZero) {
    struct Case {
        const char* what;
        double factor, angle, shiftX, shiftY;
        bool whole;
    };
    const Case cases[] = {
        {"identity", 1.0, 0.0, 0.0, 0.0, false},
        {"whole shift", 1.0, 0.0, 3.0, -2.0, true},
        {"fractional shift", 1.0, 0.0, 0.5, 0.0, false},
        {"quarter turn", 1.0, -90.0, 0.0, 0.0, true},
        {"scaled and turned", 1.0 / 0.8, -30.0, 1.0, -1.0, false},
        {"scaled and turned, whole", 1.0 / 1.3, 17.0, -0.5, 2.0, true},
    };
    const int W = 36, H = 32, bands = 3;
    const size_t plane = static_cast<size_t>(W) * H;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Band 0: a few no-data pixels and a no-data row; band 1 the same pixels but one; band 2 none.
    const std::vector<std::pair<int, int>> holes = {{5, 7}, {5, 8}, {16, 20}, {24, 3}, {0, 0}, {31, 35}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> cube = whole_cube(W, H, bands, 500, 17);
        if (!c.whole)
            for (float& v : cube) v = v * 0.01f + 0.125f;
        std::vector<size_t> marked;
        for (size_t k = 0; k < holes.size(); ++k)
            for (int b = 0; b < 2; ++b)
                if (b == 0 || k > 0) marked.push_back(b * plane + holes[k].first * W + holes[k].second);
        for (int col = 0; col < W; ++col) marked.push_back(12 * W + col);
        std::vector<float> low = cube, registered = cube;
        for (size_t i : marked) {
            low[i] = 0.0f;
            registered[i] = nan;
        }
        registered[marked[1]] = std::numeric_limits<float>::infinity();
        std::vector<float> lowQuarter = low, highQuarter = low;
        for (size_t i = 0; i < cube.size(); ++i) lowQuarter[i] = highQuarter[i] = low[i] / 4.0f + 0.125f;
        for (size_t i : marked) highQuarter[i] = 1e30f;
        for (std::vector<float>* v : {&low, &lowQuarter, &highQuarter, &registered})
            resize_rot_imaxeGPU(v->data(), v->data(), c.factor, c.angle, c.shiftX, c.shiftY, W, H, bands);
        size_t nodata = 0;
        for (size_t i = 0; i < cube.size(); ++i) {
            const bool reached = lowQuarter[i] != highQuarter[i];
            if (reached) ++nodata;
            if (reached) ASSERT_TRUE(std::isnan(registered[i])) << i;
            else ASSERT_EQ(registered[i], low[i]) << i;
        }
        EXPECT_GT(nodata, 2 * static_cast<size_t>(W) / 3);
        for (size_t i = 2 * plane; i < 3 * plane; ++i) ASSERT_FALSE(std::isnan(registered[i])) << i;
    }
}

// Not even the planes fit on a device of 1 MiB: the run stops at once with the runtime's line and
// status 1, before the source (here a single float) is read.
TEST(RegisterCubeDeathTest, PlanesThatCannotBeAllocatedStopTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    float sample = 0.0f;
    EXPECT_EXIT(
        {
            setenv("CPUDEVICE_MEMORY_BYTES", "1048576", 1);
            cudaDeviceReset();
            resize_rot_imaxeGPU(&sample, &sample, 1.0, 0.0, 0.0, 0.0, 1 << 16, 1 << 16, 1 << 13);
        },
        ::testing::ExitedWithCode(1), "^Error out of memory at line [0-9]+ in file resample\\.cu\n$");
}

// The device holds a band, its scratch and its no-data mask, never the cube: a cube of 12 bands
// with no-data registers on a device with room for four planes exactly as on an unbounded one
// (status 0; 2 when the two differ).
int register_on_four_planes() {
    const int W = 40, H = 32, bands = 12;
    const size_t plane = static_cast<size_t>(W) * H;
    std::vector<float> cube = whole_cube(W, H, bands, 500, 29);
    for (float& v : cube) v = v * 0.01f + 0.125f;
    cube[5 * W + 7] = std::numeric_limits<float>::quiet_NaN();
    cube[7 * plane + 300] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> expected = cube;
    resize_rot_imaxeGPU(expected.data(), expected.data(), 1.0 / 0.8, -30.0, 1.0, -1.0, W, H, bands);
    setenv("CPUDEVICE_MEMORY_BYTES", std::to_string(4 * plane * sizeof(float)).c_str(), 1);
    cudaDeviceReset();
    resize_rot_imaxeGPU(cube.data(), cube.data(), 1.0 / 0.8, -30.0, 1.0, -1.0, W, H, bands);
    return memcmp(cube.data(), expected.data(), cube.size() * sizeof(float)) == 0 ? 0 : 2;
}

TEST(RegisterCubeDeathTest, DeviceHoldsPlanesNotTheCube) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(register_on_four_planes()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
