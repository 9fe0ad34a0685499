// The two element variants of the cube file operations behind one interface for typed tests.
#ifndef TESTS_CUBEIO_VARIANTS_H
#define TESTS_CUBEIO_VARIANTS_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "generator_dims.h"
#include "readmat_libmatio.h"

// Gives the float and int32 overloads of the MAT import and export functions the same static
// signatures, so that a typed test can read, write and write a window through Variant<T> without
// knowing the element type. Sizes travel in a Cube32, and cubes in vectors that own their samples.
struct Cube32 {
    int rows = 0, columns = 0, bands = 0;
};

template <typename T>
struct Variant;

template <>
struct Variant<float> {
    static const char* name() { return "float32"; }
    static std::vector<float> read(const std::string& path, Cube32& dims) {
        float* cube = importMATFile(path.c_str(), &dims.rows, &dims.columns, &dims.bands);
        // Copies the samples into a vector so that the malloc'd block can be freed here and the
        // caller has nothing to release.
        std::vector<float> values(cube, cube + static_cast<size_t>(dims.rows) * dims.columns * dims.bands);
        free(cube);
        return values;
    }
    static void write(const std::string& path, std::vector<float>& cube, const Cube32& d) {
        exportMATFile(path.c_str(), cube.data(), d.rows, d.columns, d.bands);
    }
    static void write_limit(const std::string& path, std::vector<float>& cube, const Cube32& d, const int* window) {
        exportMATFile_limit(path.c_str(), cube.data(), d.rows, d.columns, d.bands, window);
    }
};

template <>
struct Variant<int32_t> {
    static const char* name() { return "int32"; }
    static std::vector<int32_t> read(const std::string& path, Cube32& dims) {
        int32_t* cube = importMATFile(path.c_str());
        // This overload returns no sizes; they are taken from the globals V, H and B after the
        // call, so the import must come first.
        dims = Cube32{V, H, B};
        std::vector<int32_t> values(cube, cube + static_cast<size_t>(V) * H * B);
        free(cube);
        return values;
    }
    static void write(const std::string& path, std::vector<int32_t>& cube, const Cube32& d) {
        exportMATFile(path.c_str(), cube.data(), d.rows, d.columns, d.bands);
    }
    static void write_limit(const std::string& path, std::vector<int32_t>& cube, const Cube32& d,
                            const int* window) {
        exportMATFile_limit(path.c_str(), cube.data(), d.rows, d.columns, d.bands, window);
    }
};

#endif
