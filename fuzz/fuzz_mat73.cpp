// libFuzzer target: the level 7.3 reader that both programs share, on any bytes behind a level
// 7.3 MAT header, header alone and then samples, of the first variable and of the one named
// "cube". Faults inside HDF5 stay in its child process; what this process runs (the checks of the
// child's report, the chunks' inflating, unshuffling and placing) is what the sanitizers watch.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "mat_reader.h"

// One variable, the first (`variable` null) or by name: header alone and then samples.
void read_both_ways(const std::string& path, uint64_t size, const char* variable) {
    CubeRefusal refusal;
    MatCubeHeader header, whole;
    const bool headerRead =
        read_hdf5_variable(path.c_str(), size, sizeof(float), &header, nullptr, nullptr, &refusal, variable);
    void* samples = nullptr;
    bool otherByteOrder = false;
    const bool samplesRead =
        read_hdf5_variable(path.c_str(), size, sizeof(float), &whole, &samples, &otherByteOrder, &refusal, variable);
    // A file read whole has the header that was read alone.
    if (samplesRead && (!headerRead || whole.rows != header.rows || whole.columns != header.columns ||
                        whole.bands != header.bands || whole.stored != header.stored)) {
        abort();
    }
    if (samplesRead) {
        // Every sample is written: reading them all lets the sanitizers see any that is not.
        uint64_t sum = 0;
        const auto* bytes = static_cast<const uint8_t*>(samples);
        for (size_t k = 0; k < whole.rows * whole.columns * whole.bands * stored_size(whole.stored); ++k) sum += bytes[k];
        if (sum == 1) fputc(' ', stderr);
    }
    free(samples);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz_input_file(data, size);
    read_both_ways(path, size, nullptr);
    read_both_ways(path, size, "cube");
    return 0;
}
