// cuFFT of the platform: transforms against a direct DFT in double precision, the result
// layout, bit-identical repeats whatever the thread count, and the plan and execution errors.
#include <cufft.h>
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

#include "device_buffer.h"

namespace {

using Complex = std::complex<double>;

// `count` independent transforms of rows x cols samples each; a 1-D plan has rows = 1.
struct Shape {
    int count, rows, cols;
    // The cast comes before the multiplication, so the product is formed in size_t. A 4096 x 4096
    // frame counts 16,777,216 samples.
    size_t transformSize() const { return static_cast<size_t>(rows) * cols; }
    size_t total() const { return transformSize() * count; }
};

// Fills both parts of each sample from one seeded generator, so the same seed reproduces the same
// data within a build. The tests rely on this when they run one input through several plans and
// buffers.
std::vector<cufftComplex> random_samples(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<cufftComplex> v(n);
    for (auto& z : v) z = make_cuComplex(u(rng), u(rng));
    return v;
}

// exp(sign·2πi·j/n) for j = 0 … n−1, so that every exponent k·m is reduced exactly modulo n.
std::vector<Complex> twiddles(int n, int sign) {
    std::vector<Complex> w(n);
    // The table covers exactly one period. For n = 1 it is the single factor 1, which makes that
    // axis drop out of the sum in direct_dft.
    for (int j = 0; j < n; ++j) w[j] = std::polar(1.0, sign * 2.0 * M_PI * j / n);
    return w;
}

// X[u][v] = Σ_r Σ_c x[r][c]·exp(sign·2πi·(u·r/rows + v·c/cols)), summed directly.
std::vector<Complex> direct_dft(const std::vector<cufftComplex>& x, const Shape& s, int sign) {
    const auto wr = twiddles(s.rows, sign), wc = twiddles(s.cols, sign);
    std::vector<Complex> out(s.total());
    for (int t = 0; t < s.count; ++t) {
        const cufftComplex* in = x.data() + t * s.transformSize();
        for (int u = 0; u < s.rows; ++u)
            for (int v = 0; v < s.cols; ++v) {
                Complex sum = 0.0;
                for (int r = 0; r < s.rows; ++r) {
                    // The column sum of one row is finished first and then multiplied once by that
                    // row's factor, so the row twiddle stays out of the innermost loop. A 1-D
                    // shape has a single row with factor 1 and reduces to the plain sum over c.
                    Complex row = 0.0;
                    // The exponent is widened to long before the multiplication and then wrapped
                    // into the table. For cols = 48, v = 47 and c = 47 the product 2209 wraps to
                    // index 1.
                    for (int c = 0; c < s.cols; ++c)
                        row += Complex(in[r * s.cols + c].x, in[r * s.cols + c].y) *
                               wc[(static_cast<long>(v) * c) % s.cols];
                    sum += row * wr[(static_cast<long>(u) * r) % s.rows];
                }
                out[t * s.transformSize() + u * s.cols + v] = sum;
            }
    }
    return out;
}

// Returns the largest complex distance between result and reference. The length is taken from
// want, so got must point at no fewer samples than that; an empty reference gives 0.
double max_error(const cufftComplex* got, const std::vector<Complex>& want) {
    double e = 0.0;
    for (size_t i = 0; i < want.size(); ++i) e = std::max(e, std::abs(Complex(got[i].x, got[i].y) - want[i]));
    return e;
}

// Compares representation and not value, so 0.0 and -0.0 count as different. The size test comes
// first and keeps memcmp inside both vectors.
bool same_bits(const std::vector<cufftComplex>& a, const std::vector<cufftComplex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(cufftComplex)) == 0;
}

struct FftCase {
    bool twoD;
    int nx;     // 2-D: rows (slow index); 1-D: transform length
    int other;  // 2-D: columns (ny, fast index); 1-D: batch
    // The meaning of the second number depends on the plan kind: {true, 3, 5} becomes one
    // transform of 3 rows by 5 columns, while {false, 12, 20} becomes 20 transforms of 1 row by 12
    // columns.
    Shape shape() const { return twoD ? Shape{1, nx, other} : Shape{other, 1, nx}; }
};

