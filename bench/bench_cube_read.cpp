// Reading the real cubes (both element variants), and a level 7.3 copy of one of them, as the
// two programs read their input; the compressed mosaic against matio reading the same variable
// stored uncompressed, and as our programs write it; both cubes of a pair read at once as
// ZOTAGPU reads them (MAT compressed, plain and as our writer writes it; ENVI as BSQ and BIP),
// beside the floors of a read: a memcpy of the stored bytes into a fresh block, and zlib's
// one-pass inflate of the compressed element into a block already touched.
#include <benchmark/benchmark.h>
#include <matio.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cube_loader.h"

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

// The mosaic as an ENVI cube of float32 samples in `interleave` (BSQ or BIP), removed at exit;
// the data file's path, empty when the cube is absent.
std::string envi_copy(const char* interleave) {
    const std::string source = data_path("abu-mosaic-300.mat");
    if (source.empty()) return "";
    const std::string stem = "/tmp/bench_mosaic_" + std::string(interleave) + "_" + std::to_string(getpid());
    int rows = 0, columns = 0, bands = 0;
    float* cube = importMATFile(source.c_str(), &rows, &columns, &bands);
    const size_t plane = static_cast<size_t>(rows) * columns;
    std::vector<float> samples(plane * bands);
    const bool bip = std::strcmp(interleave, "bip") == 0;
    for (size_t b = 0; b < static_cast<size_t>(bands); ++b) {
        for (size_t p = 0; p < plane; ++p) samples[bip ? p * bands + b : b * plane + p] = cube[b * plane + p];
    }
    free(cube);
    FILE* header = fopen((stem + ".hdr").c_str(), "w");
    FILE* data = fopen((stem + ".img").c_str(), "wb");
    bool ok = header && data;
    if (ok) {
        fprintf(header, "ENVI\nsamples = %d\nlines = %d\nbands = %d\ndata type = 4\ninterleave = %s\nbyte order = 0\n",
                columns, rows, bands, interleave);
        ok = fwrite(samples.data(), sizeof(float), samples.size(), data) == samples.size();
    }
    if (header) fclose(header);
    if (data) fclose(data);
    static std::vector<std::string> made;
    if (made.empty()) std::atexit([] {
        for (const std::string& file : made) std::remove(file.c_str());
    });
    made.insert(made.end(), {stem + ".hdr", stem + ".img"});
    return ok ? stem + ".img" : "";
}

std::string bsq_copy() {
    static const std::string copy = envi_copy("bsq");
    return copy;
}

std::string bip_copy() {
    static const std::string copy = envi_copy("bip");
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

// The file's bytes, read once.
std::vector<uint8_t> file_bytes(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* file = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (!file) return bytes;
    fseek(file, 0, SEEK_END);
    bytes.resize(static_cast<size_t>(ftell(file)));
    fseek(file, 0, SEEK_SET);
    if (fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) bytes.clear();
    fclose(file);
    return bytes;
}

// The floor of a plain read: the file's bytes copied into a fresh block, its pages taken as the
// copy goes.
void memcpy_floor(benchmark::State& state, const std::string& path) {
    const std::vector<uint8_t> bytes = file_bytes(path);
    if (bytes.empty()) return state.SkipWithError("cube not present");
    for (auto _ : state) {
        void* block = malloc(bytes.size());
        std::memcpy(block, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(block);
        free(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// The floor of a compressed read: zlib's one pass over the stream of the file's first element
// (a level-5 miCOMPRESSED one) into a block already touched.
void inflate_floor(benchmark::State& state, const std::string& path) {
    const std::vector<uint8_t> bytes = file_bytes(path);
    constexpr size_t kStream = 128 + 8;
    uint32_t tag[2] = {0, 0};
    if (bytes.size() > kStream) std::memcpy(tag, bytes.data() + 128, sizeof tag);
    if (tag[0] != 15 || bytes.size() < kStream + tag[1]) return state.SkipWithError("no compressed element");
    // The inflated element's size from its own tag.
    uint32_t head[2] = {0, 0};
    uLongf headBytes = sizeof head;
    uLong streamBytes = tag[1];
    uncompress2(reinterpret_cast<Bytef*>(head), &headBytes, bytes.data() + kStream, &streamBytes);
    std::vector<uint8_t> out(size_t{8} + head[1], 1);
    for (auto _ : state) {
        uLongf produced = out.size();
        uLong consumed = tag[1];
        const int status = uncompress2(out.data(), &produced, bytes.data() + kStream, &consumed);
        if (status != Z_OK || produced != out.size()) return state.SkipWithError("the stream does not inflate");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}

// Both cubes of a pair (here the same file twice) read at once, as ZOTAGPU reads them.
void read_pair(benchmark::State& state, const std::string& path) {
    if (path.empty()) return state.SkipWithError("cube not present");
    const CubeSource source = {path.c_str(), nullptr, "bench", "cube"};
    for (auto _ : state) {
        float* cubes[2] = {nullptr, nullptr};
        int dims[2][3];
        load_cube_pair({&source, &cubes[0], &dims[0][0], &dims[0][1], &dims[0][2]},
                       {&source, &cubes[1], &dims[1][0], &dims[1][1], &dims[1][2]});
        benchmark::DoNotOptimize(cubes[1]);
        free(cubes[0]);
        free(cubes[1]);
    }
}

void BM_ReadFloat(benchmark::State& state, const char* name) { read_float(state, data_path(name)); }
void BM_ReadFloatPlain(benchmark::State& state) { read_float(state, plain_copy()); }
void BM_ReadFloatWritten(benchmark::State& state) { read_float(state, written_copy()); }
void BM_ReadInt32(benchmark::State& state, const char* name) { read_int32(state, data_path(name)); }
void BM_ReadFloatV73(benchmark::State& state) { read_float(state, hdf5_copy()); }
void BM_ReadPair(benchmark::State& state, const char* name) { read_pair(state, data_path(name)); }
void BM_ReadPairPlain(benchmark::State& state) { read_pair(state, plain_copy()); }
void BM_ReadPairWritten(benchmark::State& state) { read_pair(state, written_copy()); }
void BM_ReadPairBsq(benchmark::State& state) { read_pair(state, bsq_copy()); }
void BM_ReadPairBip(benchmark::State& state) { read_pair(state, bip_copy()); }
void BM_MemcpyFloorPlain(benchmark::State& state) { memcpy_floor(state, plain_copy()); }
void BM_MemcpyFloorEnvi(benchmark::State& state) { memcpy_floor(state, bsq_copy()); }
void BM_InflateFloor(benchmark::State& state, const char* name) { inflate_floor(state, data_path(name)); }
void BM_InflateFloorWritten(benchmark::State& state) { inflate_floor(state, written_copy()); }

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
BENCHMARK_CAPTURE(BM_ReadPair, abu_mosaic_300, "abu-mosaic-300.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_InflateFloor, abu_mosaic_300, "abu-mosaic-300.mat")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPairPlain)->Name("BM_ReadPairPlain/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFloorPlain)->Name("BM_MemcpyFloorPlain/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPairWritten)->Name("BM_ReadPairWritten/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InflateFloorWritten)->Name("BM_InflateFloorWritten/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPairBsq)->Name("BM_ReadPairBsq/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadPairBip)->Name("BM_ReadPairBip/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFloorEnvi)->Name("BM_MemcpyFloorEnvi/abu_mosaic_300")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
