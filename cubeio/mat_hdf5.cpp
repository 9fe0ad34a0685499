// Level 7.3 MAT files are HDF5 files. Their metadata are read through HDF5, which crafted files
// can drive into invalid memory accesses, so that runs in a child process (mat_hdf5_layout.cpp):
// it leaves in a memory file a report of the variable sought and of where its samples lie; the
// parent takes a death, a signal or a missing report as a refusal of the file. The child is the
// running program started afresh by posix_spawn in a hidden mode, never a fork: the parent may
// hold a device context by then, which a forked copy must not share. The parent then
// checks that layout against the file and reads the samples itself: contiguous data by pread,
// chunks each read raw, inflated by libdeflate to exactly their size and unshuffled here, so
// that no sample passes through HDF5.
#include <fcntl.h>
#include <libdeflate.h>
#include <omp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "host_pool.h"
#include "input_file.h"
#include "mat_hdf5.h"

extern char** environ;

namespace {

const char kFailed[] = "The MAT file %s is damaged: reading it failed.";

// The report at the start of the memory file; the chunks follow at kReportBytes.
struct Report {
    enum State : uint32_t { kNone = 0, kLocated = 1, kRefused = 2 } state;
    Hdf5Layout layout;
    CubeRefusal refusal;
};
constexpr size_t kReportBytes = 4096;
static_assert(sizeof(Report) <= kReportBytes, "the report fits its page");

bool write_all(int fd, const void* data, size_t bytes, off_t offset) {
    const char* from = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t put = pwrite(fd, from, bytes, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        from += put;
        offset += put;
        bytes -= static_cast<size_t>(put);
    }
    return true;
}

// The child's chunks, written to the memory file in batches.
struct ChunkSink {
    int memory;
    uint64_t written = 0;
    size_t held = 0;
    Hdf5Chunk batch[256];
};

bool flush_chunks(ChunkSink* sink) {
    const bool put = write_all(sink->memory, sink->batch, sink->held * sizeof(Hdf5Chunk),
                               static_cast<off_t>(kReportBytes + sink->written * sizeof(Hdf5Chunk)));
    sink->written += sink->held;
    sink->held = 0;
    return put;
}

bool sink_chunk(const Hdf5Chunk& chunk, void* context) {
    ChunkSink* sink = static_cast<ChunkSink*>(context);
    sink->batch[sink->held++] = chunk;
    return sink->held < sizeof sink->batch / sizeof sink->batch[0] || flush_chunks(sink);
}

// HDF5 may be driven by a small crafted file to allocate gigabytes: the child may grow by 256
// MiB, ample for the metadata of any file; beyond that its allocations fail. The limit is relative
// to what the child already maps, which includes any ranges a sanitizer runtime has reserved.
void limit_growth() {
    constexpr uint64_t kMetadataRoom = uint64_t{256} << 20;
    FILE* statm = fopen("/proc/self/statm", "r");
    unsigned long long pages = 0;
    const bool known = statm && fscanf(statm, "%llu", &pages) == 1;
    if (statm) fclose(statm);
    if (!known) return;
    const uint64_t limit = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + kMetadataRoom;
    const struct rlimit space = {limit, limit};
    setrlimit(RLIMIT_AS, &space);
}

// The child's mode: argv[1] this word, then the path, the file's size, the parent's process id
// and, when one is sought, the variable's name; the memory file is its standard input.
constexpr char kChildMode[] = "--cubeio-mat73-layout";
constexpr int kChildArguments = 5;  // the program's name, the mode, path, size, parent

[[noreturn]] void run_child(const char* path, uint64_t fileSize, const char* variable, int memory, pid_t parent) {
    // The child ends with its parent, also when the parent is killed outright.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    // A read that has not ended after 30 s plus 1 s per 16 MiB of file is taken as caught in a loop.
    for (const int fault : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGALRM, SIGINT, SIGTERM, SIGHUP})
        signal(fault, SIG_DFL);
    alarm(static_cast<unsigned>(30 + (fileSize >> 24)));
    limit_growth();
    Report report{};
    ChunkSink sink{memory};
    const bool located =
        locate_hdf5_variable(path, fileSize, variable, &report.layout, sink_chunk, &sink, &report.refusal);
    report.state = located && flush_chunks(&sink) ? Report::kLocated : Report::kRefused;
    if (located && report.state == Report::kRefused) {
        refuse(&report.refusal, "Not enough memory to list the chunks of the MAT file %s.", path);
    }
    // The child ends here: what HDF5 holds goes with it.
    _exit(write_all(memory, &report, sizeof report, 0) ? 0 : 1);
}