// Passes the library's result through unchanged for the caller to assert on. After success the
// caller owns the handle and has to destroy it.
cufftResult make_plan(cufftHandle* plan, const FftCase& c) {
    return c.twoD ? cufftPlan2d(plan, c.nx, c.other, CUFFT_C2C) : cufftPlan1d(plan, c.nx, CUFFT_C2C, c.other);
}

// Each case runs both directions, in place and out of place, on aligned data and on data one
// sample past an aligned start.
const FftCase kFftCases[] = {
    {true, 1, 1},    {true, 1, 8},   {true, 8, 1},    {true, 2, 2},    {true, 3, 3},   {true, 3, 5},
    {true, 8, 16},   {true, 16, 8},  {true, 12, 12},  {true, 12, 48},  {true, 48, 12}, {true, 17, 33},
    {true, 40, 56},  {true, 1, 48},  {true, 48, 1},   {true, 64, 64},  {true, 16, 64}, {false, 1, 1},
    {false, 3, 4},   {false, 5, 1},  {false, 12, 20}, {false, 16, 1},  {false, 48, 17}, {false, 64, 33},
    {false, 2048, 1}, {false, 7, 100},
};

TEST(Cufft, MatchesDirectDftInBothDirectionsInAndOutOfPlace) {
    for (const FftCase& c : kFftCases) {
        const Shape s = c.shape();
        SCOPED_TRACE(testing::Message() << (c.twoD ? "2-D " : "1-D ") << c.nx << " x " << c.other);
        // One plan per case serves all eight runs below (two directions, two placements, two
        // offsets), so the runs also show that executing a plan leaves it fit for reuse with other
        // pointers and directions.
        cufftHandle plan;
        ASSERT_EQ(make_plan(&plan, c), CUFFT_SUCCESS);
        const auto input = random_samples(s.total(), 7u + c.nx * 31u + c.other);
        // The bound scales with the typical output magnitude, which grows as the square root of
        // the transform size, and with the number of samples through the logarithm. For one 64 x
        // 64 transform it is 1e-6 · 64 · 13 = 8.32e-4. The added 1.0 keeps it above zero for a
        // single sample, whose logarithm is 0.
        const double tolerance = 1e-6 * std::sqrt(double(s.transformSize())) * (1.0 + std::log2(double(s.total())));
        for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
            const auto want = direct_dft(input, s, direction == CUFFT_FORWARD ? -1 : 1);
            for (bool inPlace : {true, false})
                for (size_t offset : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << "direction " << direction << (inPlace ? " in" : " out of")
                                                    << " place, offset " << offset);
                    // With offset 1 a zero sample precedes the data, and the pointers passed to
                    // the transform skip it. The buffers are rebuilt for every run because an
                    // in-place transform overwrites its input.
                    std::vector<cufftComplex> padded(s.total() + offset, make_cuComplex(0.0f, 0.0f));
                    std::copy(input.begin(), input.end(), padded.begin() + offset);
                    DeviceBuffer<cufftComplex> in(padded), out(padded.size());
                    cufftComplex* dst = inPlace ? in.p + offset : out.p + offset;
                    ASSERT_EQ(cufftExecC2C(plan, in.p + offset, dst, direction), CUFFT_SUCCESS);
                    const auto got = (inPlace ? in : out).download();
                    EXPECT_LE(max_error(got.data() + offset, want), tolerance);
                    // The comparison spans the whole padded buffer, so it also covers the sample
                    // in front of the shifted input.
                    if (!inPlace) EXPECT_TRUE(same_bits(in.download(), padded)) << "input changed";
                }
        }
        EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    }
}

