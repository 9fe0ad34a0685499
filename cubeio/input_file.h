// What every cube reader checks before a file becomes data: that it is a regular file (a named
// pipe or a device would block the reader or never end), and that the memory a cube will take
// is there before anything is allocated or inflated for it.
#ifndef CUBEIO_INPUT_FILE_H
#define CUBEIO_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

// Opens `path` read-only without blocking on a named pipe. Returns the descriptor, or -1 with
// `*refusal` set to the line the programs print: the file cannot be opened (with the reason,
// errno left as open set it), or it is not a regular file.
int open_regular_file(const char* path, std::string* refusal);

// True when `path` names a regular file (following symbolic links); a path that does not
// exist, a folder, a pipe or a device is not one.
bool is_regular_file(const char* path);

// What `path` names, following symbolic links: nothing (or nothing that can be examined), a
// regular file, a folder, or another kind of file (a pipe, a device, a socket).
enum class FileKind { missing, regular, folder, other };
FileKind file_kind(const char* path);

// The line that refuses `path` for not being a regular file, as open_regular_file sets it.
std::string not_regular_refusal(const char* path);

// Reads the first `bytes` bytes of `path` into `start`; false unless `path` is a regular file
// that long. Never blocks on a named pipe.
bool read_file_start(const char* path, void* start, size_t bytes);

// Reads exactly `bytes` bytes at `offset` of the descriptor, however the kernel splits the read;
// false at the file's end or on an error.
bool read_exactly(int fd, void* buffer, size_t bytes, uint64_t offset);

// The memory a new block can still take: the smallest of what the kernel reports as available
// (MemAvailable), the room left under the address-space limit (RLIMIT_AS) when one is set, and
// the room left in this process's memory control group when it has a limit. UINT64_MAX when
// none of them can be read.
uint64_t memory_available();

// "" when `bytes` fit in memory_available(); otherwise the refusal line, naming the file and
// both sizes.
std::string memory_refusal(const char* path, uint64_t bytes);

#endif
