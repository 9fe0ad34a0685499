// Georeference and band metadata carried to a registered cube: ENVI `map info` <-> GDAL
// geotransform, the fields taken from the reference or the target, and both writers' fields read
// back by the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cube_loader.h"
#include "envi.h"
#include "gdal_raster.h"
#include "process.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
// The allowed error scales with the coordinate, so a northing of 4500000 may be off by 0.0045,
// while a value expected to be 0 still gets an absolute 1e-9.
constexpr double kTolerance = 1e-9;  // relative to the coordinate

const char kUtm30[] = "PROJCS[\"WGS 84 / UTM zone 30N\",GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\","
                      "6378137,298.257223563]],PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]],"
                      "PROJECTION[\"Transverse_Mercator\"],PARAMETER[\"central_meridian\",-3],"
                      "PARAMETER[\"scale_factor\",0.9996],PARAMETER[\"false_easting\",500000],UNIT[\"metre\",1],"
                      "AUTHORITY[\"EPSG\",\"32630\"]]";
const char kWgs84[] = "GEOGCS[\"WGS 84\",DATUM[\"WGS_1984\",SPHEROID[\"WGS 84\",6378137,298.257223563]],"
                      "PRIMEM[\"Greenwich\",0],UNIT[\"degree\",0.0174532925199433]]";

// Compares six coefficients in GDAL's order: x origin, x per column, x per row, y origin, y per
// column, y per row. The max with 1.0 keeps the tolerance from collapsing to zero for the many
// terms that are 0. The index is printed on failure, to tell which coefficient is off.
void expect_geotransform(const double* got, const std::vector<double>& want) {
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], kTolerance * std::max(1.0, std::fabs(want[i]))) << i;
}

// Where the geotransform puts the point (column, row) counted from the upper left corner.
void geo(const double gt[6], double column, double row, double* x, double* y) {
    *x = gt[0] + column * gt[1] + row * gt[2];
    *y = gt[3] + column * gt[4] + row * gt[5];
}

TEST(Georeference, MapInfoGivesTheGeotransform) {
    const double c30 = std::cos(30 * kPi / 180), s30 = std::sin(30 * kPi / 180);
    struct Case {
        const char* mapInfo;
        std::vector<double> gt;
        // Checked separately from gt, so an expected geotransform mistyped in the table also
        // fails: the reference pixel has to land on the easting and northing the string gives it.
        double referenceColumn, referenceRow, easting, northing;  // the tie point, from 1
    };
    // The expected origin is the tie point moved back to the upper left corner. For reference
    // pixel 3, 5 with pixels of 30 by 20, it is 500000 - 2 * 30 = 499940 and 4500000 + 4 * 20 =
    // 4500080, as rows run south. For 1.5, 1.5 it is half a pixel: -120 - 0.0005 and 38 + 0.001.
    // The strings also vary what follows the pixel sizes: zone and hemisphere may be absent, and
    // the rotation key is accepted in either case and with blanks around its equals sign.
    const Case cases[] = {
        {"UTM, 1, 1, 500000, 4500000, 30, 30, 30, North, WGS-84", {500000, 30, 0, 4500000, 0, -30}, 1, 1, 500000,
         4500000},
        // The reference pixel (3, 5) is the point (2, 4) from the corner.
        {"UTM, 3, 5, 500000, 4500000, 30, 20, 30, North", {499940, 30, 0, 4500080, 0, -20}, 3, 5, 500000, 4500000},
        // 1.5, 1.5: the centre of the first pixel.
        {"Geographic Lat/Lon, 1.5, 1.5, -120.0, 38.0, 0.001, 0.002, WGS-84", {-120.0005, 0.001, 0, 38.001, 0, -0.002},
         1.5, 1.5, -120, 38},
        // A quarter turn counter-clockwise: columns run north, rows east.
        {"Arbitrary, 1, 1, 100, 200, 2, 3, units=Meters, rotation=90", {100, 0, 3, 200, 2, 0}, 1, 1, 100, 200},
        // Turned about the reference pixel, which keeps its coordinates.
        {"UTM, 3, 5, 500000, 4500000, 30, 20, 30, North, Rotation = 30",
         {500000 - (2 * 30 * c30 + 4 * 20 * s30), 30 * c30, 20 * s30, 4500000 - (2 * 30 * s30 - 4 * 20 * c30),
          30 * s30, -20 * c30},
         3, 5, 500000, 4500000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapInfo);
        double gt[6];
        // An assertion rather than an expectation, because gt is uninitialised and must not be
        // read after a failed parse.
        ASSERT_TRUE(map_info_geotransform(c.mapInfo, gt));
        expect_geotransform(gt, c.gt);
        double x = 0, y = 0;
        // A map info counts pixels from 1 and geo from 0, so 1 is taken off; 1.5 becomes 0.5, the
        // middle of the first pixel.
        geo(gt, c.referenceColumn - 1, c.referenceRow - 1, &x, &y);
        EXPECT_NEAR(x, c.easting, 1e-6);
        EXPECT_NEAR(y, c.northing, 1e-6);
    }
    // In order: too few fields, a reference column that is not a number, a pixel height of zero, a
    // rotation that is not a number, and an empty string.
    for (const char* malformed : {"UTM, 1, 1, 500000", "UTM, x, 1, 500000, 4500000, 30, 30",
                                  "UTM, 1, 1, 500000, 4500000, 30, 0", "UTM, 1, 1, 5, 6, 30, 30, rotation=abc", ""}) {
        double gt[6];
        EXPECT_FALSE(map_info_geotransform(malformed, gt)) << malformed;
    }
}

