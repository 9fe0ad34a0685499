// 2-D arrays and texture objects: copies into arrays and their checks, point and bilinear
// fetches at and between texel centres, clamping at the borders, fetches inside kernels.
#include <cuda_runtime.h>
#include <device_launch.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The runtime keeps the last error until it is read, so a test that provokes one on purpose has to
// fetch it with cudaGetLastError before it ends, or TearDown fails it.
class Texture : public ::testing::Test {
protected:
    // Reading the error also clears it, so one left by an earlier test is not blamed on this one.
    void SetUp() override { cudaGetLastError(); }
    void TearDown() override { EXPECT_EQ(cudaGetLastError(), cudaSuccess); }
};

// Two 32-bit float channels, the layout of float2: 8 bytes to a texel, which is what the byte
// widths and pitches below count on.
const cudaChannelFormatDesc kFloat2 = cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindFloat);
const cudaChannelFormatDesc kFloat1 = cudaCreateChannelDesc(32, 0, 0, 0, cudaChannelFormatKindFloat);

// Distinct texel values: channel 0 grows with the column, channel 1 with the row.
float2 texel_value(int k, int m) { return float2{1.5f * k + 0.25f * k * k + 10.0f * m, -3.0f * m + 0.5f * k * m}; }

// Row-major and without padding: texel (k, m) sits at m * w + k, so the pitch of a copy from it is
// w * sizeof(float2). Channel 0 is not linear in the column: in row 0 the step from column 0 to 1
// is 1.75, from 1 to 2 it is 2.25, so interpolating between the wrong pair of columns gives a
// different value.
std::vector<float2> image(int w, int h) {
    std::vector<float2> v(static_cast<size_t>(w) * h);
    for (int m = 0; m < h; ++m)
        for (int k = 0; k < w; ++k) v[static_cast<size_t>(m) * w + k] = texel_value(k, m);
    return v;
}

// The array stays the caller's: the tests destroy the texture first and free the array after it.
// Since the function returns a value, a failed creation is recorded with EXPECT, as gtest's ASSERT
// macros need a void function.
cudaTextureObject_t make_texture(cudaArray_t array, cudaTextureFilterMode filter) {
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = array;
    cudaTextureDesc td = {};
    td.addressMode[0] = cudaAddressModeClamp;
    td.addressMode[1] = cudaAddressModeClamp;
    td.filterMode = filter;
    // Texels come back as the stored floats, without rescaling.
    td.readMode = cudaReadModeElementType;
    // Coordinates count texels: texel k covers k up to k + 1, with its centre at k + 0.5.
    td.normalizedCoords = 0;
    cudaTextureObject_t tex = 0;
    EXPECT_EQ(cudaCreateTextureObject(&tex, &res, &td, nullptr), cudaSuccess);
    return tex;
}

// The weight of the upper texel along an axis as the hardware filters: the coordinate's fraction past
// the texel centre below it, in fixed point of 8 fractional bits.
double hardware_weight(double x) {
    // Floor instead of truncation keeps the fraction in [0, 1) for coordinates below 0.5 too: x =
    // 0 gives -0.5 - (-1) = 0.5.
    const double fraction = x - 0.5 - std::floor(x - 0.5);
    // Example: x = 1.7 has the fraction 0.2, that is 51.2 steps, so the weight is 51/256 =
    // 0.19921875. Rounding can reach 256 steps, so a weight of exactly 1 is possible, and the
    // fetch then returns the upper texel alone.
    return std::round(fraction * 256.0) / 256.0;
}

