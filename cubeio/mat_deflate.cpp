#include "mat_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <omp.h>
#include <new>
#include <vector>

#include "host_pool.h"

namespace {

// libdeflate's fastest level: on a registered real cube it compresses 4.5 times as fast as its
// level 6, into a file 5 % larger, and the compression was a fifth of a run's CPU time.
constexpr int kLevel = 1;
// zlib's two header bytes for the fastest level and a 32 KiB window.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x01};
static_assert(kMatPieceBytes % sizeof(double) == 0, "pieces hold whole samples");

constexpr uint32_t kMiInt8 = 1, kMiInt32 = 5, kMiUint32 = 6, kMiDouble = 9, kMiMatrix = 14, kMiCompressed = 15;
constexpr uint32_t kDoubleClass = 6;

void put32(std::vector<unsigned char>& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void pad8(std::vector<unsigned char>& b) {
    while (b.size() % 8) b.push_back(0);
}

// The matrix element up to the first data byte: its tag, array flags, dimensions, name and
// the tag of the real part. False when a size does not fit the element's 32-bit fields.
bool matrix_prefix(const char* name, const size_t* dims, int rank, size_t dataBytes, std::vector<unsigned char>& b) {
    const size_t nameLength = std::strlen(name);
    const size_t nameBytes = (nameLength + 7) / 8 * 8;
    const size_t dimBytes = (4 * static_cast<size_t>(rank) + 7) / 8 * 8;
    const size_t body = 16 + 8 + dimBytes + 8 + nameBytes + 8 + dataBytes;
    if (body > std::numeric_limits<uint32_t>::max()) return false;
    for (int k = 0; k < rank; ++k)
        if (dims[k] > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    put32(b, kMiMatrix);
    put32(b, static_cast<uint32_t>(body));
    put32(b, kMiUint32);
    put32(b, 8);
    put32(b, kDoubleClass);
    put32(b, 0);
    put32(b, kMiInt32);
    put32(b, static_cast<uint32_t>(4 * rank));
    for (int k = 0; k < rank; ++k) put32(b, static_cast<uint32_t>(dims[k]));
    pad8(b);
    put32(b, kMiInt8);
    put32(b, static_cast<uint32_t>(nameLength));
    b.insert(b.end(), name, name + nameLength);
    pad8(b);
    put32(b, kMiDouble);
    put32(b, static_cast<uint32_t>(dataBytes));
    return true;
}

// One compressed piece of the element: the matrix prefix, then the samples chunk by chunk.
struct Piece {
    std::vector<unsigned char> out;
    uint32_t adler = 1;
    size_t length = 0;  // uncompressed bytes
    bool done = false;
};

// Where the block that ends a raw deflate stream starts and where the stream ends, in bits, found
// by inflating it with zlib, which stops at every block boundary. False unless `bytes` hold
// exactly one stream that inflates to `length` bytes.
bool final_block(const unsigned char* stream, size_t bytes, size_t length, size_t* start, size_t* end) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return false;
    std::vector<unsigned char> scratch(size_t(1) << 16);
    z.next_in = const_cast<unsigned char*>(stream);
    z.avail_in = static_cast<uInt>(bytes);
    size_t blockStart = 0, streamEnd = 0;
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(scratch.size());
        status = inflate(&z, Z_BLOCK);
        // At a block boundary data_type holds 128, plus 64 once the final block has been read,
        // plus the bits of the last byte taken that are not yet used.
        const size_t at = 8 * static_cast<size_t>(z.total_in) - static_cast<size_t>(z.data_type & 63);
        if (status == Z_OK && (z.data_type & 128)) (z.data_type & 64 ? streamEnd : blockStart) = at;
    }
    const bool whole = status == Z_STREAM_END && z.total_in == bytes && z.total_out == length && streamEnd > 0;
    inflateEnd(&z);
    *start = blockStart;
    *end = streamEnd;
    return whole;
}

// Compresses the piece; unless it is the last, its final block becomes an ordinary one and an
// empty stored block (the bytes a sync flush ends with) brings the stream to a byte boundary, so
// that the next piece's first block can follow it in one stream.
bool deflate_piece(const unsigned char* data, size_t bytes, bool last, Piece& piece) {
    libdeflate_compressor* compressor = libdeflate_alloc_compressor(kLevel);
    if (!compressor) return false;
    piece.out.resize(libdeflate_deflate_compress_bound(compressor, bytes) + 5);
    size_t size = libdeflate_deflate_compress(compressor, data, bytes, piece.out.data(), piece.out.size());
    libdeflate_free_compressor(compressor);
    piece.adler = libdeflate_adler32(1, data, bytes);
    piece.length = bytes;
    size_t start = 0, end = 0;
    if (size == 0 || !final_block(piece.out.data(), size, bytes, &start, &end) || size != (end + 7) / 8) return false;
    if (!last) {
        unsigned char* out = piece.out.data();
        if (!(out[start / 8] >> (start % 8) & 1)) return false;
        out[start / 8] = static_cast<unsigned char>(out[start / 8] & ~(1u << (start % 8)));
        // The stored block's three header bits are zero, as is the padding after them.
        const unsigned used = static_cast<unsigned>(end % 8);
        if (used) out[size - 1] = static_cast<unsigned char>(out[size - 1] & ((1u << used) - 1));
        if (used == 0 || used > 5) out[size++] = 0;
        const unsigned char stored[4] = {0x00, 0x00, 0xff, 0xff};
        std::memcpy(out + size, stored, sizeof stored);
        size += sizeof stored;
    }
    piece.out.resize(size);
    piece.out.shrink_to_fit();
    return true;
}

bool write_all(FILE* file, const void* p, size_t bytes) { return std::fwrite(p, 1, bytes, file) == bytes; }

}  // namespace

