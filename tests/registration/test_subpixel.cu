// --subpixel building blocks: the command line, the upsampled peak against spectra of known
// fractional shift, the resampler's translation against where the resampler really puts a spot,
// and the confidence's scale, range and pieces.
#include <gtest/gtest.h>

#include <cufft.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "device_buffer.h"
#include "options.h"
#include "resample.h"
#include "subpixel.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

TEST(SubpixelOptions, TheFlagCountsAnywhereAndPathsKeepTheirOrder) {
    struct Case {
        std::vector<std::string> args;
        CommandLine outcome;
        bool subpixel;
        const char *reference, *target;
    };
    const Case cases[] = {
        {{"a.mat", "b.mat"}, CommandLine::run, false, "a.mat", "b.mat"},
        {{"--subpixel", "a.mat", "b.mat"}, CommandLine::run, true, "a.mat", "b.mat"},
        {{"a.mat", "--subpixel", "b.mat"}, CommandLine::run, true, "a.mat", "b.mat"},
        {{"a.mat", "b.mat", "--subpixel"}, CommandLine::run, true, "a.mat", "b.mat"},
        // A third path is refused, not ignored.
        {{"a.mat", "--subpixel", "b.mat", "extra"}, CommandLine::malformed, true, "a.mat", "b.mat"},
        {{"a.mat", "--subpixel"}, CommandLine::usage, true, "a.mat", nullptr},
        {{"--subpixel"}, CommandLine::usage, true, nullptr, nullptr},
        {{}, CommandLine::usage, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv = {const_cast<char*>("ZOTAGPU")};
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        RunOptions options;
        EXPECT_EQ(parse_command_line(static_cast<int>(argv.size()), argv.data(), &options), c.outcome);
        EXPECT_EQ(options.subpixel, c.subpixel);
        EXPECT_EQ(options.reference == nullptr ? std::string("-") : std::string(options.reference),
                  c.reference == nullptr ? std::string("-") : std::string(c.reference));
        if (c.outcome == CommandLine::run) {
            EXPECT_STREQ(options.target, c.target);
        }
    }
}

// A centred spectrum of unit phasors e^(2 pi i k.t / N): its correlation surface is N^2 at -t and
// the weighted one (sum of the weights)^2 there.
std::vector<cufftComplex> shifted_spectrum(int N, double tx, double ty) {
    std::vector<cufftComplex> spectrum(static_cast<size_t>(N) * N);
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) {
            const double phase = 2.0 * kPi * ((c - N / 2) * tx + (r - N / 2) * ty) / N;
            spectrum[static_cast<size_t>(r) * N + c] =
                make_cuComplex(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
        }
    return spectrum;
}

TEST(SubpixelPeak, UpsampledPeakFindsFractionalShiftsAndTheirHeight) {
    const int N = 64;
    struct Case {
        double tx, ty;
    };
    for (const Case& c : {Case{0.0, 0.0}, Case{-3.3, 5.71}, Case{10.45, -0.5}, Case{-0.26, -20.02}}) {
        SCOPED_TRACE(std::to_string(c.tx) + ", " + std::to_string(c.ty));
        DeviceBuffer<cufftComplex> spectrum(shifted_spectrum(N, c.tx, c.ty));
        // The surface peak sits at -t, modulo N; start from the nearest whole sample.
        const double px = std::fmod(-c.tx + N, N), py = std::fmod(-c.ty + N, N);
        const int wholeX = static_cast<int>(std::lround(px)) % N, wholeY = static_cast<int>(std::lround(py)) % N;
        const SubpixelPeak peak =
            upsampled_peak(spectrum.p, N, wholeX, wholeY, std::numeric_limits<double>::infinity(), kUpsampling);
        EXPECT_NEAR(peak.x, wholeX + (px - std::lround(px)), 0.01);
        EXPECT_NEAR(peak.y, wholeY + (py - std::lround(py)), 0.01);
        EXPECT_NEAR(peak.height, static_cast<double>(N) * N, 0.02 * N * N);
        // A window of 9 x 9 points, which the products' groups of four columns do not divide.
        const SubpixelPeak coarse =
            upsampled_peak(spectrum.p, N, wholeX, wholeY, std::numeric_limits<double>::infinity(), 6);
        EXPECT_NEAR(coarse.x, peak.x, 0.02);
        EXPECT_NEAR(coarse.y, peak.y, 0.02);
        EXPECT_NEAR(coarse.height, peak.height, 0.02 * N * N);

        const double width = 6.0;
        double weights = 0.0;
        for (int j = 0; j < N; ++j) weights += std::exp(-0.5 * (j - N / 2) * (j - N / 2) / (width * width));
        const SubpixelPeak weighted = upsampled_peak(spectrum.p, N, wholeX, wholeY, width, kScoreUpsampling);
        EXPECT_NEAR(weighted.x, peak.x, 0.03);
        EXPECT_NEAR(weighted.y, peak.y, 0.03);
        EXPECT_NEAR(weighted.height, weights * weights, 1e-3 * weights * weights);
    }
}

// One upsampler kept across peaks at many whole-pixel positions, more than it keeps tables for,
// coming back to earlier ones, and ending on a peak whose column table sits where the new row
// table would go, gives exactly what a fresh upsampler gives at each.
TEST(SubpixelPeak, KeptTablesGiveWhatFreshOnesGive) {
    const int N = 32;
    DeviceBuffer<cufftComplex> spectrum(shifted_spectrum(N, -7.3, 4.6));
    const double width = 5.0;
    PeakUpsampler kept = create_peak_upsampler(N, width, kScoreUpsampling);
    const int peaks[][2] = {{7, 28}, {7, 27}, {28, 7}, {6, 6}, {8, 27}, {7, 28}, {5, 4}, {28, 28}, {3, 2}, {7, 28},
                            {27, 7}, {6, 6}, {7, 9}};
    for (const auto& p : peaks) {
        SCOPED_TRACE(std::to_string(p[0]) + ", " + std::to_string(p[1]));
        const SubpixelPeak fresh = upsampled_peak(spectrum.p, N, p[0], p[1], width, kScoreUpsampling);
        const SubpixelPeak again = upsampled_peak(spectrum.p, p[0], p[1], &kept);
        EXPECT_EQ(again.height, fresh.height);
        EXPECT_EQ(again.x, fresh.x);
        EXPECT_EQ(again.y, fresh.y);
    }
    destroy_peak_upsampler(kept);
}

// A refused launch of the upsampling ends the process with the launch's error before the peak is
// used: a frame of 2^20 rows needs more than the 65535 row blocks a grid may have. The refused
// launch reads nothing, so one sample stands for the spectrum; the window is a single point.
TEST(SubpixelPeakDeathTest, ARefusedLaunchEndsTheRunBeforeThePeakIsUsed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int rows = 1 << 20;
    EXPECT_EXIT(
        {
            DeviceBuffer<cufftComplex> spectrum(1);
            const SubpixelPeak peak = upsampled_peak(spectrum.p, rows, 0, 0, std::numeric_limits<double>::infinity(), 1);
            std::fprintf(stderr, "peak at %g, %g\n", peak.x, peak.y);
        },
        ::testing::ExitedWithCode(1), "^Error invalid configuration argument at line [0-9]+ in file subpixel\\.cu\n$");
}

// A Gaussian spot resampled by the verification resampler lands where resample_translation says:
// factor * R(angle) p + T, R turning x' = x c + y s, y' = -x s + y c.
TEST(SubpixelGeometry, ResampleTranslationMatchesTheResampler) {
    const int N = 64;
    struct Case {
        double factor, angle, spotX, spotY;
    };
    for (const Case& c : {Case{1.0, 0.0, 30.0, 25.0}, Case{0.8, -37.5, 36.3, 27.2}, Case{1.25, 101.0, 29.0, 35.5},
                          Case{0.93, -250.3, 33.7, 30.1}}) {
        SCOPED_TRACE(std::to_string(c.factor) + ", " + std::to_string(c.angle));
        std::vector<cufftComplex> image(static_cast<size_t>(N) * N);
        for (int r = 0; r < N; ++r)
            for (int x = 0; x < N; ++x) {
                const double d2 = (x - c.spotX) * (x - c.spotX) + (r - c.spotY) * (r - c.spotY);
                image[static_cast<size_t>(r) * N + x] = make_cuComplex(static_cast<float>(std::exp(-d2 / 8.0)), 0.0f);
            }
        DeviceBuffer<cufftComplex> d_image(image);
        DeviceBuffer<float> plane1(static_cast<size_t>(N) * N), plane2(static_cast<size_t>(N) * N);
        resample_planeGPU(d_image.p, c.factor, c.angle, 0.0, 0.0, N, N, plane1.p, plane2.p);
        const std::vector<float> out = plane1.download();
        double sum = 0.0, mx = 0.0, my = 0.0;
        for (int r = 0; r < N; ++r)
            for (int x = 0; x < N; ++x) {
                const double v = out[static_cast<size_t>(r) * N + x];
                sum += v, mx += v * x, my += v * r;
            }
        double tx = 0.0, ty = 0.0;
        resample_translation(c.factor, c.angle, N, N, &tx, &ty);
        const double cs = c.factor * std::cos(c.angle * kPi / 180.0), sn = c.factor * std::sin(c.angle * kPi / 180.0);
        EXPECT_NEAR(mx / sum, cs * c.spotX + sn * c.spotY + tx, 0.02);
        EXPECT_NEAR(my / sum, -sn * c.spotX + cs * c.spotY + ty, 0.02);
    }
}

// The confidence's unit is the score of a perfect match: the weighted upsampled peak of a spectrum
// all in phase, which on a frame of 64 is a tenth of NH^2 (the unit-phasor chance model took NH^2
// as its scale and so held a perfect match there to 0.35).
TEST(SubpixelConfidence, PerfectPeakIsTheScoreOfASpectrumAllInPhase) {
    for (const int N : {64, 256}) {
        SCOPED_TRACE(N);
        const double width = kScoreBandwidth * N;
        DeviceBuffer<cufftComplex> spectrum(shifted_spectrum(N, 0.0, 0.0));
        const SubpixelPeak peak = upsampled_peak(spectrum.p, N, 0, 0, width, kScoreUpsampling);
        EXPECT_NEAR(perfect_peak(N, width), peak.height, 1e-3 * peak.height);
        // The Gaussian's integral, 2 pi width^2, to the truncation of its tails at N / 2.
        EXPECT_NEAR(perfect_peak(N, width), 2.0 * kPi * width * width, 1e-3 * perfect_peak(N, width));
    }
}

// The chance coherence falls from 0.4 on a frame of 64 as the side to the power 0.4.
TEST(SubpixelConfidence, ChanceCoherenceFallsWithTheFrame) {
    const struct {
        int NH;
        double chance;
    } cases[] = {{64, 0.4}, {128, 0.30314}, {256, 0.22974}, {512, 0.17411}, {1024, 0.13195}};
    for (const auto& c : cases) EXPECT_NEAR(chance_coherence(c.NH), c.chance, 1e-5) << c.NH;
}

// The confidence of a peak of coherence P (a share of the perfect peak) against a runner-up of
// coherence Q, on frames of 64 to 1024: nothing at the chance coherence c or below, full from 2c;
// nothing for a lead P - Q of 0.6 c or less, full from 0.9 c; always within [0, 1].
TEST(SubpixelConfidence, TableOfPeaksAndRunnerUps) {
    struct Case {
        const char* name;
        double peak, runnerUp;  // in chance coherences; a negative runner-up is NaN
        double confidence;
    };
    const Case cases[] = {
        {"a perfect match alone", -1.0, 0.0, 1.0},
        {"at the chance level", 1.0, 0.0, 0.0},
        {"below it", 0.5, 0.0, 0.0},
        {"half way above it", 1.5, 0.0, 0.5},
        {"twice the chance level", 2.0, 0.0, 1.0},
        {"twice it, runner-up 1.1 behind", 2.0, 0.9, 1.0},
        {"twice it, runner-up 0.75 behind", 2.0, 1.25, 0.5},
        {"twice it, runner-up 0.6 behind", 2.0, 1.4, 0.0},
        {"a runner-up as high", 2.0, 2.0, 0.0},
        {"a runner-up higher", 2.0, 3.0, 0.0},
        {"half way, runner-up 0.75 behind", 1.5, 0.75, 0.25},
        {"a runner-up not a number", 2.0, -1.0, 0.0},
        {"no peak", 0.0, 0.0, 0.0},
    };
    for (const int NH : {64, 128, 256, 512, 1024}) {
        const double unit = perfect_peak(NH, kScoreBandwidth * NH);
        const double chance = chance_coherence(NH);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", frame " + std::to_string(NH));
            const double peak = c.peak < 0.0 ? unit : c.peak * chance * unit;
            const double runnerUp =
                c.runnerUp < 0.0 ? std::numeric_limits<double>::quiet_NaN() : c.runnerUp * chance * unit;
            EXPECT_NEAR(refined_confidence(peak, runnerUp, NH), c.confidence, 1e-9);
        }
    }
}

// Monotone: more peak never lowers it, a stronger runner-up never raises it.
TEST(SubpixelConfidence, GrowsWithThePeakAndFallsWithTheRunnerUp) {
    for (const int NH : {64, 1024}) {
        const double unit = perfect_peak(NH, kScoreBandwidth * NH);
        double previous = 0.0;
        for (double share = 0.01; share <= 1.0; share += 0.01) {
            const double confidence = refined_confidence(share * unit, 0.3 * share * unit, NH);
            EXPECT_GE(confidence, previous) << share;
            EXPECT_LE(confidence, 1.0);
            previous = confidence;
        }
        previous = 1.0;
        for (double share = 0.0; share <= 1.2; share += 0.01) {
            const double confidence = refined_confidence(0.8 * unit, share * unit, NH);
            EXPECT_LE(confidence, previous) << share;
            EXPECT_GE(confidence, 0.0);
            previous = confidence;
        }
    }
}

}  // namespace
