// The sample types a registered cube can be written in (--output-type), and the conversion of
// the float32 samples the registration makes into them, a plane at a time.
#ifndef CUBEIO_SAMPLE_TYPE_H
#define CUBEIO_SAMPLE_TYPE_H

#include <cstddef>

enum class SampleType { float32, float64, int16, uint16 };

// "float32", "float64", "int16", "uint16".
const char* sample_type_name(SampleType type);
// The type of that name; false for any other text.
bool sample_type_named(const char* name, SampleType* type);
size_t sample_type_bytes(SampleType type);
bool is_float_type(SampleType type);
// The value that marks no-data: NaN for the floats, -32768 for int16, 65535 for uint16 (one
// beyond the range the samples are clipped to, so that no sample takes it).
double sample_type_nodata(SampleType type);

// `count` samples into `out` (sample_type_bytes(type) each, the machine's byte order). Floats keep
// their values (NaN too); integers are rounded to the nearest, halves away from zero, and clipped
// to [-32767, 32767] (int16) or [0, 65534] (uint16); a sample that is not finite becomes the
// type's no-data value.
void convert_samples(const float* samples, size_t count, SampleType type, void* out);

#endif