// The pieces in flight: a piece is claimed once its samples are final; whichever thread finishes
// the next piece to write writes it, and every finished piece after it, so that writing overlaps
// the compression of later pieces.
struct CompressedDouble {
    FILE* file;
    long tagAt;
    std::vector<unsigned char> prefix;
    FillDoubles fill;
    const void* context;
    size_t samples;
    std::vector<Piece> pieces;
    std::mutex mutex;
    std::condition_variable readyChanged;
    size_t ready = 1;    // pieces whose samples are final (the prefix's at once)
    size_t claimed = 0;  // pieces taken by a thread
    bool ending = false;
    std::thread helper;
    size_t written = 0;
    size_t compressed = 0;
    uLong adler = 1;
    std::atomic<bool> ok{true};
};

namespace {

constexpr size_t kPieceSamples = kMatPieceBytes / sizeof(double);

// The next piece whose samples are final, unless none is left or the variable is being stopped.
bool claim_piece(CompressedDouble& v, size_t* k) {
    std::lock_guard<std::mutex> lock(v.mutex);
    if (v.ending || v.claimed >= v.ready) return false;
    *k = v.claimed++;
    return true;
}

// Piece k filled into `scratch` (room for one piece's samples) and compressed, then every
// finished piece from the next one to write on written in order.
void run_piece(CompressedDouble& v, size_t k, double* scratch) {
    Piece& piece = v.pieces[k];
    bool done = false;
    if (v.ok.load(std::memory_order_relaxed)) {
        try {
            if (k == 0) {
                done = deflate_piece(v.prefix.data(), v.prefix.size(), v.pieces.size() == 1, piece);
            } else {
                const size_t first = (k - 1) * kPieceSamples, count = std::min(kPieceSamples, v.samples - first);
                v.fill(v.context, first, count, scratch);
                done = deflate_piece(reinterpret_cast<const unsigned char*>(scratch), count * sizeof(double),
                                     k + 1 == v.pieces.size(), piece);
            }
        } catch (const std::bad_alloc&) {
            done = false;
        }
    }
    std::lock_guard<std::mutex> lock(v.mutex);
    if (!done) v.ok = false;
    piece.done = true;
    while (v.ok && v.written < v.pieces.size() && v.pieces[v.written].done) {
        Piece& next = v.pieces[v.written++];
        v.compressed += next.out.size();
        v.adler = adler32_combine(v.adler, next.adler, static_cast<z_off_t>(next.length));
        if (!write_all(v.file, next.out.data(), next.out.size())) v.ok = false;
        std::vector<unsigned char>().swap(next.out);
    }
}

// Claims and runs pieces until none is left, each the next one in order, so that the next to
// write never waits behind a thread's later ones.
void run_ready_pieces(CompressedDouble& v, long most) {
    try {
        std::vector<double> scratch(kPieceSamples);
        size_t k = 0;
        for (long n = 0; n < most && claim_piece(v, &k); ++n) run_piece(v, k, scratch.data());
    } catch (const std::bad_alloc&) {
        v.ok = false;
        // Pieces left unclaimed would never be marked done; the stream fails as a whole.
        size_t k = 0;
        while (claim_piece(v, &k)) run_piece(v, k, nullptr);
    }
}

// The helper thread: compresses pieces as they become final until the variable ends.
void help(CompressedDouble* v) {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(v->mutex);
            v->readyChanged.wait(lock, [v] { return v->claimed < v->ready || v->ending; });
            if (v->ending) return;
        }
        run_ready_pieces(*v, std::numeric_limits<long>::max());
    }
}

}  // namespace