TEST(Georeference, GeotransformGivesAMapInfoThatReadsBack) {
    const double c30 = std::cos(30 * kPi / 180), s30 = std::sin(30 * kPi / 180);
    struct Case {
        std::vector<double> gt;
        const char* projection;
        const char* mapInfo;  // "": not one ENVI can say
    };
    // The pixel sizes are the lengths of the column and row steps, and the rotation is the
    // direction of the column step. For {10, 0, -3, 20, -2, 0} a column moves by (0, -2), so its
    // length is 2 and its angle -90. The units are degrees for the geographic system, and metres
    // for the projected one and for an empty projection. The sheared case has steps (30, 0) and
    // (5, -30), which are not at right angles, so no single rotation describes them.
    const Case cases[] = {
        {{500000, 30, 0, 4500000, 0, -30}, kUtm30, "Arbitrary, 1, 1, 500000, 4500000, 30, 30, units=Meters"},
        {{-120, 0.001, 0, 38, 0, -0.002}, kWgs84, "Arbitrary, 1, 1, -120, 38, 0.001, 0.002, units=Degrees"},
        {{500000, 30 * c30, 20 * s30, 4500000, 30 * s30, -20 * c30}, kUtm30,
         "Arbitrary, 1, 1, 500000, 4500000, 30, 20, units=Meters, rotation=30"},
        {{10, 0, -3, 20, -2, 0}, "", "Arbitrary, 1, 1, 10, 20, 2, 3, units=Meters, rotation=-90"},
        {{500000, 30, 5, 4500000, 0, -30}, kUtm30, ""},  // sheared
        {{0, 1, 0, 0, 0, 1}, "", ""},                    // rows running north: mirrored
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mapInfo);
        const std::string mapInfo = geotransform_map_info(c.gt.data(), c.projection);
        // The text is compared exactly, so sizes and angles recomputed from sines and cosines have
        // to print as 30 and not as a neighbouring value with a long tail of digits.
        EXPECT_EQ(mapInfo, c.mapInfo);
        // An empty result means there is no map info, and the parser rejects an empty string, so
        // there is nothing to read back.
        if (mapInfo.empty()) continue;
        double back[6];
        ASSERT_TRUE(map_info_geotransform(mapInfo, back));
        expect_geotransform(back, c.gt);
    }
}

TEST(Georeference, AShiftedGeotransformKeepsThePictureWhereItWas) {
    const double t = 30 * kPi / 180;
    const double gt[6] = {500000, 30 * std::cos(t), 20 * std::sin(t), 4500000, 30 * std::sin(t), -20 * std::cos(t)};
    double shifted[6];
    // The shift works in place, so the original is kept for the comparison below.
    std::copy(gt, gt + 6, shifted);
    // Ten columns and four rows are added before the picture, so the origin moves back by that
    // many steps: x becomes 500000 - (10 * 30 * cos 30° + 4 * 20 * sin 30°), about 499700.19. With
    // the rotation, both offsets contribute to both coordinates, which an unrotated case would not
    // exercise.
    shift_geotransform(shifted, 10, 4);
    // The picture's pixel (c, r) is the larger one's (c + 10, r + 4).
    const double points[][2] = {{0, 0}, {7.5, -2}};
    // The second point has a fractional column and lies above the picture; its row -2 is row 2 of
    // the larger one. The mapping is linear, so it has to hold there too.
    for (const double* point : points) {
        double x = 0, y = 0, xs = 0, ys = 0;
        geo(gt, point[0], point[1], &x, &y);
        geo(shifted, point[0] + 10, point[1] + 4, &xs, &ys);
        EXPECT_NEAR(xs, x, 1e-6);
        EXPECT_NEAR(ys, y, 1e-6);
    }
    // The map info moves its reference pixel alike.
    double fromShifted[6];
    // Only the resulting geotransform is compared, so the test does not depend on how the shifted
    // string is formatted.
    ASSERT_TRUE(map_info_geotransform(
        shifted_map_info("UTM, 1, 1, 500000, 4500000, 30, 20, 30, North, rotation=30", 10, 4), fromShifted));
    expect_geotransform(fromShifted, std::vector<double>(shifted, shifted + 6));
}