// cuFFT's layout: nx is the slow index. A single 1 at row r, column c of an nx x ny frame gives
// exp(−2πi(u·r/nx + v·c/ny)) at (u, v); the inverse of that is nx·ny at (r, c) and 0 elsewhere.
TEST(Cufft, ImpulseAtLargestSize) {
    // The row and column of the impulse differ so that swapped axes show up: at u = 1, v = 0 the
    // right exponent is 5, and a transposed result would have 7. A known closed form stands in for
    // direct_dft, whose quadratic cost is out of reach at this size.
    const int n = 4096, r = 5, c = 7;
    std::vector<cufftComplex> frame(static_cast<size_t>(n) * n, make_cuComplex(0.0f, 0.0f));
    frame[r * n + c] = make_cuComplex(1.0f, 0.0f);
    DeviceBuffer<cufftComplex> d(frame);
    cufftHandle plan;
    ASSERT_EQ(cufftPlan2d(&plan, n, n, CUFFT_C2C), CUFFT_SUCCESS);
    ASSERT_EQ(cufftExecC2C(plan, d.p, d.p, CUFFT_FORWARD), CUFFT_SUCCESS);
    auto spectrum = d.download();
    double e = 0.0;
    // Checks a sample of the spectrum. The step 97 is odd and so shares no factor with 4096, which
    // makes the visited positions move through every column instead of staying on a few.
    for (size_t i = 0; i < spectrum.size(); i += 97) {
        const long u = static_cast<long>(i) / n, v = static_cast<long>(i) % n;
        // Both sides are n, so the two fractions share a denominator and their numerators can be
        // added and reduced modulo n in integers before the angle is formed.
        const Complex want = std::polar(1.0, -2.0 * M_PI * double((u * r + v * c) % n) / n);
        e = std::max(e, std::abs(Complex(spectrum[i].x, spectrum[i].y) - want));
    }
    EXPECT_LE(e, 1e-4);
    // Runs on the spectrum left in place by the forward call, so the order of the two executions
    // matters. Nothing divides by the frame size, hence the expected peak of 4096 · 4096 =
    // 16,777,216 at index 5 · 4096 + 7 = 20487.
    ASSERT_EQ(cufftExecC2C(plan, d.p, d.p, CUFFT_INVERSE), CUFFT_SUCCESS);
    const auto back = d.download();
    for (size_t i = 0; i < back.size(); ++i) {
        const double want = i == static_cast<size_t>(r * n + c) ? double(n) * n : 0.0;
        // The allowance of 1.0 is absolute but small beside the peak, about 6e-8 of it. The loop
        // stops at the first bad sample, since a broken transform could otherwise report millions.
        if (std::abs(Complex(back[i].x, back[i].y) - want) > 1.0) {
            ADD_FAILURE() << "sample " << i << " is " << back[i].x << " + " << back[i].y << "i, want " << want;
            break;
        }
    }
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
}

// The same input gives the same bits from a fresh plan, a reused plan and any thread count.
TEST(Cufft, RepeatRunsAreBitIdenticalWhateverTheThreadCount) {
    const FftCase cases[] = {{true, 256, 256}, {true, 96, 200}, {false, 48, 1000}};
    const int threadCounts[] = {1, 3, omp_get_max_threads()};
    // Read before the loop changes the setting, and put back at the end so that later tests in the
    // process run with the original thread count.
    const int saved = omp_get_max_threads();
    for (const FftCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.nx << " x " << c.other);
        const auto input = random_samples(c.shape().total(), 99u);
        for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
            // Holds the reference for one case and direction. It lives outside the thread loop, so
            // runs with 3 threads and with the maximum are compared with the first single-threaded
            // run.
            std::vector<cufftComplex> first;
            for (int threads : threadCounts) {
                omp_set_num_threads(threads);
                cufftHandle plan;
                ASSERT_EQ(make_plan(&plan, c), CUFFT_SUCCESS);
                for (int repeat = 0; repeat < 2; ++repeat) {
                    // The transform is in place, so the second repeat needs a fresh upload of the
                    // input; otherwise it would transform the previous result.
                    DeviceBuffer<cufftComplex> d(input);
                    ASSERT_EQ(cufftExecC2C(plan, d.p, d.p, direction), CUFFT_SUCCESS);
                    const auto got = d.download();
                    if (first.empty()) first = got;
                    EXPECT_TRUE(same_bits(got, first)) << threads << " threads, repeat " << repeat;
                }
                EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
            }
        }
    }
    omp_set_num_threads(saved);
}

