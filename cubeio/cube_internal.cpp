/*
 * Reads long byte ranges in stages, checks cube and window sizes and allocates cube blocks. A
 * staged read hands its outcome back to its caller, whereas a failed allocation ends the process,
 * through refuse_cube when its message goes to standard output. gPoolTurn is held from before a
 * read's first stage until it returns.
 */
#include "cube_internal.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include "host_pool.h"
#include "input_file.h"

std::mutex gPoolTurn;

StagedRead read_in_stages(int fd, uint64_t offset, size_t bytes,
                          const std::function<void(const uint8_t*, size_t, size_t)>& place) {
    const long stages = static_cast<long>((bytes + kStageBytes - 1) / kStageBytes);
    std::atomic<bool> unread{false}, noMemory{false};
    const std::lock_guard<std::mutex> turn(gPoolTurn);
    hostpool::parallel_ranges(
        stages,
        [&](long first, long last) {
            uint8_t* stage = static_cast<uint8_t*>(malloc(kStageBytes));
            if (!stage) noMemory = true;
            // A failed read stops the other ranges at their next stage. Stages already placed stay
            // placed, so the target may be partly filled unless kDone comes back.
            for (long s = first; stage && s < last && !unread; ++s) {
                const size_t at = static_cast<size_t>(s) * kStageBytes, length = std::min(kStageBytes, bytes - at);
                if (read_exactly(fd, stage, length, offset + at)) place(stage, at, length);
                else unread = true;
            }
            free(stage);
        },
        stages > 1);
    return noMemory ? StagedRead::kNoMemory : unread ? StagedRead::kUnread : StagedRead::kDone;
}

bool cube_size_fits(size_t rows, size_t columns, size_t bands) {
    if (rows == 0 || columns == 0 || bands == 0) return false;
    const size_t limit = INT_MAX;
    // Dividing the limit keeps the products from wrapping: 50000 rows allow 2147483647 / 50000 =
    // 42949 columns, so 50000 x 50000 is refused.
    return rows <= limit && columns <= limit / rows && bands <= limit / (rows * columns);
}

bool window_inside(const int* window, int rows, int columns) {
    const int c0 = window[0], c1 = window[1], r0 = window[2], r1 = window[3];
    return 0 <= c0 && c0 <= c1 && c1 < columns && 0 <= r0 && r0 <= r1 && r1 < rows;
}

void out_of_memory(size_t count, size_t elementSize, FILE* messages) {
    char line[128];
    snprintf(line, sizeof line, "Not enough memory for a block of %zu elements of %zu bytes.", count, elementSize);
    if (messages == stdout) refuse_cube(line);
    fprintf(messages, "%s\n", line);
    exit(1);
}

void* cube_malloc(size_t count, size_t elementSize, FILE* messages) {
    void* block = count <= SIZE_MAX / elementSize ? malloc(count * elementSize) : nullptr;
    if (!block) out_of_memory(count, elementSize, messages);
    return block;
}