TEST(Georeference, BandFieldsComeFromTheTargetThenTheReference) {
    EnviMetadata reference;
    reference.georeferenced = true;
    // Agrees with the map info below: reference pixel 1, 1 at (1, 3) with pixels of 2 by 2.
    const double gt[6] = {1, 2, 0, 3, 0, -2};
    std::copy(gt, gt + 6, reference.geoTransform);
    reference.projection = kUtm30;
    reference.mapInfo = "UTM, 1, 1, 1, 3, 2, 2, 30, North";
    reference.wavelength = "1, 2, 3";
    reference.wavelengthCount = 3;
    reference.wavelengthUnits = "Micrometers";
    reference.fwhm = "0.1, 0.1, 0.1";
    reference.bandNames = "a, b, c";
    EnviMetadata target;
    target.georeferenced = true;  // never carried: the registered cube is on the reference's grid
    target.projection = kWgs84;
    target.wavelength = "400, 500, 600";
    target.wavelengthCount = 3;
    target.wavelengthUnits = "Nanometers";
    target.bandNames = "x, y, z";
    struct Case {
        const char* what;
        // A reference, so the metadata objects have to be declared before the table and outlive
        // it.
        const EnviMetadata& target;
        int bands;
        const char* wavelength;
        const char* units;
        const char* fwhm;
        const char* names;
    };
    const EnviMetadata none;
    // The copy keeps the target's units and georeference; only the lists and the count shrink to
    // two bands.
    EnviMetadata twoBands = target;
    twoBands.wavelength = "400, 500";
    twoBands.wavelengthCount = 2;
    twoBands.bandNames = "x, y";
    // The band fields come from one source as a group, chosen by whether its count matches the
    // cube's bands. In the first case fwhm stays empty although the reference has three values,
    // since widths in micrometres would not belong to the target's nanometres. With four bands
    // neither source fits, and all four fields are empty.
    const Case cases[] = {
        {"the target's", target, 3, "400, 500, 600", "Nanometers", "", "x, y, z"},
        {"the reference's", none, 3, "1, 2, 3", "Micrometers", "0.1, 0.1, 0.1", "a, b, c"},
        {"the reference's for a target of other counts", twoBands, 3, "1, 2, 3", "Micrometers", "0.1, 0.1, 0.1",
         "a, b, c"},
        {"the target's for its two bands", twoBands, 2, "400, 500", "Nanometers", "", "x, y"},
        {"none", none, 4, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EnviMetadata carried = carried_metadata(reference, c.target, c.bands);
        EXPECT_TRUE(carried.georeferenced);
        expect_geotransform(carried.geoTransform, std::vector<double>(gt, gt + 6));
        EXPECT_EQ(carried.projection, kUtm30);
        EXPECT_EQ(carried.mapInfo, reference.mapInfo);
        EXPECT_EQ(carried.wavelength, c.wavelength);
        EXPECT_EQ(carried.wavelengthUnits, c.units);
        EXPECT_EQ(carried.fwhm, c.fwhm);
        EXPECT_EQ(carried.bandNames, c.names);
    }
}

// A metadata of 3 bands with a turned georeference and no `map info`: what a GeoTIFF gives.
EnviMetadata tiff_like_metadata() {
    EnviMetadata metadata;
    metadata.georeferenced = true;
    const double t = 10 * kPi / 180;
    // Square pixels of 30 turned by 10 degrees, so the geotransform can be written as a map info
    // and also shows whether the rotation terms survive a file.
    const double gt[6] = {500000, 30 * std::cos(t), 30 * std::sin(t), 4500000, 30 * std::sin(t), -30 * std::cos(t)};
    std::copy(gt, gt + 6, metadata.geoTransform);
    metadata.projection = kUtm30;
    metadata.wavelength = "400.5, 500, 600";
    metadata.wavelengthCount = 3;
    metadata.wavelengthUnits = "Nanometers";
    metadata.fwhm = "10, 11, 12";
    metadata.bandNames = "blue, green, red";
    return metadata;
}

// Projection and map info are left out because they need not come back as they were written: the
// map info is empty in the written metadata, and each test checks the projection in its own way.
void expect_same_fields(const EnviMetadata& read, const EnviMetadata& written) {
    EXPECT_TRUE(read.georeferenced);
    expect_geotransform(read.geoTransform, std::vector<double>(written.geoTransform, written.geoTransform + 6));
    EXPECT_EQ(read.wavelength, written.wavelength);
    EXPECT_EQ(read.wavelengthCount, written.wavelengthCount);
    EXPECT_EQ(read.wavelengthUnits, written.wavelengthUnits);
    EXPECT_EQ(read.fwhm, written.fwhm);
    EXPECT_EQ(read.bandNames, written.bandNames);
}

// Eighteen equal samples for a cube of 2 by 3 by 3. The tests here compare metadata only, so the
// values do not matter.
const std::vector<float> kSamples(2 * 3 * 3, 1.5f);

TEST(Georeference, EnviWriterGivesTheGeotransformAsMapInfo) {
    TempDir dir;
    const EnviMetadata written = tiff_like_metadata();
    ASSERT_TRUE(write_envi_cube(dir.file("out.hdr"), kSamples.data(), 2, 3, 3, written));
    const std::string header = read_file(dir.file("out.hdr"));
    // Each entry ends in a newline, so trailing text after a value would fail. The map info is
    // built from the geotransform, as the metadata has none, and the ignore value is written
    // without being among the metadata fields.
    const std::string fields[] = {"map info = {Arbitrary, 1, 1, 500000, 4500000, 30, 30, units=Meters, rotation=10}\n",
                                  "coordinate system string = {" + std::string(kUtm30) + "}\n",
                                  "band names = {blue, green, red}\n", "wavelength = {400.5, 500, 600}\n",
                                  "fwhm = {10, 11, 12}\n", "data ignore value = NaN\n"};
    for (const std::string& field : fields)
        EXPECT_NE(header.find(field), std::string::npos) << field << header;
    EnviMetadata read;
    int rows = 0, columns = 0, bands = 0;
    // The samples are returned in a buffer the caller must free; only the metadata is of interest.
    // The temporary path string lives until the end of the full expression, so its pointer stays
    // valid during the call.
    free(load_cube({dir.file("out.img").c_str()}, &rows, &columns, &bands, &read));
    expect_same_fields(read, written);
    EXPECT_EQ(read.projection, kUtm30);
}

TEST(Georeference, GeoTiffWriterKeepsTheFieldsItsReaderReads) {
    TempDir dir;
    const EnviMetadata written = tiff_like_metadata();
    // Capture has to be ended before the skip below, so the result is stored first and acted on
    // afterwards.
    testing::internal::CaptureStdout();
    const bool gdal = write_gdal_tiff(dir.file("out.tif"), kSamples.data(), 2, 3, 3,
                                      std::numeric_limits<double>::quiet_NaN(), SampleType::float32, written);
    testing::internal::GetCapturedStdout();
    if (!gdal) GTEST_SKIP() << "GDAL is not installed";
    EnviMetadata read;
    int rows = 0, columns = 0, bands = 0;
    free(read_gdal_cube<float>(dir.file("out.tif"), &rows, &columns, &bands, &read));
    expect_same_fields(read, written);
    // GDAL may hand back the coordinate system in its own WKT wording, so only the zone's name is
    // looked for instead of the whole string.
    EXPECT_NE(read.projection.find("UTM zone 30N"), std::string::npos) << read.projection;
    // Reading the metadata without the samples has to give the same fields as the full read above.
    EnviMetadata alone;
    read_gdal_metadata(dir.file("out.tif"), &alone);
    expect_same_fields(alone, written);

    // Without names the descriptions are the wavelengths; without a georeference none is read
    // (GDAL's default identity is no georeference).
    EnviMetadata unnamed = written;
    unnamed.bandNames.clear();
    unnamed.georeferenced = false;
    unnamed.projection.clear();
    // Asserted instead of skipped: the first write has already succeeded, so GDAL is there.
    ASSERT_TRUE(write_gdal_tiff(dir.file("plain.tif"), kSamples.data(), 2, 3, 3,
                                std::numeric_limits<double>::quiet_NaN(), SampleType::float32, unnamed));
    EnviMetadata plain;
    read_gdal_metadata(dir.file("plain.tif"), &plain);
    EXPECT_FALSE(plain.georeferenced);
    EXPECT_EQ(plain.projection, "");
    // Each description is a wavelength followed by the units, as in 400.5 Nanometers, and the
    // reader joins the three with commas as band names.
    EXPECT_EQ(plain.bandNames, "400.5 Nanometers, 500 Nanometers, 600 Nanometers");
}

}  // namespace