// Bilinear interpolation, in double, of texel_value around (x - 0.5, y - 0.5) with clamped indices;
// under strict checks with the hardware's weights.
float2 reference_linear(int w, int h, double x, double y) {
    // Subtracting half a texel puts the centres on whole numbers, so the floor below names the
    // lower neighbour and the rest is the weight of the upper one.
    const double xb = x - 0.5, yb = y - 0.5;
    const double k0 = std::floor(xb), m0 = std::floor(yb);
    // Asked on each call, so the reference follows the mode in force when a test compares.
    const bool hardware = cpudevice::strict_checks();
    const double a = hardware ? hardware_weight(x) : xb - k0, b = hardware ? hardware_weight(y) : yb - m0;
    // Clamping happens in double, before the cast, because converting a double outside the range
    // of int is undefined. The two neighbours are clamped separately: beyond a border both become
    // the same texel and the weight along that axis drops out.
    auto at = [&](double k, double m) {
        const int kc = static_cast<int>(std::min(std::max(k, 0.0), w - 1.0));
        const int mc = static_cast<int>(std::min(std::max(m, 0.0), h - 1.0));
        return texel_value(kc, mc);
    };
    const float2 t00 = at(k0, m0), t10 = at(k0 + 1, m0), t01 = at(k0, m0 + 1), t11 = at(k0 + 1, m0 + 1);
    // The four weights add up to 1. The sum is formed in double and rounded to float once, at the
    // end.
    auto mix = [&](float v00, float v10, float v01, float v11) {
        return static_cast<float>((1 - a) * (1 - b) * v00 + a * (1 - b) * v10 + (1 - a) * b * v01 + a * b * v11);
    };
    return float2{mix(t00.x, t10.x, t01.x, t11.x), mix(t00.y, t10.y, t01.y, t11.y)};
}

// Owns a float2 array filled with image(w, h) for the length of a test. A texture made from it is
// destroyed explicitly before the test body ends, thus before the destructor frees the array.
struct Array2 {
    int w, h;
    cudaArray_t array = nullptr;
    Array2(int width, int height) : w(width), h(height) {
        // EXPECT and not ASSERT here and in the destructor: gtest's fatal assertions return from
        // the function, which constructors and destructors do not allow.
        EXPECT_EQ(cudaMallocArray(&array, &kFloat2, w, h), cudaSuccess);
        const std::vector<float2> v = image(w, h);
        // Widths and pitches are in bytes, the height in rows. Pitch and width are equal because
        // the source has no gap between rows.
        EXPECT_EQ(cudaMemcpy2DToArray(array, 0, 0, v.data(), w * sizeof(float2), w * sizeof(float2), h,
                                      cudaMemcpyHostToDevice),
                  cudaSuccess);
    }
    // Runs when the test body ends, before TearDown, so an error left by the free is still noticed
    // there.
    ~Array2() { EXPECT_EQ(cudaFreeArray(array), cudaSuccess); }
};

TEST_F(Texture, ChannelDescriptionHoldsItsFields) {
    // A different width in each of the first three channels makes swapped fields show up.
    const cudaChannelFormatDesc d = cudaCreateChannelDesc(32, 16, 8, 0, cudaChannelFormatKindUnsigned);
    EXPECT_EQ(d.x, 32);
    EXPECT_EQ(d.y, 16);
    EXPECT_EQ(d.z, 8);
    EXPECT_EQ(d.w, 0);
    EXPECT_EQ(d.f, cudaChannelFormatKindUnsigned);
}