TEST(Cufft, PlanCreationRefusesBadArguments) {
    struct Case {
        const char* what;
        bool twoD;
        // For a 2-D entry these are rows and columns, for a 1-D entry length and batch, in the
        // order in which the call below hands them over.
        int a, b;
        cufftType type;
        cufftResult want;
    };
    const Case cases[] = {
        {"2-D zero rows", true, 0, 8, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"2-D negative columns", true, 8, -1, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"2-D real-to-complex", true, 8, 8, CUFFT_R2C, CUFFT_INVALID_TYPE},
        // 0x2b lies among the type codes (so it is a value the enumeration can hold) but names none.
        {"2-D unknown type", true, 8, 8, static_cast<cufftType>(0x2b), CUFFT_INVALID_TYPE},
        {"1-D zero length", false, 0, 1, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"1-D zero batch", false, 8, 0, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"1-D complex-to-real", false, 8, 1, CUFFT_C2R, CUFFT_INVALID_TYPE},
    };
    for (const Case& c : cases) {
        // Every entry expects a refusal, so no plan comes into being here and the loop destroys
        // none.
        cufftHandle plan = -12345;
        const cufftResult got =
            c.twoD ? cufftPlan2d(&plan, c.a, c.b, c.type) : cufftPlan1d(&plan, c.a, c.type, c.b);
        EXPECT_EQ(got, c.want) << c.what;
    }
    EXPECT_EQ(cufftPlan2d(nullptr, 8, 8, CUFFT_C2C), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftPlan1d(nullptr, 8, CUFFT_C2C, 1), CUFFT_INVALID_VALUE);
}

// A batched plan: `batch` transforms of rows x cols (rank 1: rows = 1); pad < 0 is the basic
// layout, otherwise the advanced one with that many samples between the transforms in the input
// and pad + 3 in an out-of-place output.
struct BatchCase {
    int rank, rows, cols, batch, pad;
    size_t size() const { return static_cast<size_t>(rows) * cols; }
    // Distance between the first samples of neighbouring transforms. For {2, 17, 33, 4, 5} the
    // size is 561, so inputs start 566 apart and out-of-place outputs 569 apart.
    size_t inDistance() const { return pad < 0 ? size() : size() + pad; }
    // In place, the output lies over the input and must keep its distance. Out of place, the extra
    // 3 makes the two distances differ, so a plan that used one for both would put results in the
    // wrong position.
    size_t outDistance(bool inPlace) const { return pad < 0 || inPlace ? inDistance() : size() + pad + 3; }
};

cufftResult make_batched_plan(cufftHandle* plan, const BatchCase& c, bool inPlace) {
    int n[2] = {c.rows, c.cols};
    // For rank 1 the pointer skips the row count, so the library sees the column count as the
    // single side.
    int* sides = c.rank == 2 ? n : n + 1;
    // A null embed selects the basic, tightly packed layout. Otherwise the embedding equals the
    // sides, so rows stay contiguous and the padding falls between transforms and not between
    // rows.
    int* embed = c.pad < 0 ? nullptr : sides;
    return cufftPlanMany(plan, c.rank, sides, embed, 1, static_cast<int>(c.inDistance()), embed, 1,
                         static_cast<int>(c.outDistance(inPlace)), CUFFT_C2C, c.batch);
}

