#include "mat_deflate.h"

#include <omp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// matio deflates at zlib's default level; the same level keeps the files the same size.
constexpr int kLevel = Z_DEFAULT_COMPRESSION;
// zlib's two header bytes for that level and a 32 KiB window.
constexpr unsigned char kZlibHeader[2] = {0x78, 0x9c};
// Large enough that the chunks' restarts cost nothing measurable in size, small enough to keep
// every core busy on real-sized cubes.
constexpr size_t kChunkBytes = size_t(1) << 20;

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

struct Chunk {
    std::vector<unsigned char> out;
    uLong adler = 1;
    size_t length = 0;  // uncompressed bytes
};

// Raw deflate of the pieces, ended by a sync flush (a later chunk follows at a byte boundary)
// or, for the last chunk, by the final block.
bool deflate_chunk(const unsigned char* prefix, size_t prefixBytes, const unsigned char* data, size_t dataBytes,
                   bool last, Chunk& chunk) {
    z_stream z{};
    if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    chunk.out.resize(deflateBound(&z, prefixBytes + dataBytes) + 64);
    z.next_out = chunk.out.data();
    z.avail_out = static_cast<uInt>(chunk.out.size());
    bool ok = true;
    if (prefixBytes) {
        z.next_in = const_cast<unsigned char*>(prefix);
        z.avail_in = static_cast<uInt>(prefixBytes);
        ok = deflate(&z, Z_NO_FLUSH) == Z_OK && z.avail_in == 0;
    }
    z.next_in = const_cast<unsigned char*>(data);
    z.avail_in = static_cast<uInt>(dataBytes);
    const int status = ok ? deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    ok = ok && status == (last ? Z_STREAM_END : Z_OK) && z.avail_in == 0 && z.avail_out > 0;
    chunk.out.resize(z.total_out);
    chunk.out.shrink_to_fit();
    deflateEnd(&z);
    chunk.adler = adler32(adler32(1, prefix, static_cast<uInt>(prefixBytes)), data, static_cast<uInt>(dataBytes));
    chunk.length = prefixBytes + dataBytes;
    return ok;
}

bool write_all(FILE* file, const void* p, size_t bytes) { return std::fwrite(p, 1, bytes, file) == bytes; }

}  // namespace

bool append_compressed_double(FILE* file, const char* name, const size_t* dims, int rank, const double* data) {
    size_t count = 1;
    for (int k = 0; k < rank; ++k) count *= dims[k];
    const size_t dataBytes = count * sizeof(double);
    std::vector<unsigned char> prefix;
    if (!matrix_prefix(name, dims, rank, dataBytes, prefix)) return false;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(data);

    // The element's tag first, its size filled in once the stream is complete.
    const long tagAt = std::ftell(file);
    std::vector<unsigned char> tag;
    put32(tag, kMiCompressed);
    put32(tag, 0);
    bool ok = tagAt >= 0 && write_all(file, tag.data(), tag.size()) && write_all(file, kZlibHeader, sizeof kZlibHeader);

    // Chunks are compressed a wave at a time and written in order, so that only a few chunks'
    // output is held at once.
    const long chunks = static_cast<long>(dataBytes > kChunkBytes ? (dataBytes + kChunkBytes - 1) / kChunkBytes : 1);
    const long wave = 2L * omp_get_max_threads();
    std::vector<Chunk> pending(static_cast<size_t>(std::min(chunks, wave)));
    size_t compressed = sizeof kZlibHeader + 4;
    uLong adler = 1;
    for (long w0 = 0; ok && w0 < chunks; w0 += wave) {
        const long w1 = std::min(chunks, w0 + wave);
        bool waveOk = true;
#pragma omp parallel for schedule(dynamic) reduction(&& : waveOk) if (w1 - w0 > 1)
        for (long k = w0; k < w1; ++k) {
            const size_t first = static_cast<size_t>(k) * kChunkBytes;
            const size_t length = k + 1 < chunks ? kChunkBytes : dataBytes - first;
            waveOk = deflate_chunk(k == 0 ? prefix.data() : nullptr, k == 0 ? prefix.size() : 0, bytes + first,
                                   length, k + 1 == chunks, pending[static_cast<size_t>(k - w0)]) &&
                     waveOk;
        }
        ok = waveOk;
        for (long k = w0; ok && k < w1; ++k) {
            const Chunk& c = pending[static_cast<size_t>(k - w0)];
            compressed += c.out.size();
            adler = adler32_combine(adler, c.adler, static_cast<z_off_t>(c.length));
            ok = write_all(file, c.out.data(), c.out.size());
        }
    }
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler >> 24), static_cast<unsigned char>(adler >> 16),
                                      static_cast<unsigned char>(adler >> 8), static_cast<unsigned char>(adler)};
    ok = ok && compressed <= std::numeric_limits<uint32_t>::max() && write_all(file, trailer, sizeof trailer);
    tag.resize(4);
    put32(tag, static_cast<uint32_t>(compressed));
    return ok && std::fseek(file, tagAt, SEEK_SET) == 0 && write_all(file, tag.data(), tag.size()) &&
           std::fseek(file, 0, SEEK_END) == 0;
}