TEST_F(Texture, LinearFetchAtTexelCentresReturnsTheTexels) {
    Array2 a(7, 5);
    const cudaTextureObject_t tex = make_texture(a.array, cudaFilterModeLinear);
    for (int m = 0; m < a.h; ++m)
        for (int k = 0; k < a.w; ++k) {
            // At a centre the fraction is 0 on both axes, so the other three neighbours have no
            // weight and the comparison can be exact, with or without strict checks.
            const float2 v = tex2D<float2>(tex, k + 0.5f, m + 0.5f), e = texel_value(k, m);
            EXPECT_EQ(v.x, e.x) << k << "," << m;
            EXPECT_EQ(v.y, e.y) << k << "," << m;
        }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

TEST_F(Texture, LinearFetchInterpolatesBetweenTheFourNeighbours) {
    Array2 a(7, 5);
    const cudaTextureObject_t tex = make_texture(a.array, cudaFilterModeLinear);
    // Halfway between two texels: their mean; the centre of four: the mean of four.
    const float2 h = tex2D<float2>(tex, 3.0f, 2.5f);
    // x = 3.0 lies between the centres of columns 2 and 3, while y = 2.5 is the centre of row 2:
    // (24 + 26.75) / 2 = 25.375. A half is a whole number of 1/256 steps, so this holds in both
    // modes.
    EXPECT_FLOAT_EQ(h.x, 0.5f * (texel_value(2, 2).x + texel_value(3, 2).x));
    const float2 q = tex2D<float2>(tex, 4.0f, 3.0f);
    // Columns 3 and 4, rows 2 and 3: (-3 - 2 - 4.5 - 3) / 4 = -3.125.
    EXPECT_FLOAT_EQ(q.y, 0.25f * (texel_value(3, 2).y + texel_value(4, 2).y + texel_value(3, 3).y + texel_value(4, 3).y));
    // All of these have their four neighbours inside the 7 by 5 image, so clamping plays no part:
    // 6.4 lies between columns 5 and 6, the last two.
    const float points[][2] = {{1.2f, 0.9f}, {3.77f, 2.01f}, {6.4f, 4.45f}, {0.55f, 4.49f}, {5.999f, 1.5001f},
                               {2.25f, 3.75f}};
    for (const auto& p : points) {
        SCOPED_TRACE(testing::Message() << p[0] << "," << p[1]);
        const float2 v = tex2D<float2>(tex, p[0], p[1]), e = reference_linear(a.w, a.h, p[0], p[1]);
        // The tolerance grows with the value but does not fall below 2e-5, so expected values near
        // zero still leave room for rounding.
        EXPECT_NEAR(v.x, e.x, 2e-5f * (1 + std::fabs(e.x)));
        EXPECT_NEAR(v.y, e.y, 2e-5f * (1 + std::fabs(e.y)));
    }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

TEST_F(Texture, CoordinatesBeyondTheBordersAreClamped) {
    Array2 a(6, 4);
    const cudaTextureObject_t tex = make_texture(a.array, cudaFilterModeLinear);
    struct Case {
        float x, y;
        int k, m;  // the texel read
    };
    // In each case the fetch comes down to a single texel, which allows exact comparison: an axis
    // is either at a centre or has both neighbours clamped to the same index. For (4.5, 4.25),
    // column 4 has its centre at 4.5, and rows 3 and 4 both clamp to 3. The coordinates of 1e30
    // are far outside the range of int, so they also cover clamping before any conversion to an
    // index.
    const Case cases[] = {
        {0.5f, 0.5f, 0, 0}, {0.0f, 0.0f, 0, 0},  {-3.0f, 0.5f, 0, 0},   {-1e30f, -1e30f, 0, 0}, {6.0f, 4.0f, 5, 3},
        {9.5f, 3.5f, 5, 3}, {1e30f, 2.5f, 5, 2}, {2.5f, -20.0f, 2, 0}, {4.5f, 4.25f, 4, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        const float2 v = tex2D<float2>(tex, c.x, c.y), e = texel_value(c.k, c.m);
        EXPECT_EQ(v.x, e.x);
        EXPECT_EQ(v.y, e.y);
    }
    // Along the border only the inner coordinate interpolates.
    const float2 edge = tex2D<float2>(tex, -5.0f, 1.75f), e = reference_linear(a.w, a.h, -5.0, 1.75);
    EXPECT_FLOAT_EQ(edge.x, e.x);
    // Checks the reference itself against a value worked out by hand: both columns clamp to 0, and
    // y = 1.75 takes a quarter of row 2, so 0.75 * 10 + 0.25 * 20 = 12.5.
    EXPECT_FLOAT_EQ(0.75f * texel_value(0, 1).x + 0.25f * texel_value(0, 2).x, e.x);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

// CPUDEVICE_CHECKS=strict set (or unset) and the device reset for the scope; the setting before it
// is restored after.
struct ChecksSetting {
    // Members are initialised in this order and before the constructor body, so the old setting is
    // read before apply changes it.
    const char* before = std::getenv("CPUDEVICE_CHECKS");
    // A copy, because setenv and unsetenv may invalidate the string getenv returned. Afterwards
    // the pointer serves just to tell whether the variable was set at all.
    const std::string saved = before ? before : "";
    explicit ChecksSetting(bool strict) { apply(strict ? "strict" : nullptr); }
    ~ChecksSetting() { apply(before ? saved.c_str() : nullptr); }
    // Null removes the variable, which is not the same as setting it to an empty string.
    static void apply(const char* value) {
        if (value)
            setenv("CPUDEVICE_CHECKS", value, 1);
        else
            unsetenv("CPUDEVICE_CHECKS");
        // Comes after the change, so the device starts afresh with the new value in place. A reset
        // drops what lives on the device, so arrays and textures have to be created and released
        // within the scope of one setting.
        cudaDeviceReset();
    }
};

TEST_F(Texture, LinearWeightsHaveEightFractionalBitsUnderStrictChecks) {
    // Channel 0 is the column, channel 1 the row: a fetch between texels reads the texel below plus
    // the weight of the one above, exactly.
    const int w = 8, h = 8;
    // With the index itself as the value, (1 - a) * k + a * (k + 1) is k + a, so subtracting k
    // leaves the weight.
    std::vector<float2> ramps(w * h);
    for (int m = 0; m < h; ++m)
        for (int k = 0; k < w; ++k) ramps[m * w + k] = float2{static_cast<float>(k), static_cast<float>(m)};
    // Fractions on and off the 1/256 steps, ties between steps (1.5 and 2.5 steps: half away from
    // zero), one a hair below a whole texel (weight 1) and one below half a step (weight 0).
    const float coordinates[][2] = {
        {2.5f + 3.0f / 512, 3.5f + 5.0f / 512}, {1.7f, 4.123f}, {6.49999f, 0.5f + 1.0f / 1024},
        {5.0f, 2.5f + 255.0f / 256}, {3.25f + 1e-4f, 6.0f - 1e-3f}, {0.75f + 1.0f / 3, 1.0f + 1.0f / 7},
    };
    for (const bool strict : {false, true}) {
        // Stands first in the round, so that the array and texture are made after its reset and
        // released before the reset in its destructor.
        const ChecksSetting setting(strict);
        cudaArray_t array = nullptr;
        ASSERT_EQ(cudaMallocArray(&array, &kFloat2, w, h), cudaSuccess);
        ASSERT_EQ(cudaMemcpy2DToArray(array, 0, 0, ramps.data(), w * sizeof(float2), w * sizeof(float2), h,
                                      cudaMemcpyHostToDevice),
                  cudaSuccess);
        const cudaTextureObject_t tex = make_texture(array, cudaFilterModeLinear);
        for (const auto& p : coordinates) {
            SCOPED_TRACE(testing::Message() << (strict ? "strict " : "") << p[0] << "," << p[1]);
            const float2 v = tex2D<float2>(tex, p[0], p[1]);
            // The index of the lower neighbour, which is also the value stored there for that
            // axis.
            const double below[2] = {std::floor(p[0] - 0.5), std::floor(p[1] - 0.5)};
            for (int axis = 0; axis < 2; ++axis) {
                // In strict mode the result is a small whole number plus a multiple of 1/256,
                // which float holds exactly, hence the exact comparison. Otherwise 1e-6 covers
                // float rounding, about 5e-7 between neighbouring floats from 4 to 8, yet is far
                // too tight for rounded weights: at 1.7 those are off by about 8e-4.
                const double weight = (axis == 0 ? v.x : v.y) - below[axis];
                if (strict)
                    EXPECT_EQ(weight, hardware_weight(p[axis])) << "axis " << axis;
                else
                    EXPECT_NEAR(weight, p[axis] - 0.5 - below[axis], 1e-6) << "axis " << axis;
            }
        }
        // Both releases have to come before the end of the round, where the setting's destructor
        // resets the device.
        EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
        EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
    }
}

TEST_F(Texture, PointFetchReadsTheTexelUnderTheCoordinate) {
    Array2 a(5, 3);
    const cudaTextureObject_t tex = make_texture(a.array, cudaFilterModePoint);
    // Pairs on either side of an edge: 0.99 reads column 0 and 1.0 column 1, while 4.999 and 5.0
    // both read column 4, the second by clamping.
    const float xs[] = {-2.0f, 0.0f, 0.99f, 1.0f, 2.5f, 4.999f, 5.0f, 40.0f};
    const float ys[] = {-0.5f, 0.2f, 1.0f, 2.9f, 3.5f};
    for (float x : xs)
        for (float y : ys) {
            // Point filtering uses no half-texel shift: the index is the floor of the coordinate,
            // then clamped. For example, -2.0 gives 0 and 40.0 gives 4.
            const int k = std::min(std::max(static_cast<int>(std::floor(x)), 0), a.w - 1);
            const int m = std::min(std::max(static_cast<int>(std::floor(y)), 0), a.h - 1);
            const float2 v = tex2D<float2>(tex, x, y), e = texel_value(k, m);
            EXPECT_EQ(v.x, e.x) << x << "," << y;
            EXPECT_EQ(v.y, e.y) << x << "," << y;
        }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

TEST_F(Texture, SingleChannelTexture) {
    const int w = 4, h = 3;
    std::vector<float> v(w * h);
    for (int i = 0; i < w * h; ++i) v[i] = 2.0f * i;
    cudaArray_t array = nullptr;
    ASSERT_EQ(cudaMallocArray(&array, &kFloat1, w, h), cudaSuccess);
    ASSERT_EQ(cudaMemcpy2DToArray(array, 0, 0, v.data(), w * sizeof(float), w * sizeof(float), h,
                                  cudaMemcpyHostToDevice),
              cudaSuccess);
    const cudaTextureObject_t tex = make_texture(array, cudaFilterModeLinear);
    // The centre of column 1 in row 2, element 2 * 4 + 1 = 9, so 18.
    EXPECT_EQ(tex2D<float>(tex, 1.5f, 2.5f), v[2 * w + 1]);
    // The corner shared by columns 1 and 2 and rows 0 and 1: (2 + 4 + 10 + 12) / 4 = 7.
    EXPECT_FLOAT_EQ(tex2D<float>(tex, 2.0f, 1.0f), 0.25f * (v[0 * w + 1] + v[0 * w + 2] + v[1 * w + 1] + v[1 * w + 2]));
    // Fetching float2 from a one-channel array gives the stored value in x and 0 for the channel
    // the array does not have.
    const float2 two = tex2D<float2>(tex, 3.5f, 0.5f);
    EXPECT_EQ(two.x, v[3]);
    EXPECT_EQ(two.y, 0.0f);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
}

// One fetch per output element over a 2-D grid, as the sampling kernels do.
__global__ void sample(cudaTextureObject_t tex, const float* xs, const float* ys, float2* out, int n) {
    const int i = blockIdx.x * blockDim.x + threadIdx.x;
    const int j = blockIdx.y * blockDim.y + threadIdx.y;
    // The launch is rounded up to whole blocks, so threads past the n by n output leave before
    // they touch xs, ys or out.
    if (i >= n || j >= n) return;
    out[j * n + i] = tex2D<float2>(tex, xs[i], ys[j]);
}

TEST_F(Texture, FetchesInsideAKernelFromADeviceToDeviceCopy) {
    const int w = 9, h = 8, n = 20;
    const std::vector<float2> v = image(w, h);
    // The array is filled from device memory with a padded pitch.
    const size_t pitch = (w + 3) * sizeof(float2);
    // The gaps hold zeros, so a copy that ignored the pitch would bring them into the image and
    // shift the later rows.
    std::vector<char> padded(pitch * h, 0);
    for (int m = 0; m < h; ++m) std::copy_n(reinterpret_cast<const char*>(&v[m * w]), w * sizeof(float2), &padded[m * pitch]);
    char* dSource = nullptr;
    ASSERT_EQ(cudaMalloc(&dSource, padded.size()), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dSource, padded.data(), padded.size(), cudaMemcpyHostToDevice), cudaSuccess);
    cudaArray_t array = nullptr;
    ASSERT_EQ(cudaMallocArray(&array, &kFloat2, w, h), cudaSuccess);
    // The source pitch of 96 bytes and the row width of 72 differ here, unlike in the copies from
    // unpadded host images.
    ASSERT_EQ(cudaMemcpy2DToArray(array, 0, 0, dSource, pitch, w * sizeof(float2), h, cudaMemcpyDeviceToDevice),
              cudaSuccess);
    const cudaTextureObject_t tex = make_texture(array, cudaFilterModeLinear);

    std::vector<float> xs(n), ys(n);
    for (int i = 0; i < n; ++i) {
        // The samples run past both borders: x from -1 to 10.59 over a width of 9, y from -0.7 to
        // 9.37 over a height of 8. Clamping is therefore tested inside the kernel too.
        xs[i] = -1.0f + 0.61f * i;
        ys[i] = -0.7f + 0.53f * i;
    }
    float *dx = nullptr, *dy = nullptr;
    float2* dOut = nullptr;
    ASSERT_EQ(cudaMalloc(&dx, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dy, n * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&dOut, n * n * sizeof(float2)), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dx, xs.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(dy, ys.data(), n * sizeof(float), cudaMemcpyHostToDevice), cudaSuccess);
    // Two by two blocks of 16 by 16 threads make a 32 by 32 grid, enough for n = 20. An n above 32
    // would leave part of the output unwritten unless the grid grows with it.
    LAUNCH(sample, dim3(2, 2), dim3(16, 16))(tex, dx, dy, dOut, n);
    std::vector<float2> out(n * n);
    ASSERT_EQ(cudaMemcpy(out.data(), dOut, out.size() * sizeof(float2), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const float2 e = reference_linear(w, h, xs[i], ys[j]), g = out[j * n + i];
            ASSERT_NEAR(g.x, e.x, 2e-5f * (1 + std::fabs(e.x))) << i << "," << j;
            ASSERT_NEAR(g.y, e.y, 2e-5f * (1 + std::fabs(e.y))) << i << "," << j;
        }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    EXPECT_EQ(cudaFreeArray(array), cudaSuccess);
    // The casts give the list one element type, which the loop over a braced list needs.
    for (void* p : {static_cast<void*>(dSource), static_cast<void*>(dx), static_cast<void*>(dy), static_cast<void*>(dOut)})
        EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(Texture, PartialCopyLandsAtItsOffset) {
    Array2 a(6, 5);
    const float2 patch[2][3] = {{{-1, -2}, {-3, -4}, {-5, -6}}, {{-7, -8}, {-9, -10}, {-11, -12}}};
    // The column offset is in bytes and the row offset in rows: 16 bytes are two texels, so the
    // patch covers columns 2 to 4 of rows 1 and 2.
    ASSERT_EQ(cudaMemcpy2DToArray(a.array, 2 * sizeof(float2), 1, patch, sizeof patch[0], sizeof patch[0], 2,
                                  cudaMemcpyHostToDevice),
              cudaSuccess);
    const cudaTextureObject_t tex = make_texture(a.array, cudaFilterModePoint);
    for (int m = 0; m < a.h; ++m)
        for (int k = 0; k < a.w; ++k) {
            const bool inPatch = k >= 2 && k < 5 && m >= 1 && m < 3;
            // Texel (3, 2), for example, expects patch[1][1], which is (-9, -10). Channel 0 of the
            // image is never negative, so a patch value cannot pass for an image value. The texels
            // around the patch have to keep what Array2 wrote.
            const float2 e = inPatch ? patch[m - 1][k - 2] : texel_value(k, m);
            const float2 v = tex2D<float2>(tex, k + 0.5f, m + 0.5f);
            EXPECT_EQ(v.x, e.x) << k << "," << m;
            EXPECT_EQ(v.y, e.y) << k << "," << m;
        }
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
}

TEST_F(Texture, ArrayAllocationAndCopyArgumentsAreChecked) {
    cudaArray_t array = nullptr;
    const cudaChannelFormatDesc bytes = cudaCreateChannelDesc(8, 0, 0, 0, cudaChannelFormatKindUnsigned);
    const cudaChannelFormatDesc three = cudaCreateChannelDesc(32, 32, 32, 0, cudaChannelFormatKindFloat);
    // Differs from kFloat2 in nothing but the kind, so the refusal must come from the kind.
    const cudaChannelFormatDesc ints = cudaCreateChannelDesc(32, 32, 0, 0, cudaChannelFormatKindSigned);
    struct Alloc {
        const char* what;
        const cudaChannelFormatDesc* desc;
        size_t w, h;
        cudaError_t expected;
    };
    const Alloc allocs[] = {
        {"8-bit channel", &bytes, 4, 4, cudaErrorInvalidChannelDescriptor},
        {"three channels", &three, 4, 4, cudaErrorInvalidChannelDescriptor},
        {"integer channels", &ints, 4, 4, cudaErrorInvalidChannelDescriptor},
        {"no description", nullptr, 4, 4, cudaErrorInvalidValue},
        {"zero width", &kFloat2, 0, 4, cudaErrorInvalidValue},
        {"too wide", &kFloat2, 1u << 20, 1, cudaErrorInvalidValue},
    };
    for (const Alloc& c : allocs) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cudaMallocArray(&array, c.desc, c.w, c.h), c.expected);
        // The code is both returned and kept as the last error. Reading it here checks that and
        // clears it for the next case and for TearDown.
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    EXPECT_EQ(cudaMallocArray(nullptr, &kFloat2, 4, 4), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);

    Array2 a(4, 3);  // rows of 32 bytes
    std::vector<char> host(1024);
    char* d = nullptr;
    // Exactly three rows of 32 bytes, so a tightly packed copy of the whole array just fits.
    ASSERT_EQ(cudaMalloc(&d, 96), cudaSuccess);
    struct Copy {
        const char* what;
        cudaArray_t dst;
        size_t wOffset, hOffset;
        const void* src;
        size_t spitch, width, height;
        cudaMemcpyKind kind;
        cudaError_t expected;
        // Under strict checks a source that starts in its allocation and runs past its end ends
        // the process instead, with this message.
        const char* strictFault = nullptr;
    };
    // An address that cudaMallocArray did not return, to check that unknown handles are refused by
    // the copy and by the free.
    cudaArray_t bogus = reinterpret_cast<cudaArray_t>(host.data());
    // The last row counts with its width, not its pitch: a pitch of 40 needs 2 * 40 + 32 = 112
    // bytes of the 96, while a pitch of 32 needs exactly 96. Offsets add to the extent: 8 + 32 =
    // 40 bytes exceed the 32-byte row, and 1 + 3 rows exceed 3. The last case ends right on both
    // limits, 24 + 8 = 32 bytes in row 2, and succeeds.
    const Copy copies[] = {
        {"whole array from the device", a.array, 0, 0, d, 32, 32, 3, cudaMemcpyDeviceToDevice, cudaSuccess},
        {"source past its allocation", a.array, 0, 0, d, 40, 32, 3, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue,
         "cudaMemcpy2DToArray, operand src: 112 bytes at .* run past the end of its allocation of 96 bytes"},
        {"host memory as the device source", a.array, 0, 0, host.data(), 32, 32, 3, cudaMemcpyDeviceToDevice,
         cudaErrorInvalidValue},
        {"rows wider than the array", a.array, 0, 0, host.data(), 64, 40, 1, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"offset pushes past the row end", a.array, 8, 0, host.data(), 32, 32, 1, cudaMemcpyHostToDevice,
         cudaErrorInvalidValue},
        {"too many rows", a.array, 0, 1, host.data(), 32, 32, 3, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"pitch below the width", a.array, 0, 0, host.data(), 16, 32, 2, cudaMemcpyHostToDevice,
         cudaErrorInvalidPitchValue},
        {"to the host", a.array, 0, 0, host.data(), 32, 32, 3, cudaMemcpyDeviceToHost, cudaErrorInvalidMemcpyDirection},
        {"unknown array", bogus, 0, 0, host.data(), 32, 32, 3, cudaMemcpyHostToDevice, cudaErrorInvalidResourceHandle},
        {"null source", a.array, 0, 0, nullptr, 32, 32, 3, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"last row, last texel", a.array, 24, 2, host.data(), 8, 8, 1, cudaMemcpyHostToDevice, cudaSuccess},
    };
    // In this style gtest runs the binary again for the child process instead of going on from a
    // plain fork, which matters when the parent may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.what);
        // The call ends the process here, so it runs in a child whose exit status and message are
        // checked. The parent made no failing call and has no error to read, hence the continue.
        if (cpudevice::strict_checks() && c.strictFault) {
            EXPECT_EXIT(cudaMemcpy2DToArray(c.dst, c.wOffset, c.hOffset, c.src, c.spitch, c.width, c.height, c.kind),
                        ::testing::ExitedWithCode(cpudevice::kStrictFailureStatus), c.strictFault);
            continue;
        }
        EXPECT_EQ(cudaMemcpy2DToArray(c.dst, c.wOffset, c.hOffset, c.src, c.spitch, c.width, c.height, c.kind), c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    EXPECT_EQ(cudaFreeArray(bogus), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    // Freeing null is accepted and leaves no error behind, which TearDown would report.
    EXPECT_EQ(cudaFreeArray(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(Texture, TextureSettingsOutsideTheSupportedSetAreRefused) {
    Array2 a(4, 4);
    cudaResourceDesc res = {};
    res.resType = cudaResourceTypeArray;
    res.res.array.array = a.array;
    // Zeroed first, so normalizedCoords is 0 without being set.
    cudaTextureDesc good = {};
    good.addressMode[0] = good.addressMode[1] = cudaAddressModeClamp;
    good.filterMode = cudaFilterModeLinear;
    good.readMode = cudaReadModeElementType;

    struct Case {
        const char* what;
        // Alters one setting of an otherwise valid pair. The lambdas capture nothing, so they
        // convert to plain function pointers.
        void (*change)(cudaResourceDesc&, cudaTextureDesc&);
        cudaError_t expected;
    };
    const Case cases[] = {
        {"wrap addressing", [](cudaResourceDesc&, cudaTextureDesc& t) { t.addressMode[0] = cudaAddressModeWrap; },
         cudaErrorInvalidValue},
        {"border addressing", [](cudaResourceDesc&, cudaTextureDesc& t) { t.addressMode[1] = cudaAddressModeBorder; },
         cudaErrorInvalidValue},
        {"normalized coordinates", [](cudaResourceDesc&, cudaTextureDesc& t) { t.normalizedCoords = 1; },
         cudaErrorInvalidValue},
        {"normalized reads", [](cudaResourceDesc&, cudaTextureDesc& t) { t.readMode = cudaReadModeNormalizedFloat; },
         cudaErrorInvalidValue},
        {"linear memory", [](cudaResourceDesc& r, cudaTextureDesc&) { r.resType = cudaResourceTypeLinear; },
         cudaErrorInvalidValue},
        {"no array", [](cudaResourceDesc& r, cudaTextureDesc&) { r.res.array.array = nullptr; },
         cudaErrorInvalidResourceHandle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies for each case, so that the changes do not add up.
        cudaResourceDesc r = res;
        cudaTextureDesc t = good;
        c.change(r, t);
        cudaTextureObject_t tex = 0;
        EXPECT_EQ(cudaCreateTextureObject(&tex, &r, &t, nullptr), c.expected);
        EXPECT_EQ(cudaGetLastError(), c.expected);
    }
    cudaTextureObject_t tex = 0;
    // The unchanged settings are accepted, which ties the refusals above to the single changes.
    EXPECT_EQ(cudaCreateTextureObject(&tex, &res, &good, nullptr), cudaSuccess);
    // 0 stands for no texture: a created object must differ from it, and destroying 0 succeeds
    // without doing harm to the error state.
    EXPECT_NE(tex, 0u);
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaSuccess);
    // A handle is no longer known once destroyed, so the second call is refused, and its error has
    // to be read before TearDown.
    EXPECT_EQ(cudaDestroyTextureObject(tex), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaDestroyTextureObject(0), cudaSuccess);
}

}  // namespace
