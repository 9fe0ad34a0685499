// libFuzzer target: the MAT reader of one element variant (FUZZ_ELEMENT) on any bytes, header
// alone and whole cube, of the first variable and of the one named "cube". The readers' returning form is driven, so every input comes back here.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "mat_reader.h"

// One variable read whole and by its header alone, the first (`variable` null) or by name.
void read_both_ways(const std::string& path, const char* variable) {
    CubeRefusal refusal;
    MatCubeHeader header;
    const bool headerRead = read_mat_header(path.c_str(), &header, &refusal, variable);
    FUZZ_ELEMENT* cube = nullptr;
    int rows = 0, columns = 0, bands = 0;
    const bool cubeRead = load_mat_cube(path.c_str(), &cube, &rows, &columns, &bands, &refusal, variable);
    // A file read whole has the header that was read alone (the header alone cannot see damaged data).
    if (cubeRead && (!headerRead || static_cast<size_t>(rows) != header.rows ||
                     static_cast<size_t>(columns) != header.columns || static_cast<size_t>(bands) != header.bands)) {
        abort();
    }
    if (cubeRead) {
        // Every element is written: reading them all lets the sanitizers see any that is not.
        uint64_t sum = 0;
        const auto* bytes = reinterpret_cast<const uint8_t*>(cube);
        for (size_t k = 0; k < static_cast<size_t>(rows) * columns * bands * sizeof(FUZZ_ELEMENT); ++k) sum += bytes[k];
        if (sum == 1) fputc(' ', stderr);
    }
    free(cube);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz_input_file(data, size);
    read_both_ways(path, nullptr);
    // Sought by name, every variable's header is read on the way (the seeds name their cubes so).
    read_both_ways(path, "cube");
    return 0;
}
