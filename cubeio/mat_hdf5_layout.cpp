// The metadata of a level 7.3 MAT file, read through the HDF5 C API in the child process:
// which variable is the first (or the one of the name sought), its class, dimensions and type,
// and where its samples lie. HDF5 reads no sample: the file is opened through a read-only driver
// of ours that serves HDF5's reads from inside the file only and, while a chunk is being located,
// takes note of where it is instead of reading it. Any storage that MATLAB does not write is
// refused here: data in other files (external storage, virtual datasets, external links), soft or
// user-defined links, compact storage (neither matio nor, as far as known, MATLAB writes it; matio
// only ever asks for chunked storage, and contiguous storage is HDF5's default) and filters other
// than shuffle and deflate.
#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_file.h"
#include "mat_hdf5.h"

namespace {

const char kOpenFailed[] = "Error opening MAT file. Maybe the format is wrong.";
const char kNoVariable[] = "No se encuentran datos dentro del fichero indicado.";
const char kDamaged[] = "The MAT file %s is damaged: %s.";
const char kChunksMismatch[] = "The MAT file %s is damaged: the chunks of its %s do not match its dimensions.";

// ---- The driver: HDF5's reads, bounded by the file ----

struct BoundedFile {
    H5FD_t base;  // first: HDF5 sees a BoundedFile as its H5FD_t
    int fd;
    uint64_t size;
    haddr_t eoa;
};

// While a chunk is located, the one raw read HDF5 makes for it is noted here instead of done.
struct ChunkNote {
    bool locating = false;
    int reads = 0;
    uint64_t address = 0, bytes = 0;
};
ChunkNote chunkNote;

H5FD_t* bounded_open(const char* name, unsigned flags, hid_t, haddr_t) {
    if (flags & (H5F_ACC_RDWR | H5F_ACC_TRUNC | H5F_ACC_CREAT)) return nullptr;
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // never waits on a pipe
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    BoundedFile* file = static_cast<BoundedFile*>(calloc(1, sizeof(BoundedFile)));
    if (!file) {
        close(fd);
        return nullptr;
    }
    file->fd = fd;
    file->size = static_cast<uint64_t>(st.st_size);
    return &file->base;
}

herr_t bounded_close(H5FD_t* base) {
    BoundedFile* file = reinterpret_cast<BoundedFile*>(base);
    close(file->fd);
    free(file);
    return 0;
}

int bounded_compare(const H5FD_t* a, const H5FD_t* b) { return a < b ? -1 : a > b ? 1 : 0; }

herr_t bounded_query(const H5FD_t*, unsigned long* flags) {
    *flags = H5FD_FEAT_ACCUMULATE_METADATA;
    return 0;
}

haddr_t bounded_get_eoa(const H5FD_t* base, H5FD_mem_t) { return reinterpret_cast<const BoundedFile*>(base)->eoa; }

herr_t bounded_set_eoa(H5FD_t* base, H5FD_mem_t, haddr_t address) {
    reinterpret_cast<BoundedFile*>(base)->eoa = address;
    return 0;
}

haddr_t bounded_get_eof(const H5FD_t* base, H5FD_mem_t) { return reinterpret_cast<const BoundedFile*>(base)->size; }

herr_t bounded_read(H5FD_t* base, H5FD_mem_t type, hid_t, haddr_t address, size_t bytes, void* buffer) {
    const BoundedFile* file = reinterpret_cast<BoundedFile*>(base);
    if (address > file->size || bytes > file->size - address) return -1;
    if (type == H5FD_MEM_DRAW && chunkNote.locating) {
        ++chunkNote.reads;
        chunkNote.address = address;
        chunkNote.bytes = bytes;
        return 0;
    }
    return read_exactly(file->fd, buffer, bytes, address) ? 0 : -1;
}

herr_t bounded_write(H5FD_t*, H5FD_mem_t, hid_t, haddr_t, size_t, const void*) { return -1; }

// As HDF5's own POSIX driver: the largest offset a signed 64-bit off_t holds.
constexpr haddr_t kMaxAddress = (haddr_t{1} << 63) - 1;

hid_t bounded_driver() {
    static const H5FD_class_t kDriver = {
        "zotagpu-bounded", kMaxAddress, H5F_CLOSE_WEAK, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
        nullptr, 0, nullptr, nullptr, bounded_open, bounded_close, bounded_compare, bounded_query, nullptr, nullptr,
        nullptr, bounded_get_eoa, bounded_set_eoa, bounded_get_eof, nullptr, bounded_read, bounded_write, nullptr,
        nullptr, nullptr, nullptr, H5FD_FLMAP_DICHOTOMY};
    return H5FDregister(&kDriver);
}

// ---- The variable ----

// MATLAB's own groups, which matio passes over.
bool matlab_group(const char* name) { return strcmp(name, "#refs#") == 0 || strcmp(name, "#subsystem#") == 0; }

struct FoundVariable {
    const char* sought = nullptr;  // the name sought; null: the first variable
    std::string name;
    H5L_type_t link = H5L_TYPE_HARD;
    H5O_type_t type = H5O_TYPE_UNKNOWN;
    std::vector<std::string> others;  // with a name sought, the names passed over
};

// The link matio's Mat_VarReadNextInfo takes: by name, in the group's native order, past
// MATLAB's groups and anything that is neither a dataset nor a group; with a name sought, the
// link of that name, the others' names listed on the way. A link to elsewhere stops the walk
// without being followed, to be refused.
herr_t take_variable(hid_t group, const char* name, const H5L_info_t* info, void* context) {
    FoundVariable* found = static_cast<FoundVariable*>(context);
    if (matlab_group(name)) return 0;
    if (found->sought && strcmp(name, found->sought) != 0) {
        add_listed_name(&found->others, name, strlen(name));
        return 0;
    }
    found->name = name;
    found->link = info->type;
    if (info->type != H5L_TYPE_HARD) return 1;
    H5O_info_t object;
    if (H5Oget_info_by_name2(group, name, &object, H5O_INFO_BASIC, H5P_DEFAULT) < 0) return -1;
    found->type = object.type;
    return found->sought || object.type == H5O_TYPE_DATASET || object.type == H5O_TYPE_GROUP ? 1 : 0;
}

// ---- Class and type ----

struct ClassName {
    const char* name;
    StoredType stored;
};

const ClassName kNumericClasses[] = {
    {"double", StoredType::kDouble}, {"single", StoredType::kSingle}, {"int8", StoredType::kInt8},
    {"uint8", StoredType::kUInt8},   {"logical", StoredType::kUInt8}, {"int16", StoredType::kInt16},
    {"uint16", StoredType::kUInt16}, {"int32", StoredType::kInt32},   {"uint32", StoredType::kUInt32},
    {"int64", StoredType::kInt64},   {"uint64", StoredType::kUInt64},
};

// The HDF5 type that holds samples of `stored` in one byte order.
hid_t file_type(StoredType stored, bool bigEndian) {
    switch (stored) {
        case StoredType::kInt8: return bigEndian ? H5T_STD_I8BE : H5T_STD_I8LE;
        case StoredType::kUInt8: return bigEndian ? H5T_STD_U8BE : H5T_STD_U8LE;
        case StoredType::kInt16: return bigEndian ? H5T_STD_I16BE : H5T_STD_I16LE;
        case StoredType::kUInt16: return bigEndian ? H5T_STD_U16BE : H5T_STD_U16LE;
        case StoredType::kInt32: return bigEndian ? H5T_STD_I32BE : H5T_STD_I32LE;
        case StoredType::kUInt32: return bigEndian ? H5T_STD_U32BE : H5T_STD_U32LE;
        case StoredType::kInt64: return bigEndian ? H5T_STD_I64BE : H5T_STD_I64LE;
        case StoredType::kUInt64: return bigEndian ? H5T_STD_U64BE : H5T_STD_U64LE;
        case StoredType::kSingle: return bigEndian ? H5T_IEEE_F32BE : H5T_IEEE_F32LE;
        case StoredType::kDouble: return bigEndian ? H5T_IEEE_F64BE : H5T_IEEE_F64LE;
    }
    return -1;
}

// Longer than any class name MATLAB writes ("function_handle").
constexpr size_t kMaxClassBytes = 32;

// A variable-length string attribute of one element, as h5py writes a str by default (UTF-8,
// scalar), into `text`: read through a memory type of the file's character set, and only when
// the string HDF5 returns is at most kMaxClassBytes long; its memory is HDF5's, given back with
// H5free_memory. The attribute's bytes are a reference into the file's global heap, so its
// storage size says nothing of the string's.
bool read_variable_string(hid_t attribute, hid_t type, char* text, size_t* length) {
    const hid_t memory = H5Tcopy(H5T_C_S1);
    const H5T_cset_t characters = H5Tget_cset(type);
    char* value = nullptr;
    const bool read = memory >= 0 && characters >= 0 && H5Tset_size(memory, H5T_VARIABLE) >= 0 &&
                      H5Tset_cset(memory, characters) >= 0 && H5Aread(attribute, memory, &value) >= 0;
    if (memory >= 0) H5Tclose(memory);
    *length = read && value ? strnlen(value, kMaxClassBytes + 1) : kMaxClassBytes + 1;
    if (*length <= kMaxClassBytes) memcpy(text, value, *length);
    if (value) H5free_memory(value);
    return *length <= kMaxClassBytes;
}

// The MATLAB_class attribute: absent (the class is unknown, as matio takes it), or one string,
// fixed-length (padded with NULs or spaces) or of variable length, read only once its type, size
// and dataspace are checked. False when it is malformed.
bool read_class(hid_t dataset, const ClassName** numeric) {
    *numeric = nullptr;
    const htri_t present = H5Aexists_by_name(dataset, ".", "MATLAB_class", H5P_DEFAULT);
    if (present < 0) return false;
    if (present == 0) return true;
    const hid_t attribute = H5Aopen_by_name(dataset, ".", "MATLAB_class", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = attribute < 0 ? -1 : H5Aget_type(attribute);
    const hid_t space = attribute < 0 ? -1 : H5Aget_space(attribute);
    const size_t size = type < 0 ? 0 : H5Tget_size(type);
    const htri_t variable = type < 0 ? -1 : H5Tis_variable_str(type);
    char text[kMaxClassBytes + 1] = {};
    size_t length = size;
    const bool string = type >= 0 && space >= 0 && H5Tget_class(type) == H5T_STRING &&
                        H5Sget_simple_extent_npoints(space) == 1;
    const bool read = string && (variable > 0 ? read_variable_string(attribute, type, text, &length)
                                              : variable == 0 && size >= 1 && size <= kMaxClassBytes &&
                                                    H5Aget_storage_size(attribute) == size &&
                                                    H5Aread(attribute, type, text) >= 0);
    if (space >= 0) H5Sclose(space);
    if (type >= 0) H5Tclose(type);
    if (attribute >= 0) H5Aclose(attribute);
    if (!read) return false;
    while (length > 0 && (text[length - 1] == '\0' || text[length - 1] == ' ')) --length;
    text[length] = '\0';
    if (strlen(text) != length) return false;
    for (const ClassName& c : kNumericClasses)
        if (strcmp(text, c.name) == 0) *numeric = &c;
    return true;
}

// MATLAB_empty: the variable is empty and its samples are its dimensions (as uint64, at most a
// few of them). Only read to name those dimensions in the refusal.
bool empty_dimensions(hid_t dataset, int* rank, size_t* dims, bool* empty) {
    *empty = false;
    const htri_t present = H5Aexists_by_name(dataset, ".", "MATLAB_empty", H5P_DEFAULT);
    if (present <= 0) return present == 0;
    const hid_t attribute = H5Aopen_by_name(dataset, ".", "MATLAB_empty", H5P_DEFAULT, H5P_DEFAULT);
    const hid_t type = attribute < 0 ? -1 : H5Aget_type(attribute);
    const hid_t space = attribute < 0 ? -1 : H5Aget_space(attribute);
    uint32_t flag = 0;
    bool ok = type >= 0 && space >= 0 && H5Tget_class(type) == H5T_INTEGER && H5Tget_size(type) <= 8 &&
              H5Sget_simple_extent_npoints(space) == 1 && H5Aread(attribute, H5T_NATIVE_UINT32, &flag) >= 0;
    if (space >= 0) H5Sclose(space);
    if (type >= 0) H5Tclose(type);
    if (attribute >= 0) H5Aclose(attribute);
    if (!ok || flag == 0) return ok;
    constexpr hssize_t kMostDimensions = 8;
    const hid_t data = H5Dget_space(dataset);
    const hssize_t count = data < 0 ? -1 : H5Sget_simple_extent_npoints(data);
    if (data >= 0) H5Sclose(data);
    uint64_t values[kMostDimensions] = {};
    ok = count >= 1 && count <= kMostDimensions &&
         H5Dread(dataset, H5T_NATIVE_UINT64, H5S_ALL, H5S_ALL, H5P_DEFAULT, values) >= 0;
    if (!ok) return false;
    *empty = true;
    *rank = static_cast<int>(count);
    for (int k = 0; k < 3; ++k) dims[k] = k < count ? static_cast<size_t>(values[k]) : 1;
    return true;
}

// ---- Storage ----

const char* link_kind(H5L_type_t type) {
    switch (type) {
        case H5L_TYPE_SOFT: return "soft";
        case H5L_TYPE_EXTERNAL: return "external";
        default: return "user-defined";
    }
}

// Shuffle (with the samples' size) then deflate, each at most once: what MATLAB and matio write.
bool check_filters(const char* path, const char* which, hid_t create, size_t sampleBytes, Hdf5Layout* layout,
                   CubeRefusal* refusal) {
    const int count = H5Pget_nfilters(create);
    if (count < 0) return refuse(refusal, "The MAT file %s is damaged: its %s's filters cannot be read.", path, which);
    for (int k = 0; k < count; ++k) {
        unsigned flags = 0, values[4] = {};
        size_t valueCount = 4;
        char name[64] = {};
        const H5Z_filter_t filter = H5Pget_filter2(create, static_cast<unsigned>(k), &flags, &valueCount, values,
                                                   sizeof name, name, nullptr);
        name[sizeof name - 1] = '\0';
        if (filter == H5Z_FILTER_SHUFFLE && !layout->shuffled && !layout->deflated &&
            (valueCount == 0 || values[0] == sampleBytes)) {
            layout->shuffled = true;
        } else if (filter == H5Z_FILTER_DEFLATE && !layout->deflated) {
            layout->deflated = true;
        } else {
            return refuse(refusal,
                          "The MAT file %s is refused: its %s is stored through the HDF5 filter %d (%s) or in another "
                          "order of filters; only shuffle and deflate, as MATLAB writes them, are read.",
                          path, which, static_cast<int>(filter), name);
        }
    }
    return true;
}

bool add_chunks(const char* path, const char* which, uint64_t fileSize, hid_t dataset, Hdf5Layout* layout,
                bool (*add_chunk)(const Hdf5Chunk&, void*), void* context, CubeRefusal* refusal) {
    // Every chunk takes at least a byte of the file, apart from the others.
    const uint64_t grid = chunk_grid_count(*layout);
    if (grid > fileSize) {
        return refuse(refusal, "The MAT file %s is damaged: its %s is cut into %llu chunks, more than its %llu bytes can hold.",
                      path, which, static_cast<unsigned long long>(grid), static_cast<unsigned long long>(fileSize));
    }
    const int rank = layout->rank;
    uint64_t across[kMaxHdf5Rank];
    for (int k = 0; k < rank; ++k) across[k] = (layout->dims[k] + layout->chunkDims[k] - 1) / layout->chunkDims[k];
    for (uint64_t index = 0; index < grid; ++index) {
        hsize_t offset[kMaxHdf5Rank];
        uint64_t rest = index;
        for (int k = rank - 1; k >= 0; --k) {
            offset[k] = (rest % across[k]) * layout->chunkDims[k];
            rest /= across[k];
        }
        chunkNote = ChunkNote{};
        chunkNote.locating = true;
        uint32_t skipped = 0;
        char spare;
        const herr_t found = H5Dread_chunk(dataset, H5P_DEFAULT, offset, &skipped, &spare);
        chunkNote.locating = false;
        if (found < 0 || chunkNote.reads != 1) {
            return refuse(refusal,
                          "The MAT file %s is damaged: the chunk of its %s that starts at row %llu, column %llu, band "
                          "%llu is missing.",
                          path, which, static_cast<unsigned long long>(offset[rank - 1] + 1),
                          static_cast<unsigned long long>(offset[rank - 2] + 1),
                          static_cast<unsigned long long>(rank == 3 ? offset[0] + 1 : 1));
        }
        if (chunkNote.bytes > UINT32_MAX) {
            return refuse(refusal, "The MAT file %s is damaged: a chunk of its %s is too large.", path, which);
        }
        if (!add_chunk({chunkNote.address, static_cast<uint32_t>(chunkNote.bytes), skipped}, context)) {
            return refuse(refusal, "Not enough memory to list the chunks of the MAT file %s.", path);
        }
    }
    // Found once each at their places, the chunks that the index holds beyond those are off the grid or repeated.
    const hid_t space = H5Dget_space(dataset);
    hsize_t stored = 0;
    const bool counted = space >= 0 && H5Dget_num_chunks(dataset, space, &stored) >= 0;
    if (space >= 0) H5Sclose(space);
    if (!counted || stored != grid) {
        return refuse(refusal, "The MAT file %s is damaged: its %s's index holds %llu chunks where its dimensions need %llu.",
                      path, which, static_cast<unsigned long long>(stored), static_cast<unsigned long long>(grid));
    }
    layout->chunks = grid;
    return true;
}

bool locate_storage(const char* path, const char* which, uint64_t fileSize, hid_t dataset, hid_t create,
                    Hdf5Layout* layout, bool (*add_chunk)(const Hdf5Chunk&, void*), void* context,
                    CubeRefusal* refusal) {
    const int external = H5Pget_external_count(create);
    if (external != 0) {
        return refuse(refusal, "The MAT file %s is refused: its %s keeps its data in other files (external storage).",
                      path, which);
    }
    const size_t sampleBytes = stored_size(layout->header.stored);
    switch (H5Pget_layout(create)) {
        case H5D_CONTIGUOUS: {
            if (H5Pget_nfilters(create) != 0) {
                return refuse(refusal, "The MAT file %s is damaged: its %s's filters are malformed.", path, which);
            }
            const haddr_t address = H5Dget_offset(dataset);
            if (address == HADDR_UNDEF) {
                return refuse(refusal, "The MAT file %s is damaged: its %s holds no data.", path, which);
            }
            layout->storage = Hdf5Storage::kContiguous;
            layout->address = address;
            layout->bytes = H5Dget_storage_size(dataset);
            return true;
        }
        case H5D_CHUNKED: {
            hsize_t chunk[H5S_MAX_RANK];
            if (H5Pget_chunk(create, H5S_MAX_RANK, chunk) != layout->rank) {
                return refuse(refusal, kChunksMismatch, path, which);
            }
            for (int k = 0; k < layout->rank; ++k) {
                if (chunk[k] == 0 || chunk[k] > layout->dims[k]) {
                    return refuse(refusal, kChunksMismatch, path, which);
                }
                layout->chunkDims[k] = chunk[k];
            }
            layout->storage = Hdf5Storage::kChunked;
            return check_filters(path, which, create, sampleBytes, layout, refusal) &&
                   add_chunks(path, which, fileSize, dataset, layout, add_chunk, context, refusal);
        }
        case H5D_VIRTUAL:
            return refuse(refusal, "The MAT file %s is refused: its %s is a virtual dataset, made of other datasets.",
                          path, which);
        case H5D_COMPACT:
            return refuse(refusal, "The MAT file %s is refused: its %s is stored in the HDF5 header (compact storage), "
                                   "which MATLAB does not write.",
                          path, which);
        default: return refuse(refusal, "The MAT file %s is damaged: the storage of its %s is malformed.", path, which);
    }
}

// The variable's class, dimensions and type, then its storage.
bool locate_dataset(const char* path, const char* which, uint64_t fileSize, hid_t dataset, Hdf5Layout* layout,
                    bool (*add_chunk)(const Hdf5Chunk&, void*), void* context, CubeRefusal* refusal) {
    const hid_t space = H5Dget_space(dataset);
    hsize_t dims[H5S_MAX_RANK] = {};
    const int rank = space < 0 ? -1 : H5Sget_simple_extent_ndims(space);
    const bool shaped = rank >= 0 && H5Sget_simple_extent_dims(space, dims, nullptr) == rank;
    if (space >= 0) H5Sclose(space);
    const ClassName* numeric = nullptr;
    if (!shaped) return refuse(refusal, "The MAT file %s is damaged: the dimensions of its %s cannot be read.", path, which);
    if (!read_class(dataset, &numeric)) {
        return refuse(refusal, "The MAT file %s is damaged: the class attribute of its %s is malformed.", path, which);
    }
    int matRank = rank;
    size_t matDims[3] = {1, 1, 1};
    for (int k = 0; k < rank && k < 3; ++k) matDims[k] = static_cast<size_t>(dims[rank - 1 - k]);
    bool empty = false;
    if (!empty_dimensions(dataset, &matRank, matDims, &empty)) {
        return refuse(refusal, "The MAT file %s is damaged: the empty-variable attribute of its %s is malformed.", path,
                      which);
    }
    const hid_t type = H5Dget_type(dataset);
    const bool complex = type >= 0 && H5Tget_class(type) == H5T_COMPOUND;
    bool fits = false;
    if (numeric) {
        fits = type >= 0 && H5Tequal(type, file_type(numeric->stored, false)) > 0;
        layout->otherByteOrder = !fits && type >= 0 && H5Tequal(type, file_type(numeric->stored, true)) > 0;
        fits = fits || layout->otherByteOrder;
    }
    if (type >= 0) H5Tclose(type);
    if (!check_cube_header(matRank, matDims, numeric && !complex, which, refusal)) return false;
    if (empty) {
        return refuse(refusal, "The %s in the MAT file is empty (%zu x %zu x %zu).", which, matDims[0], matDims[1],
                      matDims[2]);
    }
    layout->header = {matDims[0], matDims[1], matRank == 3 ? matDims[2] : 1, numeric->stored};
    const size_t bytes = matDims[0] * matDims[1] * layout->header.bands * stored_size(numeric->stored);
    if (bytes > kDeflateExpansion * fileSize) {
        return refuse(refusal,
                      "The MAT file %s is truncated or damaged: its %s needs %zu bytes, more than the file of %llu "
                      "bytes can hold.",
                      path, which, bytes, static_cast<unsigned long long>(fileSize));
    }
    if (!fits) {
        return refuse(refusal, "The MAT file %s is damaged: the data type of its %s does not fit its class.", path, which);
    }
    layout->rank = rank;
    for (int k = 0; k < rank; ++k) layout->dims[k] = dims[k];
    const hid_t create = H5Dget_create_plist(dataset);
    if (create < 0) return refuse(refusal, "The MAT file %s is damaged: the storage of its %s cannot be read.", path, which);
    const bool located = locate_storage(path, which, fileSize, dataset, create, layout, add_chunk, context, refusal);
    H5Pclose(create);
    return located;
}

}  // namespace

uint64_t chunk_grid_count(const Hdf5Layout& layout) {
    uint64_t count = 1;
    for (int k = 0; k < layout.rank; ++k) count *= (layout.dims[k] + layout.chunkDims[k] - 1) / layout.chunkDims[k];
    return count;
}

bool locate_hdf5_variable(const char* path, uint64_t fileSize, const char* variable, Hdf5Layout* layout,
                          bool (*add_chunk)(const Hdf5Chunk& chunk, void* context), void* context,
                          CubeRefusal* refusal) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const hid_t driver = bounded_driver();
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    const hid_t file = driver < 0 || access < 0 || H5Pset_driver(access, driver, nullptr) < 0
                           ? -1
                           : H5Fopen(path, H5F_ACC_RDONLY, access);
    if (file < 0) {
        refuse(refusal, "%s", kOpenFailed);
        return explain(refusal, "has the header of a level 7.3 MAT file, but HDF5 cannot open what follows it");
    }
    FoundVariable found;
    found.sought = variable;
    hsize_t next = 0;
    const herr_t walked = H5Literate(file, H5_INDEX_NAME, H5_ITER_NATIVE, &next, take_variable, &found);
    if (walked < 0) return refuse(refusal, kDamaged, path, "its variables cannot be listed");
    if (walked == 0 && variable) return refuse_missing_variable(refusal, path, variable, found.others);
    if (walked == 0) {
        refuse(refusal, "%s", kNoVariable);
        return explain(refusal, "holds no variable");
    }
    const std::string which = variable_words(variable);
    if (found.link != H5L_TYPE_HARD) {
        const std::string named = variable ? which : which + " '" + found.name + "'";
        return refuse(refusal, "The MAT file %s is refused: its %s is a %s link, not a variable stored in it.", path,
                      named.c_str(), link_kind(found.link));
    }
    // A group holds a struct, a cell's contents or a sparse matrix.
    if (found.type != H5O_TYPE_DATASET) {
        return refuse(refusal, "The %s in the MAT file must be a real numeric array.", which.c_str());
    }
    const hid_t dataset = H5Dopen2(file, found.name.c_str(), H5P_DEFAULT);
    if (dataset < 0) return refuse(refusal, "The MAT file %s is damaged: its %s cannot be opened.", path, which.c_str());
    return locate_dataset(path, which.c_str(), fileSize, dataset, layout, add_chunk, context, refusal);
}
