#include "mat_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "host_pool.h"

namespace {

// libdeflate's level 6 compresses about twice as fast as zlib at matio's default level, into
// files about 2 % larger on real cubes.
constexpr int kLevel = 6;
// zlib's two header bytes for the default level and a 32 KiB window.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x9c};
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

// The pieces in flight: whichever thread finishes the next piece to write writes it, and every
// finished piece after it, so that writing overlaps the compression of later pieces.
struct Appender {
    FILE* file;
    const unsigned char* prefix;
    size_t prefixBytes;
    FillDoubles fill;
    const void* context;
    double* room;
    size_t samples;
    std::vector<Piece> pieces;
    std::mutex mutex;
    size_t written = 0;
    size_t compressed = 0;
    uLong adler = 1;
    std::atomic<bool> ok{true};

    void run(size_t k) {
        Piece& piece = pieces[k];
        bool done = false;
        if (ok.load(std::memory_order_relaxed)) {
            try {
                if (k == 0) {
                    done = deflate_piece(prefix, prefixBytes, pieces.size() == 1, piece);
                } else {
                    const size_t per = kMatPieceBytes / sizeof(double);
                    const size_t first = (k - 1) * per, count = std::min(per, samples - first);
                    fill(context, first, count, room + first);
                    done = deflate_piece(reinterpret_cast<const unsigned char*>(room + first), count * sizeof(double),
                                         k + 1 == pieces.size(), piece);
                }
            } catch (const std::bad_alloc&) {
                done = false;
            }
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (!done) ok = false;
        piece.done = true;
        while (ok && written < pieces.size() && pieces[written].done) {
            Piece& next = pieces[written++];
            compressed += next.out.size();
            adler = adler32_combine(adler, next.adler, static_cast<z_off_t>(next.length));
            if (!write_all(file, next.out.data(), next.out.size())) ok = false;
            std::vector<unsigned char>().swap(next.out);
        }
    }
};

}  // namespace

bool append_compressed_double(FILE* file, const char* name, const size_t* dims, int rank, FillDoubles fill,
                              const void* context, double* room) {
    size_t count = 1;
    for (int k = 0; k < rank; ++k) count *= dims[k];
    std::vector<unsigned char> prefix;
    if (!matrix_prefix(name, dims, rank, count * sizeof(double), prefix)) return false;

    // The element's tag first, its size filled in once the stream is complete.
    const long tagAt = std::ftell(file);
    std::vector<unsigned char> tag;
    put32(tag, kMiCompressed);
    put32(tag, 0);
    if (tagAt < 0 || !write_all(file, tag.data(), tag.size()) || !write_all(file, kZlibHeader, sizeof kZlibHeader)) {
        return false;
    }
    Appender appender{file, prefix.data(), prefix.size(), fill, context, room, count, {}, {}};
    const size_t per = kMatPieceBytes / sizeof(double);
    appender.pieces.resize(1 + (count + per - 1) / per);
    const long pieces = static_cast<long>(appender.pieces.size());
    // A range stands only for how many pieces its thread takes: each piece is the next one in
    // order, so that the next to write never waits behind a thread's later ones.
    std::atomic<size_t> next{0};
    hostpool::parallel_ranges(
        pieces,
        [&](long first, long last) {
            for (long k = first; k < last; ++k) appender.run(next++);
        },
        pieces > 2);

    const uLong adler = appender.adler;
    const size_t compressed = sizeof kZlibHeader + appender.compressed + 4;
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    bool ok = appender.ok && compressed <= std::numeric_limits<uint32_t>::max() &&
              write_all(file, trailer, sizeof trailer);
    tag.resize(4);
    put32(tag, static_cast<uint32_t>(compressed));
    return ok && std::fseek(file, tagAt, SEEK_SET) == 0 && write_all(file, tag.data(), tag.size()) &&
           std::fseek(file, 0, SEEK_END) == 0;
}
