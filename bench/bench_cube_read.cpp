// Reading the real cubes (both element variants), and a level 7.3 copy of one of them, as the
// two programs read their input; the compressed mosaic against matio reading the same variable
// stored uncompressed, and as our programs write it.
#include <benchmark/benchmark.h>
#include <matio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "generator_dims.h"
#include "readmat_libmatio.h"

namespace {

std::string data_path(const char* name) {
    const std::string path = std::string(DATA_DIR) + "/" + name;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

void read_float(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("cube not present");
        return;
    }
    for (auto _ : state) {
        int rows = 0, columns = 0, bands = 0;
        float* cube = importMATFile(path.c_str(), &rows, &columns, &bands);
        benchmark::DoNotOptimize(cube);
        free(cube);
    }
}

void read_int32(benchmark::State& state, const std::string& path) {
    if (path.empty()) {
        state.SkipWithError("cube not present");
        return;
    }
    for (auto _ : state) {
        int32_t* cube = importMATFile(path.c_str());
        benchmark::DoNotOptimize(cube);
        free(cube);
    }
}

// The first variable of a shared cube rewritten by matio, uncompressed, as another MAT version;
// empty when the cube is absent or the copy fails.
std::string matio_copy(const char* name, const std::string& path, mat_ft version) {
    const std::string source = data_path(name);
    if (source.empty()) return "";
    mat_t* in = Mat_Open(source.c_str(), MAT_ACC_RDONLY);
    matvar_t* var = in ? Mat_VarReadNext(in) : nullptr;
    mat_t* out = var ? Mat_CreateVer(path.c_str(), nullptr, version) : nullptr;
    const bool ok = out && Mat_VarWrite(out, var, MAT_COMPRESSION_NONE) == 0;
    if (out) Mat_Close(out);
    Mat_VarFree(var);
    if (in) Mat_Close(in);
    return ok ? path : "";
}

// A level 7.3 copy of hydice, written once into the working folder.
std::string hdf5_copy() {
    static const std::string copy = matio_copy("hydice.mat", "./bench_hydice_v73.mat", MAT_FT_MAT73);
    return copy;
}

// An uncompressed level-5 copy of abu-mosaic-300, written once, removed at exit.
std::string plain_copy() {
    static const std::string path = "/tmp/bench_mosaic_plain_" + std::to_string(getpid()) + ".mat";
    static const std::string copy = [] {
        const std::string made = matio_copy("abu-mosaic-300.mat", path, MAT_FT_MAT5);
        std::atexit([] { std::remove(path.c_str()); });
        return made;
    }();
    return copy;
}

// The mosaic as our programs write it (exportMATFile), removed at exit.
std::string written_copy() {
    static std::string copy;
    if (!copy.empty()) return copy;
    const std::string source = data_path("abu-mosaic-300.mat");
    if (source.empty()) return copy;
    static const std::string path = "/tmp/bench_mosaic_written_" + std::to_string(getpid()) + ".mat";
    int rows = 0, columns = 0, bands = 0;
    float* cube = importMATFile(source.c_str(), &rows, &columns, &bands);
    exportMATFile(path.c_str(), cube, rows, columns, bands);
    free(cube);
    copy = path;
    std::atexit([] { std::remove(path.c_str()); });
    return copy;
}

// matio's whole read of the first variable: the floor the compressed read is measured against.
void BM_MatioReadPlain(benchmark::State& state) {
    const std::string path = plain_copy();
    if (path.empty()) return state.SkipWithError("cube not present");
    for (auto _ : state) {
        mat_t* mat = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
        matvar_t* var = mat ? Mat_VarReadNext(mat) : nullptr;
        benchmark::DoNotOptimize(var ? var->data : nullptr);
        Mat_VarFree(var);
        if (mat) Mat_Close(mat);
    }
}

void BM_ReadFloat(benchmark::State& state, const char* name) { read_float(state, data_path(name)); }
void BM_ReadFloatPlain(benchmark::State& state) { read_float(state, plain_copy()); }
void BM_ReadFloatWritten(benchmark::State& state) { read_float(state, written_copy()); }
void BM_ReadInt32(benchmark::State& state, const char* name) { read_int32(state, data_path(name)); }
void BM_ReadFloatV73(benchmark::State& state) { read_float(state, hdf5_copy()); }

}  // namespace

BENCHMARK_CAPTURE(BM_ReadFloat, hydice, "hydice.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadFloat, abu_beach_2, "abu-beach-2.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadFloat, abu_mosaic_300, "abu-mosaic-300.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadInt32, hydice, "hydice.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadInt32, abu_mosaic_300, "abu-mosaic-300.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloatV73)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatioReadPlain)->Name("BM_MatioReadPlain/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloatPlain)->Name("BM_ReadFloatPlain/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFloatWritten)->Name("BM_ReadFloatWritten/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