// Small and large frames (the parallel path), odd distances (items of another alignment), 1-D
// batches, out of place with other distances: every transform of a batched plan has the bits a
// plan of one gives it on the same data, and agrees with a direct DFT.
TEST(Cufft, BatchedPlanGivesEachTransformTheBitsOfASinglePlan) {
    const BatchCase cases[] = {
        {2, 64, 64, 3, -1}, {2, 17, 33, 4, 5}, {2, 12, 48, 2, 0}, {2, 48, 12, 5, -1},
        {2, 128, 128, 3, -1}, {2, 1, 8, 2, -1}, {1, 1, 48, 7, -1}, {1, 1, 100, 3, 1},
    };
    for (const BatchCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "rank " << c.rank << ", " << c.rows << " x " << c.cols << ", batch "
                                        << c.batch << ", pad " << c.pad);
        cufftHandle single;
        ASSERT_EQ(c.rank == 2 ? cufftPlan2d(&single, c.rows, c.cols, CUFFT_C2C)
                              : cufftPlan1d(&single, c.cols, CUFFT_C2C, 1),
                  CUFFT_SUCCESS);
        const Shape shape{1, c.rows, c.cols};
        const double tolerance = 1e-6 * std::sqrt(double(c.size())) * (1.0 + std::log2(double(c.size())));
        // The gaps are filled with random values too, so a transform that strayed into them would
        // disagree with the direct DFT.
        const auto input = random_samples(c.inDistance() * c.batch, 3u + c.rows * 7u + c.cols + c.batch);
        for (bool inPlace : {true, false})
            for (int direction : {CUFFT_FORWARD, CUFFT_INVERSE}) {
                SCOPED_TRACE(testing::Message() << (inPlace ? "in" : "out of") << " place, direction " << direction);
                cufftHandle batched;
                ASSERT_EQ(make_batched_plan(&batched, c, inPlace), CUFFT_SUCCESS);
                DeviceBuffer<cufftComplex> in(input), out(c.outDistance(inPlace) * c.batch);
                ASSERT_EQ(cufftExecC2C(batched, in.p, inPlace ? in.p : out.p, direction), CUFFT_SUCCESS);
                const auto got = (inPlace ? in : out).download();
                // The plan of one, in place or not as the batch is, on each transform where it lies.
                DeviceBuffer<cufftComplex> alone(input), aloneOut(c.outDistance(inPlace) * c.batch);
                for (int b = 0; b < c.batch; ++b) {
                    // The single plan works at the same offset within its buffer as the batch
                    // does. For {2, 17, 33, 4, 5}, transform 2 starts at sample 1132 in the input
                    // and, out of place, at 1138 in the output.
                    cufftComplex* item = alone.p + b * c.inDistance();
                    cufftComplex* itemOut = inPlace ? item : aloneOut.p + b * c.outDistance(inPlace);
                    ASSERT_EQ(cufftExecC2C(single, item, itemOut, direction), CUFFT_SUCCESS);
                }
                const auto want = (inPlace ? alone : aloneOut).download();
                for (int b = 0; b < c.batch; ++b) {
                    const cufftComplex* mine = got.data() + b * c.outDistance(inPlace);
                    const cufftComplex* theirs = want.data() + b * c.outDistance(inPlace);
                    // Compares just the samples of the transform itself; what an output buffer
                    // holds in the gaps is not examined.
                    EXPECT_EQ(std::memcmp(mine, theirs, c.size() * sizeof(cufftComplex)), 0) << "transform " << b;
                    // Cuts one transform out without its gap, because direct_dft expects packed
                    // data and shape describes a single transform.
                    const std::vector<cufftComplex> itemInput(input.begin() + b * c.inDistance(),
                                                              input.begin() + b * c.inDistance() + c.size());
                    EXPECT_LE(max_error(mine, direct_dft(itemInput, shape, direction == CUFFT_FORWARD ? -1 : 1)),
                              tolerance)
                        << "transform " << b;
                }
                if (!inPlace) EXPECT_TRUE(same_bits(in.download(), input)) << "input changed";
                EXPECT_EQ(cufftDestroy(batched), CUFFT_SUCCESS);
            }
        EXPECT_EQ(cufftDestroy(single), CUFFT_SUCCESS);
    }
}

TEST(Cufft, BatchedPlanCreationRefusesBadArguments) {
    struct Case {
        const char* what;
        int rank;
        int n0, n1;
        bool embedded;
        int stride, embed1, batch;
        cufftType type;
        cufftResult want;
    };
    const Case cases[] = {
        {"rank 0", 0, 8, 8, false, 1, 8, 2, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"rank 4", 4, 8, 8, false, 1, 8, 2, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"zero rows", 2, 0, 8, false, 1, 8, 2, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"negative columns", 2, 8, -3, false, 1, 8, 2, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"zero batch", 2, 8, 8, false, 1, 8, 0, CUFFT_C2C, CUFFT_INVALID_SIZE},
        {"real-to-complex", 2, 8, 8, false, 1, 8, 2, CUFFT_R2C, CUFFT_INVALID_TYPE},
        {"rank 3", 3, 8, 8, false, 1, 8, 2, CUFFT_C2C, CUFFT_NOT_SUPPORTED},
        {"stride 2", 2, 8, 8, true, 2, 8, 2, CUFFT_C2C, CUFFT_NOT_SUPPORTED},
        {"rows embedded wider", 2, 8, 8, true, 1, 10, 2, CUFFT_C2C, CUFFT_NOT_SUPPORTED},
        // The basic layout ignores strides.
        {"stride ignored", 2, 8, 8, false, 2, 10, 2, CUFFT_C2C, CUFFT_SUCCESS},
    };
    for (const Case& c : cases) {
        // The array has three sides, enough for ranks up to 3. The rank 4 entry therefore depends
        // on the rank being refused before the sides are read.
        int n[3] = {c.n0, c.n1, 8};
        // An embed1 of 8 equals the row length of 8, while 10 would leave two unused samples after
        // each row, the layout that is expected to be unsupported.
        int embed[3] = {c.n0, c.embed1, 8};
        // Without embedding a null goes in for both input and output, so the embed1 value of such
        // an entry never reaches the library.
        int* e = c.embedded ? embed : nullptr;
        cufftHandle plan = -12345;
        EXPECT_EQ(cufftPlanMany(&plan, c.rank, n, e, c.stride, 64, e, c.stride, 64, c.type, c.batch), c.want) << c.what;
        // The entry that succeeds leaves a live plan, which has to be released; the refused ones
        // leave nothing to destroy.
        if (c.want == CUFFT_SUCCESS) EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    }
    int n[2] = {8, 8};
    EXPECT_EQ(cufftPlanMany(nullptr, 2, n, nullptr, 1, 64, nullptr, 1, 64, CUFFT_C2C, 2), CUFFT_INVALID_VALUE);
    cufftHandle plan;
    // The handle pointer is valid here, so the missing array of sides is the one bad argument.
    EXPECT_EQ(cufftPlanMany(&plan, 2, nullptr, nullptr, 1, 64, nullptr, 1, 64, CUFFT_C2C, 2), CUFFT_INVALID_VALUE);
}

