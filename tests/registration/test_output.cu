// Registered output: the files of both branches (names, sizes, which band each snapshot shows, the
// registered cube), written in a temporary folder.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cube_dimensions.h"
#include "output.h"
#include "process.h"
#include "readmat_libmatio.h"
#include "resample.h"
#include "snapshots.h"

namespace {

// Runs the body with the temporary folder as the current directory.
class InFolder {
public:
    explicit InFolder(const std::string& path) {
        previous_ = getcwd(nullptr, 0);
        EXPECT_EQ(chdir(path.c_str()), 0);
    }
    ~InFolder() {
        EXPECT_EQ(chdir(previous_), 0);
        free(previous_);
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    char* previous_;
};

struct Pgm {
    int width = 0, height = 0;
    std::vector<uint8_t> raster;
};

Pgm read_pgm(const std::string& path) {
    Pgm pgm;
    const std::string bytes = read_file(path);
    int maxval = 0, consumed = 0;
    EXPECT_EQ(sscanf(bytes.c_str(), "P5\n#CREADOR Brudel\n%d %d\n%d\n%n", &pgm.width, &pgm.height, &maxval, &consumed),
              3)
        << path;
    EXPECT_EQ(maxval, 255);
    pgm.raster.assign(bytes.begin() + consumed, bytes.end());
    return pgm;
}

// Band `band` of a cube of w x h per band.
std::vector<float> band_of(const std::vector<float>& cube, int w, int h, int band) {
    const size_t n = static_cast<size_t>(w) * h;
    return std::vector<float>(cube.begin() + band * n, cube.begin() + (band + 1) * n);
}

void range_of(const std::vector<float>& band, double* maximum, double* minimum) {
    *maximum = *minimum = band[0];
    for (float v : band) {
        if (v > *maximum) *maximum = v;
        if (v < *minimum) *minimum = v;
    }
}

// Bytes of a band on the grey scale of the given range: truncated, low 8 bits kept.
std::vector<uint8_t> grey_bytes(const std::vector<float>& band, double maximum, double minimum) {
    std::vector<uint8_t> bytes;
    for (float v : band) {
        const double g = ((static_cast<double>(v) - minimum) * 255.0) / (maximum - minimum);
        const bool representable = std::isfinite(g) && g > -2147483649.0 && g < 2147483648.0;
        bytes.push_back(representable ? static_cast<uint8_t>(static_cast<int32_t>(g) & 0xff) : 0);
    }
    return bytes;
}

// A cube of rows x columns x bands placed in the middle of N x N frames.
std::vector<float> framed(const std::vector<float>& cube, int rows, int columns, int bands, int N) {
    std::vector<float> frames(static_cast<size_t>(N) * N * bands, 0.0f);
    const int dr = (N - rows) / 2, dc = (N - columns) / 2;
    for (int b = 0; b < bands; ++b)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c)
                frames[(static_cast<size_t>(b) * N + dr + r) * N + dc + c] =
                    cube[(static_cast<size_t>(b) * rows + r) * columns + c];
    return frames;
}

// Whole numbers; every band has its own level so that a snapshot tells which band it shows.
std::vector<float> banded_cube(int rows, int columns, int bands, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(0, 60);
    std::vector<float> cube(static_cast<size_t>(rows) * columns * bands);
    for (int b = 0; b < bands; ++b)
        for (size_t p = 0; p < static_cast<size_t>(rows) * columns; ++p)
            cube[b * static_cast<size_t>(rows) * columns + p] = static_cast<float>(100 * b + noise(rng));
    return cube;
}

struct OutputCase {
    const char* what;
    int rows, columns, bands;     // reference
    int rows2, columns2, bands2;  // target
    int NH;
    int nameBand;           // band number in every file name
    int targetBand;         // band of the target shown before registration
    int registeredBand;     // band of the registered cube (or frames) shown after registration
};

class RegisteredOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(RegisteredOutput, WritesTheSnapshotsAndTheCubeOfItsBranch) {
    const OutputCase& c = GetParam();
    ROWS = c.rows, COLUMNS = c.columns, BANDS = c.bands;
    ROWS2 = c.rows2, COLUMNS2 = c.columns2, BANDS2 = c.bands2;
    const bool equal = equal_size_run();
    std::vector<float> reference = banded_cube(c.rows, c.columns, c.bands, 1);
    std::vector<float> target = banded_cube(c.rows2, c.columns2, c.bands2, 2);
    const std::vector<float> targetCopy = target;
    TempDir dir;
    testing::internal::CaptureStdout();
    {
        InFolder inside(dir.path());
        write_registered_output(reference.data(), target.data(), c.NH, 1.0, 0.0, 0, 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    const int w = equal ? c.columns2 : c.NH, hgt = equal ? c.rows2 : c.NH;
    const std::vector<float> shownReference =
        equal ? reference : framed(reference, c.rows, c.columns, c.bands, c.NH);
    const std::vector<float> shownTarget = equal ? targetCopy : framed(targetCopy, c.rows2, c.columns2, c.bands2, c.NH);
    double refMax, refMin, tgtMax, tgtMin;
    range_of(band_of(reference, c.columns, c.rows, c.nameBand), &refMax, &refMin);
    range_of(band_of(targetCopy, c.columns2, c.rows2, c.targetBand), &tgtMax, &tgtMin);
    const std::string n = std::to_string(c.nameBand);
    const struct {
        std::string file;
        std::vector<uint8_t> bytes;
    } snapshots[] = {
        {"image1_band" + n + ".pgm", grey_bytes(band_of(shownReference, w, hgt, c.nameBand), refMax, refMin)},
        {"image2_band" + n + ".pgm", grey_bytes(band_of(shownTarget, w, hgt, c.targetBand), tgtMax, tgtMin)},
        {"image2reg_band" + n + ".pgm", grey_bytes(band_of(shownTarget, w, hgt, c.registeredBand), tgtMax, tgtMin)},
    };
    for (const auto& s : snapshots) {
        ASSERT_TRUE(file_exists(dir.file(s.file))) << s.file;
        const Pgm pgm = read_pgm(dir.file(s.file));
        EXPECT_EQ(pgm.width, w) << s.file;
        EXPECT_EQ(pgm.height, hgt) << s.file;
        EXPECT_TRUE(pgm.raster == s.bytes) << s.file << " does not show the expected band";
    }

    ASSERT_TRUE(file_exists(dir.file("image2reg.mat")));
    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    EXPECT_EQ(rows, hgt);
    EXPECT_EQ(columns, w);
    EXPECT_EQ(bands, c.bands2);
    ASSERT_EQ(static_cast<size_t>(rows) * columns * bands, shownTarget.size());
    EXPECT_TRUE(std::vector<float>(registered, registered + shownTarget.size()) == shownTarget);
    free(registered);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, RegisteredOutput,
    ::testing::Values(
        OutputCase{"equal size", 20, 30, 6, 20, 30, 6, 32, 3, 3, 3},
        OutputCase{"odd band count", 20, 30, 5, 20, 30, 5, 32, 2, 2, 2},
        OutputCase{"100x120 against 90x90", 100, 120, 6, 90, 90, 6, 128, 3, 3, 3},
        OutputCase{"10 against 8 bands", 20, 30, 10, 20, 30, 8, 32, 5, 5, 4},
        OutputCase{"target without the middle band", 20, 30, 20, 24, 18, 8, 32, 10, 7, 4},
        OutputCase{"target with more bands", 20, 30, 8, 20, 30, 20, 32, 4, 4, 10}),
    [](const ::testing::TestParamInfo<OutputCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// The result record reaches the resampler as its inverse: factor 1/scale, angle -rotation.
// The registered cube and its snapshot are written from the registration's own pass, each band
// compressed while the next is registered: the files must hold the target under the inverse
// transform, as the resampler gives it on the whole cube, whatever the bands' sizes against the
// deflate pieces (a band larger than a piece and cut across two, two pieces a band, many bands a
// piece and a band count no multiple of them), with no-data, on either branch and thread count.
struct TransformCase {
    const char* what;
    int rows, columns, bands;     // reference
    int rows2, columns2, bands2;  // target
    int NH;
    bool holes;                   // NaN squares in every third band of the target
};

class RegisteredOutputTransform : public ::testing::TestWithParam<TransformCase> {};

TEST_P(RegisteredOutputTransform, RegisteredCubeIsTheTargetUnderTheInverseTransform) {
    const TransformCase& c = GetParam();
    ROWS = c.rows, COLUMNS = c.columns, BANDS = c.bands;
    ROWS2 = c.rows2, COLUMNS2 = c.columns2, BANDS2 = c.bands2;
    const bool equal = equal_size_run();
    const std::vector<float> reference = banded_cube(c.rows, c.columns, c.bands, 4);
    std::vector<float> loaded = banded_cube(c.rows2, c.columns2, c.bands2, 5);
    const size_t band = static_cast<size_t>(c.rows2) * c.columns2;
    if (c.holes)
        for (int b = 0; b < c.bands2; b += 3)
            for (int r = c.rows2 / 3; r < c.rows2 / 2; ++r)
                for (int col = c.columns2 / 4; col < c.columns2 / 2; ++col)
                    loaded[b * band + static_cast<size_t>(r) * c.columns2 + col] = NAN;
    const int w = equal ? c.columns2 : c.NH, hgt = equal ? c.rows2 : c.NH;
    std::vector<float> expected = equal ? loaded : framed(loaded, c.rows2, c.columns2, c.bands2, c.NH);
    resize_rot_imaxeGPU(expected.data(), expected.data(), 1.0 / 1.25, -30.0, 2.0, -1.0, w, hgt, c.bands2);
    const int shown = equal ? c.bands / 2 : c.bands2 / 2;
    double tgtMax, tgtMin;
    busca_max_min(loaded.data(), c.rows2 * c.columns2, equal ? shown : target_snapshot_band(c.bands, c.bands2),
                  &tgtMax, &tgtMin);
    const std::vector<uint8_t> snapshot = grey_bytes(band_of(expected, w, hgt, shown), tgtMax, tgtMin);
    const int saved = omp_get_max_threads();
    for (int threads : {1, 2, saved}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        omp_set_num_threads(threads);
        std::vector<float> target = loaded;
        TempDir dir;
        {
            InFolder inside(dir.path());
            write_registered_output(const_cast<float*>(reference.data()), target.data(), c.NH, 1.25, 30.0, 2, -1);
        }
        int rows = 0, columns = 0, bands = 0;
        float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
        ASSERT_EQ(rows, hgt);
        ASSERT_EQ(columns, w);
        ASSERT_EQ(static_cast<size_t>(rows) * columns * bands, expected.size());
        EXPECT_EQ(memcmp(registered, expected.data(), expected.size() * sizeof(float)), 0);
        free(registered);
        if (equal) EXPECT_EQ(memcmp(target.data(), expected.data(), expected.size() * sizeof(float)), 0)
            << "the equal-size branch registers the host cube in place";
        const Pgm pgm = read_pgm(dir.file("image2reg_band" + std::to_string(c.bands / 2) + ".pgm"));
        EXPECT_TRUE(pgm.raster == snapshot) << "the registered snapshot";
    }
    omp_set_num_threads(saved);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, RegisteredOutputTransform,
    ::testing::Values(TransformCase{"small", 40, 36, 3, 40, 36, 3, 64, false},
                      TransformCase{"band larger than a piece", 400, 410, 5, 400, 410, 5, 512, false},
                      TransformCase{"many bands a piece", 61, 67, 37, 61, 67, 37, 128, true},
                      TransformCase{"two pieces a frame", 300, 280, 4, 260, 270, 7, 512, true}),
    [](const ::testing::TestParamInfo<TransformCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

struct MatrixCase {
    const char* what;
    int rows, columns, bands;     // reference
    int rows2, columns2, bands2;  // target
    int NH;
    double scale, angle, shiftX, shiftY;
};

// Value-weighted centre (x, y) of the samples above a tenth of the maximum in the rows x columns
// window from (row0, column0) of a band `width` samples wide, counted from the window's corner.
void blob_centre(const float* band, int width, int row0, int column0, int rows, int columns, double* x, double* y) {
    float peak = 0.0f;
    for (int r = row0; r < row0 + rows; ++r)
        for (int c = column0; c < column0 + columns; ++c) peak = std::max(peak, band[r * width + c]);
    double total = 0.0, sx = 0.0, sy = 0.0;
    for (int r = row0; r < row0 + rows; ++r)
        for (int c = column0; c < column0 + columns; ++c) {
            const double v = band[r * width + c];
            if (v < 0.1 * peak) continue;
            total += v;
            sx += v * (c - column0);
            sy += v * (r - row0);
        }
    *x = sx / total;
    *y = sy / total;
}

class RegistrationMatrix : public ::testing::TestWithParam<MatrixCase> {};

// A blob of the target lands, in the registered cube counted on the reference's grid, where the
// matrix takes its centre.
TEST_P(RegistrationMatrix, TakesATargetPixelWhereTheRegisteredCubeShowsIt) {
    const MatrixCase& c = GetParam();
    ROWS = c.rows, COLUMNS = c.columns, BANDS = c.bands;
    ROWS2 = c.rows2, COLUMNS2 = c.columns2, BANDS2 = c.bands2;
    const double blobX = 0.6 * c.columns2, blobY = 0.35 * c.rows2;  // off the centre, so that a turn shows
    const double sigma = 2.0;
    std::vector<float> reference(static_cast<size_t>(c.rows) * c.columns * c.bands, 1.0f);
    std::vector<float> target(static_cast<size_t>(c.rows2) * c.columns2 * c.bands2, 0.0f);
    for (int r = 0; r < c.rows2; ++r)
        for (int col = 0; col < c.columns2; ++col) {
            const double d2 = (col - blobX) * (col - blobX) + (r - blobY) * (r - blobY);
            target[static_cast<size_t>(r) * c.columns2 + col] =
                static_cast<float>(100.0 * std::exp(-d2 / (2 * sigma * sigma)));
        }
    double matrix[2][3];
    registration_matrix(c.NH, c.scale, c.angle, c.shiftX, c.shiftY, matrix);
    TempDir dir;
    {
        InFolder inside(dir.path());
        write_registered_output(reference.data(), target.data(), c.NH, c.scale, c.angle, c.shiftX, c.shiftY);
    }
    int rows = 0, columns = 0, bands = 0;
    float* registered = importMATFile(dir.file("image2reg.mat").c_str(), &rows, &columns, &bands);
    ASSERT_NE(registered, nullptr);
    const bool equal = equal_size_run();
    const int row0 = equal ? 0 : (c.NH - c.rows) / 2;
    const int column0 = equal ? 0 : (c.NH - c.columns) / 2;
    double x = 0.0, y = 0.0;
    blob_centre(registered, columns, row0, column0, c.rows, c.columns, &x, &y);
    free(registered);
    const double predictedX = matrix[0][0] * blobX + matrix[0][1] * blobY + matrix[0][2];
    const double predictedY = matrix[1][0] * blobX + matrix[1][1] * blobY + matrix[1][2];
    constexpr double kCentreTolerance = 0.05;  // pixels: the bicubic resampling moves a blob's centre less
    EXPECT_NEAR(x, predictedX, kCentreTolerance);
    EXPECT_NEAR(y, predictedY, kCentreTolerance);
    // A similarity of the scale and angle undone: (1 / s) [[cos t, -sin t], [sin t, cos t]].
    const double t = c.angle * 3.14159265358979323846 / 180.0;
    EXPECT_NEAR(matrix[0][0], std::cos(t) / c.scale, 1e-12);
    EXPECT_NEAR(matrix[0][1], -std::sin(t) / c.scale, 1e-12);
    EXPECT_NEAR(matrix[1][0], std::sin(t) / c.scale, 1e-12);
    EXPECT_NEAR(matrix[1][1], std::cos(t) / c.scale, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Branches, RegistrationMatrix,
    ::testing::Values(MatrixCase{"equal size", 40, 36, 3, 40, 36, 3, 64, 1.25, 30.0, 2.0, -1.0},
                      MatrixCase{"50x60 against 40x36", 50, 60, 3, 40, 36, 3, 64, 0.8, 200.0, 1.5, -2.25},
                      MatrixCase{"4 against 3 bands", 40, 36, 4, 40, 36, 3, 64, 1.1, 75.0, -0.5, 0.75}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) {
        std::string name;
        for (const char* p = info.param.what; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p))) name += *p;
        return name;
    });

// The target's geotransform puts each target corner where the reference's puts the reference
// point the matrix takes it to: corners half a pixel before the centres the matrix maps.
TEST(TargetGeotransform, PutsTheTargetsCornersWhereTheMatrixTakesThem) {
    const double turn = 30 * 3.14159265358979323846 / 180;
    struct Case {
        const char* what;
        double reference[6];
        double matrix[2][3];
        double corner[2];  // where the target's (0, 0) corner lands, worked out by hand
    };
    const Case cases[] = {
        // The same grid: the reference's own geotransform.
        {"identity", {500000, 30, 0, 4500000, 0, -30}, {{1, 0, 0}, {0, 1, 0}}, {500000, 4500000}},
        // Target pixel (x, y) is reference pixel (x - 3, y + 2): its corner 3 pixels west, 2 south.
        {"shift", {500000, 30, 0, 4500000, 0, -30}, {{1, 0, -3}, {0, 1, 2}}, {500000 - 90, 4500000 - 60}},
        // Half size about the target's pixel centre (0, 0), which stays on the reference's (0, 0):
        // the corner (-0.5, -0.5) from that centre lands 0.25 pixel before it, at (0.25, 0.25).
        {"halved", {0, 2, 0, 0, 0, -2}, {{0.5, 0, 0}, {0, 0.5, 0}}, {0.5, -0.5}},
        // A turned reference grid.
        {"turned grid",
         {100, 30 * std::cos(turn), 30 * std::sin(turn), 200, 30 * std::sin(turn), -30 * std::cos(turn)},
         {{1, 0, 1}, {0, 1, 0}},
         {100 + 30 * std::cos(turn), 200 + 30 * std::sin(turn)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double target[6];
        target_geotransform(c.reference, c.matrix, target);
        EXPECT_NEAR(target[0], c.corner[0], 1e-9);
        EXPECT_NEAR(target[3], c.corner[1], 1e-9);
        // Every corner and a middle point, against the reference's geotransform at M (q - 0.5) + 0.5.
        const double points[][2] = {{0, 0}, {36, 0}, {0, 40}, {36, 40}, {12.25, 7.5}};
        for (const double* q : points) {
            const double cx = q[0] - 0.5, cy = q[1] - 0.5;
            const double px = c.matrix[0][0] * cx + c.matrix[0][1] * cy + c.matrix[0][2] + 0.5;
            const double py = c.matrix[1][0] * cx + c.matrix[1][1] * cy + c.matrix[1][2] + 0.5;
            EXPECT_NEAR(target[0] + q[0] * target[1] + q[1] * target[2],
                        c.reference[0] + px * c.reference[1] + py * c.reference[2], 1e-6);
            EXPECT_NEAR(target[3] + q[0] * target[4] + q[1] * target[5],
                        c.reference[3] + px * c.reference[4] + py * c.reference[5], 1e-6);
        }
    }
}

}  // namespace
