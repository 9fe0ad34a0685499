// Padded complex component stacks: the frame size and where each plane lands in its frames.
#include <cufft.h>
#include <gtest/gtest.h>

#include <vector>

#include "cube_dimensions.h"
#include "device_buffer.h"
#include "frames.h"

namespace {

struct Placement {
    int rows, columns;               // of the cube
    int firstRow, lastRow;           // where the image lies in its frames, inclusive
    int firstColumn, lastColumn;
};

// Plane k of a cube's `components` planes: distinct values, first sample k * 100000 + 1 (exact in
// float32).
std::vector<float> numbered_planes(int rows, int columns, int components) {
    std::vector<float> planes(static_cast<size_t>(components) * rows * columns);
    for (int k = 0; k < components; ++k)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                planes[(static_cast<size_t>(k) * rows + r) * columns + c] = k * 100000.0f + r * 300.0f + c + 1.0f;
    return planes;
}

// Every sample of the stack's frames: the plane inside the placement, its first sample elsewhere,
// and zero imaginary parts throughout.
void expect_stack(const std::vector<cufftComplex>& stack, const std::vector<float>& planes, int NH,
                  const Placement& p) {
    const size_t plane = static_cast<size_t>(p.rows) * p.columns;
    const int components = static_cast<int>(planes.size() / plane);
    int mismatches = 0;
    for (int k = 0; k < components; ++k)
        for (int y = 0; y < NH; ++y)
            for (int x = 0; x < NH; ++x) {
                const cufftComplex z = stack[(static_cast<size_t>(k) * NH + y) * NH + x];
                const bool inside = y >= p.firstRow && y <= p.lastRow && x >= p.firstColumn && x <= p.lastColumn;
                const float expected =
                    inside ? planes[k * plane + (y - p.firstRow) * p.columns + (x - p.firstColumn)] : planes[k * plane];
                if ((z.x != expected || z.y != 0.0f) && ++mismatches <= 5)
                    ADD_FAILURE() << p.rows << "x" << p.columns << " frame " << k << " at " << y << "," << x << ": ("
                                  << z.x << "," << z.y << "), expected " << expected;
            }
    EXPECT_EQ(0, mismatches);
}

void run_placement(const Placement& reference, const Placement& target, int expectedM, int components = 8) {
    ROWS = reference.rows, COLUMNS = reference.columns, BANDS = components;
    ROWS2 = target.rows, COLUMNS2 = target.columns, BANDS2 = components;
    const std::vector<float> planes1 = numbered_planes(ROWS, COLUMNS, components);
    std::vector<float> planes2 = numbered_planes(ROWS2, COLUMNS2, components);
    planes2[0] = 2.5f;
    float* d_pca1 = upload(planes1);
    float* d_pca2 = upload(planes2);
    cufftComplex* d_complex1 = nullptr;
    cufftComplex* d_complex2 = nullptr;
    int m = -1;
    inicia_complex(d_pca1, d_pca2, components, &d_complex1, &d_complex2, &m);
    ASSERT_EQ(expectedM, m);
    const int NH = 1 << m;
    const size_t n = static_cast<size_t>(components) * NH * NH;
    expect_stack(download(d_complex1, n), planes1, NH, reference);
    const std::vector<cufftComplex> stack2 = download(d_complex2, n);
    expect_stack(stack2, planes2, NH, target);
    EXPECT_EQ(2.5f, stack2[0].x);
    EXPECT_EQ(2.5f, stack2[static_cast<size_t>(NH) * NH - 1].x);
    cudaFree(d_pca1);
    cudaFree(d_pca2);
    cudaFree(d_complex1);
    cudaFree(d_complex2);
}

TEST(FrameExponent, SmallestPowerOfTwoNotBelowTheLargestSide) {
    struct Case {
        int largest, m;
    };
    for (const Case c : {Case{100, 7}, Case{128, 7}, Case{129, 8}, Case{300, 9}, Case{512, 9}, Case{513, 10},
                         Case{17, 5}, Case{2, 1}, Case{8192, 13}, Case{65536, 16}})
        EXPECT_EQ(c.m, frame_exponent(c.largest)) << c.largest;
    for (int M = 2; M <= 65536; ++M) {
        int m = 0;
        while ((1 << m) < M) ++m;
        ASSERT_EQ(m, frame_exponent(M)) << M;
    }
}

TEST(PaddedFrames, ImagesOfDifferentSizesShareTheLargerFrame) {
    run_placement({100, 120, 14, 113, 4, 123}, {90, 90, 19, 108, 19, 108}, 7);
}

TEST(PaddedFrames, OddPaddingGoesToTheBottomAndRight) {
    run_placement({11, 13, 2, 12, 1, 13}, {6, 6, 5, 10, 5, 10}, 4);
}

TEST(PaddedFrames, SmallTargetIsPaddedToTheReferenceFrame) {
    run_placement({40, 33, 12, 51, 15, 47}, {20, 17, 22, 41, 23, 39}, 6);
}

TEST(PaddedFrames, PowerOfTwoSideFillsItsFrame) {
    run_placement({64, 64, 0, 63, 0, 63}, {64, 50, 0, 63, 7, 56}, 6);
}

// Cubes of fewer bands give fewer components: a stack holds one frame for each.
TEST(PaddedFrames, StacksHoldAFrameForEachComponent) {
    for (const int components : {1, 3, 7}) {
        SCOPED_TRACE(testing::Message() << components << " components");
        run_placement({40, 33, 12, 51, 15, 47}, {20, 17, 22, 41, 23, 39}, 6, components);
    }
}

}  // namespace
