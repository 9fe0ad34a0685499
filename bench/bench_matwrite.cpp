// Writing a cube as the programs do (exportMATFile, deflated on all cores), as the registered
// output streams it (band after band while the next is being registered), and a raw write of the
// very bytes of that file through the same temporary, flush and rename, next to matio writing the
// same double variable uncompressed and compressed on one core. The cube is the MAT file named by
// BENCH_CUBE, else the shared real cube abu-mosaic-300.mat.
#include <benchmark/benchmark.h>
#include <matio.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "output_file.h"
#include "readmat_libmatio.h"

namespace {

struct Cube {
    float* data = nullptr;
    int rows = 0, columns = 0, bands = 0;
    std::vector<double> matOrder;
};

const Cube* cube() {
    static Cube* loaded = [] {
        const char* env = std::getenv("BENCH_CUBE");
        const std::string path = env ? env : std::string(DATA_DIR) + "/abu-mosaic-300.mat";
        if (access(path.c_str(), R_OK) != 0) return static_cast<Cube*>(nullptr);
        auto* c = new Cube;
        c->data = importMATFile(path.c_str(), &c->rows, &c->columns, &c->bands);
        const size_t band = static_cast<size_t>(c->rows) * c->columns;
        c->matOrder.resize(band * c->bands);
        for (int b = 0; b < c->bands; ++b)
            for (int r = 0; r < c->rows; ++r)
                for (int col = 0; col < c->columns; ++col)
                    c->matOrder[b * band + static_cast<size_t>(col) * c->rows + r] = c->data[b * band + static_cast<size_t>(r) * c->columns + col];
        return c;
    }();
    return loaded;
}

std::string output_path() { return "/tmp/bench_matwrite_" + std::to_string(getpid()) + ".mat"; }

void report(benchmark::State& state, const Cube* c) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(c->matOrder.size()) * 8);
    std::remove(output_path().c_str());
}

void BM_ExportMAT(benchmark::State& state) {
    const Cube* c = cube();
    if (!c) return state.SkipWithError("no cube: set BENCH_CUBE");
    for (auto _ : state) exportMATFile(output_path().c_str(), c->data, c->rows, c->columns, c->bands);
    report(state, c);
}

// The stream of the registered output, every band declared final as soon as the last one is.
void BM_StreamMAT(benchmark::State& state) {
    const Cube* c = cube();
    if (!c) return state.SkipWithError("no cube: set BENCH_CUBE");
    for (auto _ : state) {
        MatCubeStream* stream = begin_mat_stream(output_path().c_str(), c->data, c->rows, c->columns, c->bands);
        for (int b = 1; stream && b <= c->bands; ++b) mat_stream_bands_ready(stream, b);
        if (!stream || !end_mat_stream(stream)) return state.SkipWithError("the stream failed");
    }
    report(state, c);
}

// The bytes exportMATFile writes, written as they are: what the compression adds to a write.
void BM_RawWriteOfTheFile(benchmark::State& state) {
    const Cube* c = cube();
    if (!c) return state.SkipWithError("no cube: set BENCH_CUBE");
    exportMATFile(output_path().c_str(), c->data, c->rows, c->columns, c->bands);
    FILE* file = fopen(output_path().c_str(), "rb");
    std::vector<char> bytes;
    for (int ch; file && (ch = fgetc(file)) != EOF;) bytes.push_back(static_cast<char>(ch));
    if (file) fclose(file);
    std::string error;
    for (auto _ : state)
        if (!write_whole_file(output_path(), bytes.data(), bytes.size(), &error)) return state.SkipWithError(error.c_str());
    report(state, c);
    state.counters["file_MB"] = static_cast<double>(bytes.size()) / 1e6;
}

// matio from the double buffer already in MAT order: the transposition is not even counted.
void matio_write(benchmark::State& state, matio_compression compression) {
    const Cube* c = cube();
    if (!c) return state.SkipWithError("no cube: set BENCH_CUBE");
    size_t dims[3] = {size_t(c->rows), size_t(c->columns), size_t(c->bands)};
    for (auto _ : state) {
        mat_t* mat = Mat_CreateVer(output_path().c_str(), nullptr, MAT_FT_MAT5);
        matvar_t* var = Mat_VarCreate("Tessaline", MAT_C_DOUBLE, MAT_T_DOUBLE, 3, dims,
                                      const_cast<double*>(c->matOrder.data()), MAT_F_DONT_COPY_DATA);
        Mat_VarWrite(mat, var, compression);
        Mat_VarFree(var);
        Mat_Close(mat);
    }
    report(state, c);
}

void BM_MatioUncompressed(benchmark::State& state) { matio_write(state, MAT_COMPRESSION_NONE); }
void BM_MatioCompressed(benchmark::State& state) { matio_write(state, MAT_COMPRESSION_ZLIB); }

BENCHMARK(BM_ExportMAT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamMAT)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawWriteOfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatioUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatioCompressed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