bool parse_number(const char* text, unsigned long long* value) {
    char* end = nullptr;
    errno = 0;
    *value = strtoull(text, &end, 10);
    return errno == 0 && end != text && *end == '\0';
}

// Runs before main in every program that can read these files; in one started in the child's
// mode it is the whole run.
__attribute__((constructor)) void child_mode(int argc, char** argv, char**) {
    if (argc < kChildArguments || argc > kChildArguments + 1 || strcmp(argv[1], kChildMode) != 0) return;
    unsigned long long fileSize = 0, parent = 0;
    if (!parse_number(argv[3], &fileSize) || !parse_number(argv[4], &parent)) _exit(1);
    run_child(argv[2], fileSize, argc > kChildArguments ? argv[kChildArguments] : nullptr, STDIN_FILENO,
              static_cast<pid_t>(parent));
}

// Starts the child on the memory file: its standard input, HDF5's error stacks on standard output
// and error go to /dev/null, no signal blocked (the alarm must reach it). 0 or the error.
int spawn_child(const char* path, uint64_t fileSize, const char* variable, int memory, pid_t* child) {
    const std::string size = std::to_string(fileSize), parent = std::to_string(getpid());
    char* argv[] = {const_cast<char*>("mat73-layout"), const_cast<char*>(kChildMode), const_cast<char*>(path),
                    const_cast<char*>(size.c_str()), const_cast<char*>(parent.c_str()), const_cast<char*>(variable),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error) return error;
    error = posix_spawnattr_init(&attributes);
    if (error) {
        posix_spawn_file_actions_destroy(&actions);
        return error;
    }
    sigset_t none;
    sigemptyset(&none);
    error = posix_spawn_file_actions_adddup2(&actions, memory, STDIN_FILENO);
    if (!error) error = posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (!error) error = posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (!error) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (!error) error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    if (!error) error = posix_spawn(child, "/proc/self/exe", &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

// Runs the child; true with its report and chunks, or false with the refusal.
bool locate_in_child(const char* path, uint64_t fileSize, const char* variable, Hdf5Layout* layout,
                     std::vector<Hdf5Chunk>* chunks, CubeRefusal* refusal) {
    int memory = memfd_create("mat-layout", MFD_CLOEXEC);
    if (memory == STDIN_FILENO) {
        // Standard input is closed; the child's copy of the memory file goes there, so this one moves.
        const int moved = fcntl(memory, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(memory);
        memory = moved;
    }
    if (memory < 0 || ftruncate(memory, kReportBytes) != 0) {
        if (memory >= 0) close(memory);
        return refuse(refusal, "The MAT file %s cannot be read: %s.", path, strerror(errno));
    }
    pid_t child = 0;
    const int error = spawn_child(path, fileSize, variable, memory, &child);
    if (error != 0) {
        close(memory);
        return refuse(refusal, "The MAT file %s cannot be read: %s.", path, strerror(error));
    }
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    Report report{};
    const bool reported = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                          pread(memory, &report, sizeof report, 0) == static_cast<ssize_t>(sizeof report);
    bool ok = false;
    struct stat st;
    if (!reported) {
        if (waited == child && WIFSIGNALED(status)) {
            refuse(refusal, "The MAT file %s is damaged: reading it ended with signal %d (%s).", path,
                   WTERMSIG(status), strsignal(WTERMSIG(status)));
        } else {
            refuse(refusal, kFailed, path);
        }
    } else if (report.state == Report::kRefused) {
        report.refusal.line[sizeof report.refusal.line - 1] = '\0';
        report.refusal.reason[sizeof report.refusal.reason - 1] = '\0';
        *refusal = report.refusal;
    } else if (report.state != Report::kLocated || fstat(memory, &st) != 0 ||
               static_cast<uint64_t>(st.st_size) - kReportBytes != report.layout.chunks * sizeof(Hdf5Chunk)) {
        refuse(refusal, kFailed, path);
    } else {
        *layout = report.layout;
        chunks->resize(report.layout.chunks);
        ok = chunks->empty() ||
             read_exactly(memory, chunks->data(), chunks->size() * sizeof(Hdf5Chunk), kReportBytes) ||
             refuse(refusal, kFailed, path);
    }
    close(memory);
    return ok;
}

bool inside_file(uint64_t address, uint64_t bytes, uint64_t fileSize) {
    return address <= fileSize && bytes <= fileSize - address;
}

uint64_t sample_count(const Hdf5Layout& layout) {
    return layout.header.rows * layout.header.columns * layout.header.bands;
}

uint64_t chunk_bytes(const Hdf5Layout& layout) {
    uint64_t bytes = stored_size(layout.header.stored);
    for (int k = 0; k < layout.rank; ++k) bytes *= layout.chunkDims[k];
    return bytes;
}

// The child's figures against each other and against the file, before any sample is read.
bool check_layout(const char* path, const char* which, uint64_t fileSize, const Hdf5Layout& layout,
                  const std::vector<Hdf5Chunk>& chunks, CubeRefusal* refusal) {
    const MatCubeHeader& h = layout.header;
    const size_t dims[3] = {h.rows, h.columns, h.bands};
    if (static_cast<unsigned>(h.stored) > static_cast<unsigned>(StoredType::kDouble) ||
        !check_cube_header(3, dims, true, which, refusal)) {
        return refuse(refusal, kFailed, path);
    }
    const int rank = layout.rank;
    const bool shaped = (rank == 2 || rank == 3) && layout.dims[rank - 1] == h.rows &&
                        layout.dims[rank - 2] == h.columns && (rank == 2 ? h.bands == 1 : layout.dims[0] == h.bands);
    if (!shaped) return refuse(refusal, kFailed, path);
    const uint64_t bytes = sample_count(layout) * stored_size(h.stored);
    if (layout.storage == Hdf5Storage::kContiguous) {
        if (layout.bytes != bytes) {
            return refuse(refusal, "The MAT file %s is damaged: its %s holds %llu bytes of data instead of %llu.", path,
                          which, static_cast<unsigned long long>(layout.bytes), static_cast<unsigned long long>(bytes));
        }
        if (!inside_file(layout.address, bytes, fileSize)) {
            return refuse(refusal, "The MAT file %s is truncated or damaged: its %s's %llu bytes at %llu lie beyond its %llu bytes.",
                          path, which, static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(layout.address),
                          static_cast<unsigned long long>(fileSize));
        }
        return true;
    }
    if (layout.storage != Hdf5Storage::kChunked) return refuse(refusal, kFailed, path);
    for (int k = 0; k < rank; ++k)
        if (layout.chunkDims[k] == 0 || layout.chunkDims[k] > layout.dims[k]) return refuse(refusal, kFailed, path);
    if (chunk_grid_count(layout) != chunks.size()) return refuse(refusal, kFailed, path);
    const uint64_t whole = chunk_bytes(layout);
    for (const Hdf5Chunk& chunk : chunks) {
        if (chunk.skippedFilters != 0) {
            return refuse(refusal, "The MAT file %s is damaged: a chunk of its %s was stored without its filters.", path,
                          which);
        }
        if (chunk.bytes == 0 || (!layout.deflated && chunk.bytes != whole)) {
            return refuse(refusal, "The MAT file %s is damaged: a chunk of its %s holds %u bytes where it needs %llu.", path,
                          which, chunk.bytes, static_cast<unsigned long long>(whole));
        }
        if (!inside_file(chunk.address, chunk.bytes, fileSize)) {
            return refuse(refusal, "The MAT file %s is truncated or damaged: a chunk of its %s, %u bytes at %llu, lies beyond its %llu bytes.",
                          path, which, chunk.bytes, static_cast<unsigned long long>(chunk.address),
                          static_cast<unsigned long long>(fileSize));
        }
    }
    std::vector<Hdf5Chunk> byAddress = chunks;
    std::sort(byAddress.begin(), byAddress.end(),
              [](const Hdf5Chunk& a, const Hdf5Chunk& b) { return a.address < b.address; });
    for (size_t k = 1; k < byAddress.size(); ++k) {
        if (byAddress[k - 1].address + byAddress[k - 1].bytes > byAddress[k].address) {
            return refuse(refusal, "The MAT file %s is damaged: two chunks of its %s overlap.", path, which);
        }
    }
    return true;
}

// Undoes HDF5's shuffle: byte j of sample i was moved to j * count + i.
void unshuffle(const uint8_t* from, uint8_t* to, size_t count, size_t size) {
    for (size_t j = 0; j < size; ++j)
        for (size_t i = 0; i < count; ++i) to[i * size + j] = from[j * count + i];
}

// Copies the part of chunk `index` that lies inside the variable into its place in `samples`
// (HDF5 order, the last dimension fastest; a chunk at the edge is stored whole).
void place_chunk(const Hdf5Layout& layout, uint64_t index, const uint8_t* chunk, uint8_t* samples) {
    uint64_t dims[3] = {1, 1, 1}, size[3] = {1, 1, 1}, at[3] = {0, 0, 0};
    const int pad = 3 - layout.rank;
    for (int k = 0; k < layout.rank; ++k) {
        dims[pad + k] = layout.dims[k];
        size[pad + k] = layout.chunkDims[k];
    }
    for (int k = 2; k >= 0; --k) {
        const uint64_t across = (dims[k] + size[k] - 1) / size[k];
        at[k] = (index % across) * size[k];
        index /= across;
    }
    const size_t sample = stored_size(layout.header.stored);
    const uint64_t rows = std::min(size[0], dims[0] - at[0]), columns = std::min(size[1], dims[1] - at[1]);
    const size_t run = static_cast<size_t>(std::min(size[2], dims[2] - at[2])) * sample;
    for (uint64_t i = 0; i < rows; ++i)
        for (uint64_t j = 0; j < columns; ++j)
            memcpy(samples + (((at[0] + i) * dims[1] + at[1] + j) * dims[2] + at[2]) * sample,
                   chunk + ((i * size[1] + j) * size[2]) * sample, run);
}

enum ChunkStatus : uint8_t { kRead = 0, kUnreadable = 1, kUndecodable = 2 };

// Each chunk read raw into a buffer of its checked size, inflated to exactly the chunk's size
// (the zlib stream whole, its Adler-32 checked), unshuffled and placed, on the host pool.
bool read_chunks(const char* path, const char* which, int fd, const Hdf5Layout& layout,
                 const std::vector<Hdf5Chunk>& chunks, uint8_t* samples, CubeRefusal* refusal) {
    const size_t whole = static_cast<size_t>(chunk_bytes(layout));
    const size_t sample = stored_size(layout.header.stored);
    uint32_t largest = 0;
    for (const Hdf5Chunk& chunk : chunks) largest = std::max(largest, chunk.bytes);
    std::vector<uint8_t> status(chunks.size(), kRead);
    std::atomic<bool> memory{true};
    hostpool::parallel_ranges(static_cast<long>(chunks.size()), [&](long first, long last) {
        uint8_t* raw = static_cast<uint8_t*>(malloc(largest));
        uint8_t* inflated = layout.deflated ? static_cast<uint8_t*>(malloc(whole)) : nullptr;
        uint8_t* unshuffled = layout.shuffled ? static_cast<uint8_t*>(malloc(whole)) : nullptr;
        libdeflate_decompressor* inflater = layout.deflated ? libdeflate_alloc_decompressor() : nullptr;
        if (!raw || (layout.deflated && (!inflated || !inflater)) || (layout.shuffled && !unshuffled)) {
            memory = false;
            first = last;
        }
        for (long k = first; k < last; ++k) {
            const Hdf5Chunk& chunk = chunks[static_cast<size_t>(k)];
            if (!read_exactly(fd, raw, chunk.bytes, chunk.address)) {
                status[static_cast<size_t>(k)] = kUnreadable;
                continue;
            }
            const uint8_t* stored = raw;
            if (layout.deflated) {
                size_t consumed = 0, produced = 0;
                if (libdeflate_zlib_decompress_ex(inflater, raw, chunk.bytes, inflated, whole, &consumed, &produced) !=
                        LIBDEFLATE_SUCCESS ||
                    consumed != chunk.bytes || produced != whole) {
                    status[static_cast<size_t>(k)] = kUndecodable;
                    continue;
                }
                stored = inflated;
            }
            if (layout.shuffled) {
                unshuffle(stored, unshuffled, whole / sample, sample);
                stored = unshuffled;
            }
            place_chunk(layout, static_cast<uint64_t>(k), stored, samples);
        }
        if (inflater) libdeflate_free_decompressor(inflater);
        free(unshuffled);
        free(inflated);
        free(raw);
    });
    if (!memory) return refuse(refusal, "Not enough memory to read the chunks of the MAT file %s.", path);
    for (const uint8_t s : status) {
        if (s == kUnreadable) return refuse(refusal, "The MAT file %s cannot be read.", path);
        if (s == kUndecodable) {
            return refuse(refusal, "The MAT file %s is damaged: a compressed chunk of its %s does not decompress to its %zu bytes.",
                          path, which, whole);
        }
    }
    return true;
}

// What the load holds at its peak: the samples as stored, with the chunk list and each worker's
// buffers while they are read, then with the cube of `elementBytes` per sample made from them.
uint64_t peak_bytes(const Hdf5Layout& layout, const std::vector<Hdf5Chunk>& chunks, size_t elementBytes) {
    const uint64_t count = sample_count(layout);
    uint64_t reading = chunks.size() * sizeof(Hdf5Chunk);
    if (layout.storage == Hdf5Storage::kChunked) {
        uint32_t largest = 0;
        for (const Hdf5Chunk& chunk : chunks) largest = std::max(largest, chunk.bytes);
        const uint64_t workers = std::min<uint64_t>(static_cast<uint64_t>(omp_get_max_threads()), chunks.size());
        reading += workers * (largest + chunk_bytes(layout) * (layout.deflated + layout.shuffled));
    }
    return count * stored_size(layout.header.stored) + std::max(reading, count * elementBytes);
}

}  // namespace

bool read_hdf5_variable(const char* path, uint64_t fileSize, size_t elementBytes, MatCubeHeader* header,
                        void** samples, bool* otherByteOrder, CubeRefusal* refusal, const char* variable) {
    Hdf5Layout layout;
    std::vector<Hdf5Chunk> chunks;
    const std::string which = variable_words(variable);
    if (!locate_in_child(path, fileSize, variable, &layout, &chunks, refusal) ||
        !check_layout(path, which.c_str(), fileSize, layout, chunks, refusal)) {
        return false;
    }
    *header = layout.header;
    if (!samples) return true;
    const std::string tooMuch = memory_refusal(path, peak_bytes(layout, chunks, elementBytes));
    if (!tooMuch.empty()) return refuse(refusal, "%s", tooMuch.c_str());
    const size_t bytes = static_cast<size_t>(sample_count(layout)) * stored_size(layout.header.stored);
    uint8_t* block = static_cast<uint8_t*>(malloc(bytes));
    if (!block) return refuse(refusal, "Not enough memory for a block of %zu bytes.", bytes);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    bool ok;
    if (fd < 0) {
        ok = refuse(refusal, "The MAT file %s cannot be read: %s.", path, strerror(errno));
    } else if (layout.storage == Hdf5Storage::kContiguous) {
        ok = read_exactly(fd, block, bytes, layout.address) || refuse(refusal, "The MAT file %s cannot be read.", path);
    } else {
        ok = read_chunks(path, which.c_str(), fd, layout, chunks, block, refusal);
    }
    if (fd >= 0) close(fd);
    if (!ok) {
        free(block);
        return false;
    }
    *samples = block;
    *otherByteOrder = layout.otherByteOrder;
    return true;
}