TEST(Cufft, ExecutionRefusesBadHandlesDirectionsAndData) {
    DeviceBuffer<cufftComplex> d(std::vector<cufftComplex>(64, make_cuComplex(1.0f, 0.0f)));
    cufftHandle plan;
    ASSERT_EQ(cufftPlan2d(&plan, 8, 8, CUFFT_C2C), CUFFT_SUCCESS);
    // The valid directions are CUFFT_FORWARD (-1) and CUFFT_INVERSE (1), so 0 and 2 lie just
    // outside them on either side of the inverse.
    EXPECT_EQ(cufftExecC2C(plan, d.p, d.p, 0), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftExecC2C(plan, d.p, d.p, 2), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftExecC2C(plan, nullptr, d.p, CUFFT_FORWARD), CUFFT_INVALID_VALUE);
    EXPECT_EQ(cufftExecC2C(plan, d.p, nullptr, CUFFT_FORWARD), CUFFT_INVALID_VALUE);
    // Follows the four refused calls and precedes any other use of the buffer, so a changed sample
    // can come only from one of them.
    EXPECT_TRUE(same_bits(d.download(), std::vector<cufftComplex>(64, make_cuComplex(1.0f, 0.0f))))
        << "a refused execution changed the data";
    EXPECT_EQ(cufftExecC2C(plan + 1000, d.p, d.p, CUFFT_FORWARD), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_SUCCESS);
    // The handle is stale from here on: both executing it and destroying it a second time must be
    // answered with an error.
    EXPECT_EQ(cufftExecC2C(plan, d.p, d.p, CUFFT_FORWARD), CUFFT_INVALID_PLAN);
    EXPECT_EQ(cufftDestroy(plan), CUFFT_INVALID_PLAN);
}

TEST(Cufft, PlansAreDistinctAndIndependent) {
    cufftHandle small, large;
    ASSERT_EQ(cufftPlan2d(&small, 4, 4, CUFFT_C2C), CUFFT_SUCCESS);
    ASSERT_EQ(cufftPlan2d(&large, 32, 32, CUFFT_C2C), CUFFT_SUCCESS);
    EXPECT_NE(small, large);
    // Destroyed before the large plan first runs, so state wrongly shared between the two would
    // show in the result below.
    EXPECT_EQ(cufftDestroy(small), CUFFT_SUCCESS);
    // A constant frame transforms to its sum at (0, 0) and zero elsewhere.
    DeviceBuffer<cufftComplex> d(std::vector<cufftComplex>(32 * 32, make_cuComplex(1.0f, 0.0f)));
    ASSERT_EQ(cufftExecC2C(large, d.p, d.p, CUFFT_FORWARD), CUFFT_SUCCESS);
    const auto got = d.download();
    // The sum of 32 · 32 ones is 1024, which float represents exactly; the remaining bins are held
    // to a small absolute bound because cancellation may leave rounding residue.
    EXPECT_FLOAT_EQ(got[0].x, 1024.0f);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LE(std::abs(Complex(got[i].x, got[i].y)), 1e-3) << i;
    EXPECT_EQ(cufftDestroy(large), CUFFT_SUCCESS);
}

}  // namespace
