// Level 7.3 MAT files, between the child process that reads their HDF5 metadata and the parent
// that reads the samples: where the samples of the variable sought lie, as the child found them.
// The parent checks every figure again before it reads a byte of them.
#ifndef CUBEIO_MAT_HDF5_H
#define CUBEIO_MAT_HDF5_H

#include <cstddef>
#include <cstdint>

#include "mat_reader.h"

// HDF5 lists the slowest dimension first: dims[0] is the MAT file's last dimension.
constexpr int kMaxHdf5Rank = 3;

enum class Hdf5Storage : uint32_t { kContiguous = 1, kChunked = 2 };

// One stored chunk: its place in the file and the filters it skipped (0: none).
struct Hdf5Chunk {
    uint64_t address;
    uint32_t bytes;
    uint32_t skippedFilters;
};

struct Hdf5Layout {
    MatCubeHeader header;
    bool otherByteOrder = false;  // stored big-endian: every sample's bytes reversed
    Hdf5Storage storage = Hdf5Storage::kContiguous;
    int rank = 0;
    uint64_t dims[kMaxHdf5Rank] = {};
    uint64_t chunkDims[kMaxHdf5Rank] = {};
    bool shuffled = false, deflated = false;
    uint64_t address = 0, bytes = 0;  // contiguous storage
    uint64_t chunks = 0;              // chunked: this many Hdf5Chunk, in the order of the chunk grid
};

// The child's side (mat_hdf5_layout.cpp): opens `path` with HDF5 and finds the variable named
// `variable` (null: the first) and its storage, refusing any that MATLAB does not write. Each
// chunk found goes to `add_chunk` in grid order (row-major over the grid, HDF5 order); false ends
// the search.
bool locate_hdf5_variable(const char* path, uint64_t fileSize, const char* variable, Hdf5Layout* layout,
                          bool (*add_chunk)(const Hdf5Chunk& chunk, void* context), void* context,
                          CubeRefusal* refusal);

// How many chunks of `layout.chunkDims` the grid over `layout.dims` holds.
uint64_t chunk_grid_count(const Hdf5Layout& layout);

#endif
