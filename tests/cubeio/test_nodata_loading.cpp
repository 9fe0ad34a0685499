// The float32 loader turns every no-data sample into NaN: NaN and infinities, the value given to
// load_cube, and a GeoTIFF band's own no-data value (the ENVI header's value: test_envi.cpp).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "cube_loader.h"
#include "gdal_raster.h"
#include "process.h"
#include "readmat_libmatio.h"

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> loaded(const std::string& path, float nodata) {
    int rows = 0, columns = 0, bands = 0;
    CubeSource source;
    source.path = path.c_str();
    source.nodata = nodata;
    float* cube = load_cube(source, &rows, &columns, &bands, nullptr);
    std::vector<float> samples(cube, cube + static_cast<size_t>(rows) * columns * bands);
    free(cube);
    return samples;
}

TEST(NoDataLoading, NaNInfinitiesAndTheGivenValueBecomeNaN) {
    const std::vector<float> cube = {1.5f, kInf, -9999.0f, -kInf, kNaN, 0.0f, -9999.5f, 7.0f};
    TempDir dir;
    ASSERT_TRUE(exportMATFile(dir.file("c.mat").c_str(), const_cast<float*>(cube.data()), 2, 2, 2));
    struct Case {
        float nodata;
        std::vector<bool> nan;
    };
    const Case cases[] = {
        {kNaN, {false, true, false, true, true, false, false, false}},
        {-9999.0f, {false, true, true, true, true, false, false, false}},
        {0.0f, {false, true, false, true, true, true, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nodata);
        const std::vector<float> samples = loaded(dir.file("c.mat"), c.nodata);
        ASSERT_EQ(samples.size(), cube.size());
        for (size_t i = 0; i < cube.size(); ++i) {
            EXPECT_EQ(std::isnan(samples[i]), c.nan[i]) << i;
            if (!c.nan[i]) EXPECT_EQ(samples[i], cube[i]) << i;
        }
    }
}

// A band's no-data value, as GDAL reports it, is no-data in that band; NaN is the value the
// writer declares unless told otherwise.
TEST(NoDataLoading, GeoTiffNoDataValue) {
    TempDir dir;
    const std::vector<float> cube = {3.0f, -9999.0f, 5.0f, 6.0f, -9999.0f, 8.0f};
    testing::internal::CaptureStdout();
    const bool gdal = write_gdal_tiff(dir.file("c.tif"), cube.data(), 1, 3, 2, -9999.0);
    const std::string said = testing::internal::GetCapturedStdout();
    if (!gdal) GTEST_SKIP() << said;
    const std::vector<float> samples = loaded(dir.file("c.tif"), kNaN);
    for (size_t i = 0; i < cube.size(); ++i) {
        EXPECT_EQ(std::isnan(samples[i]), cube[i] == -9999.0f) << i;
        if (cube[i] != -9999.0f) EXPECT_EQ(samples[i], cube[i]) << i;
    }
    // The int32 variant keeps the samples.
    int32_t* whole = load_cube({dir.file("c.tif").c_str()});
    EXPECT_EQ(whole[1], -9999);
    free(whole);
    // Written with NaN declared, -9999 is data.
    ASSERT_TRUE(write_gdal_tiff(dir.file("n.tif"), cube.data(), 1, 3, 2));
    EXPECT_EQ(loaded(dir.file("n.tif"), kNaN)[1], -9999.0f);
}

}  // namespace