CompressedDouble* begin_compressed_double(FILE* file, const char* name, const size_t* dims, int rank,
                                          FillDoubles fill, const void* context) {
    size_t count = 1;
    for (int k = 0; k < rank; ++k) count *= dims[k];
    std::vector<unsigned char> prefix;
    if (!matrix_prefix(name, dims, rank, count * sizeof(double), prefix)) return nullptr;

    // The element's tag first, its size filled in once the stream is complete.
    const long tagAt = std::ftell(file);
    std::vector<unsigned char> tag;
    put32(tag, kMiCompressed);
    put32(tag, 0);
    if (tagAt < 0 || !write_all(file, tag.data(), tag.size()) || !write_all(file, kZlibHeader, sizeof kZlibHeader)) {
        return nullptr;
    }
    CompressedDouble* v = new (std::nothrow) CompressedDouble{file, tagAt, std::move(prefix), fill, context, count, {}};
    if (v == nullptr) return nullptr;
    try {
        v->pieces.resize(1 + (count + kPieceSamples - 1) / kPieceSamples);
        // With one thread the pieces wait for the end, where the caller compresses them.
        if (omp_get_max_threads() > 1) v->helper = std::thread(help, v);
    } catch (const std::exception&) {
        delete v;
        return nullptr;
    }
    return v;
}

size_t final_pieces(size_t samples, size_t total) {
    const size_t whole = samples >= total ? (total + kPieceSamples - 1) / kPieceSamples : samples / kPieceSamples;
    return 1 + whole;
}

void compressed_double_ready(CompressedDouble* v, size_t samples) {
    const size_t full = final_pieces(samples, v->samples);
    {
        std::lock_guard<std::mutex> lock(v->mutex);
        if (full <= v->ready) return;
        v->ready = full;
    }
    v->readyChanged.notify_one();
}

void stop_compressed_double(CompressedDouble* v) {
    {
        std::lock_guard<std::mutex> lock(v->mutex);
        v->ending = true;
    }
    v->readyChanged.notify_one();
    if (v->helper.joinable()) v->helper.join();
}

void abandon_compressed_double(CompressedDouble* v) {
    stop_compressed_double(v);
    delete v;
}

bool end_compressed_double(CompressedDouble* v) {
    compressed_double_ready(v, v->samples);
    long left = 0;
    {
        std::lock_guard<std::mutex> lock(v->mutex);
        left = static_cast<long>(v->pieces.size() - v->claimed);
    }
    // A range stands only for how many pieces its thread takes.
    hostpool::parallel_ranges(
        left, [v](long first, long last) { run_ready_pieces(*v, last - first); }, left > 2);
    stop_compressed_double(v);

    const uLong adler = v->adler;
    const size_t compressed = sizeof kZlibHeader + v->compressed + 4;
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    bool ok = v->ok && v->written == v->pieces.size() && compressed <= std::numeric_limits<uint32_t>::max() &&
              write_all(v->file, trailer, sizeof trailer);
    std::vector<unsigned char> tag;
    put32(tag, static_cast<uint32_t>(compressed));
    ok = ok && std::fseek(v->file, v->tagAt + 4, SEEK_SET) == 0 && write_all(v->file, tag.data(), tag.size()) &&
         std::fseek(v->file, 0, SEEK_END) == 0;
    delete v;
    return ok;
}
