// libFuzzer target: the raw cube reader on any bytes, through its returning form.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cube_internal.h"
#include "fuzz_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz_input_file(data, size);
    int32_t* samples = nullptr;
    int bands = 0, columns = 0, rows = 0;
    if (load_raw_samples(path.c_str(), &samples, &bands, &columns, &rows) == RawFailure::kNone) {
        const size_t count = static_cast<size_t>(bands) * columns * rows;
        if (size < 12 + count * sizeof(int32_t)) abort();  // samples the input does not hold
        free(samples);
    }
    return 0;
}
