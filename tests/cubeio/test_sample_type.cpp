// The sample types of --output-type: names, sizes, no-data values, and the conversion of float32
// samples (rounding, clipping, no-data) into each.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "sample_type.h"

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInfinity = std::numeric_limits<float>::infinity();

TEST(SampleType, NamesSizesAndNoData) {
    struct Case {
        SampleType type;
        const char* name;
        size_t bytes;
        double nodata;  // NaN: NaN
    };
    const Case cases[] = {
        {SampleType::float32, "float32", 4, std::nan("")},
        {SampleType::float64, "float64", 8, std::nan("")},
        {SampleType::int16, "int16", 2, -32768.0},
        {SampleType::uint16, "uint16", 2, 65535.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(sample_type_name(c.type), c.name);
        SampleType named = SampleType::float32;
        ASSERT_TRUE(sample_type_named(c.name, &named));
        EXPECT_EQ(named, c.type);
        EXPECT_EQ(sample_type_bytes(c.type), c.bytes);
        // A NaN is unequal even to itself, so the two float types need isnan instead of EXPECT_EQ.
        if (std::isnan(c.nodata)) EXPECT_TRUE(std::isnan(sample_type_nodata(c.type)));
        else EXPECT_EQ(sample_type_nodata(c.type), c.nodata);
    }
    SampleType untouched = SampleType::int16;
    // Names must match exactly: another case, a trailing space or a C++ type name is refused, and
    // the output argument keeps the value it had before the call.
    for (const char* name : {"", "int32", "Float32", "uint16 ", "double"}) {
        EXPECT_FALSE(sample_type_named(name, &untouched)) << name;
        EXPECT_EQ(untouched, SampleType::int16);
    }
}

// One sample converted; the result read back as a double.
double converted(float sample, SampleType type) {
    // Eight bytes fit the widest sample type, float64; narrower types fill only the front of the
    // buffer.
    unsigned char out[8] = {};
    convert_samples(&sample, 1, type, out);
    switch (type) {
        // Copying the bytes into a variable of the right type avoids reading the char buffer
        // through a pointer of another type, which alignment and aliasing rules forbid.
        case SampleType::float32: { float v; memcpy(&v, out, sizeof v); return v; }
        case SampleType::float64: { double v; memcpy(&v, out, sizeof v); return v; }
        case SampleType::int16: { int16_t v; memcpy(&v, out, sizeof v); return v; }
        case SampleType::uint16: { uint16_t v; memcpy(&v, out, sizeof v); return v; }
    }
    return 0.0;
}

TEST(SampleType, RoundsHalvesAwayFromZeroClipsAndMarksNoData) {
    struct Case {
        float sample;
        SampleType type;
        double expected;  // NaN: NaN
    };
    // Clipping has to follow rounding: -32767.6 rounds to -32768 and 65534.6 to 65535, which are
    // the no-data values, so both must be pulled back by one to stay valid samples. Infinities are
    // treated as no-data and not clipped to the nearest end. The float64 expectation for 1.1f is
    // the float widened, not the double 1.1, because the input has already been rounded.
    const Case cases[] = {
        // Rounded to the nearest, halves away from zero.
        {2.5f, SampleType::int16, 3.0},
        {-2.5f, SampleType::int16, -3.0},
        {2.49f, SampleType::int16, 2.0},
        {-0.4f, SampleType::int16, 0.0},
        {0.5f, SampleType::uint16, 1.0},
        {1234.5f, SampleType::uint16, 1235.0},
        // Clipped short of the no-data value.
        {40000.0f, SampleType::int16, 32767.0},
        {-32767.6f, SampleType::int16, -32767.0},
        {-40000.0f, SampleType::int16, -32767.0},
        {-3.0f, SampleType::uint16, 0.0},
        {65534.6f, SampleType::uint16, 65534.0},
        {1e9f, SampleType::uint16, 65534.0},
        // No-data, and what is not finite.
        {kNaN, SampleType::int16, -32768.0},
        {kInfinity, SampleType::int16, -32768.0},
        {kNaN, SampleType::uint16, 65535.0},
        {-kInfinity, SampleType::uint16, 65535.0},
        // Floats keep their values.
        {kNaN, SampleType::float32, std::nan("")},
        {kNaN, SampleType::float64, std::nan("")},
        {1.1f, SampleType::float32, 1.1f},
        {1.1f, SampleType::float64, static_cast<double>(1.1f)},
        {-70000.25f, SampleType::float64, -70000.25},
    };
    for (const Case& c : cases) {
        // The trace names the target type and the sample, since several cases share the same input
        // or the same expected value.
        SCOPED_TRACE(std::string(sample_type_name(c.type)) + " of " + std::to_string(c.sample));
        const double got = converted(c.sample, c.type);
        // NaN is expected only from the two float types; an integer type must return its no-data
        // number, which the equality below checks exactly.
        if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << got;
        else EXPECT_EQ(got, c.expected);
    }
}

}  // namespace
