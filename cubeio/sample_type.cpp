/*
 * Names, sizes and no-data values of the output sample types, and the conversion of float samples
 * into them. The two tables are indexed by the enumeration's value, so their order must follow it.
 * convert_samples copies or widens for the float types and hands the integer types to
 * convert_whole with their limits.
 */
#include "sample_type.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// The clipping range of each integer type; its no-data value lies just beyond it.
constexpr double kInt16Lowest = -32767.0, kInt16Highest = 32767.0, kInt16NoData = -32768.0;
constexpr double kUInt16Lowest = 0.0, kUInt16Highest = 65534.0, kUInt16NoData = 65535.0;

// In the order of the enumeration.
const char* const kNames[] = {"float32", "float64", "int16", "uint16"};
const size_t kBytes[] = {sizeof(float), sizeof(double), sizeof(int16_t), sizeof(uint16_t)};

template <typename T>
void convert_whole(const float* samples, size_t count, double lowest, double highest, double noData, T* out) {
    for (size_t i = 0; i < count; ++i) {
        const float v = samples[i];
        const double rounded = std::isfinite(v) ? std::fmin(std::fmax(std::round(v), lowest), highest) : noData;
        out[i] = static_cast<T>(rounded);
    }
}

}  // namespace

const char* sample_type_name(SampleType type) { return kNames[static_cast<int>(type)]; }

// The match is exact and case-sensitive; `*type` is left untouched when no name matches.
bool sample_type_named(const char* name, SampleType* type) {
    for (size_t i = 0; i < std::size(kNames); ++i)
        if (strcmp(name, kNames[i]) == 0) {
            *type = static_cast<SampleType>(i);
            return true;
        }
    return false;
}

size_t sample_type_bytes(SampleType type) { return kBytes[static_cast<int>(type)]; }

bool is_float_type(SampleType type) { return type == SampleType::float32 || type == SampleType::float64; }

double sample_type_nodata(SampleType type) {
    if (type == SampleType::int16) return kInt16NoData;
    if (type == SampleType::uint16) return kUInt16NoData;
    return std::numeric_limits<double>::quiet_NaN();
}

void convert_samples(const float* samples, size_t count, SampleType type, void* out) {
    switch (type) {
        // A byte copy suffices, as the samples are already float32; NaN bit patterns survive it.
        case SampleType::float32: memcpy(out, samples, count * sizeof(float)); break;
        case SampleType::float64: {
            double* values = static_cast<double*>(out);
            for (size_t i = 0; i < count; ++i) values[i] = samples[i];
            break;
        }
        case SampleType::int16:
            convert_whole(samples, count, kInt16Lowest, kInt16Highest, kInt16NoData, static_cast<int16_t*>(out));
            break;
        case SampleType::uint16:
            convert_whole(samples, count, kUInt16Lowest, kUInt16Highest, kUInt16NoData, static_cast<uint16_t*>(out));
            break;
    }
}
