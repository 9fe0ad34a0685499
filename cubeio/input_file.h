// What every cube reader checks before a file becomes data: that it is a regular file (a named
// pipe or a device would block the reader or never end), and that the memory a cube will take
// is there before anything is allocated or inflated for it.
#ifndef CUBEIO_INPUT_FILE_H
#define CUBEIO_INPUT_FILE_H

#include <cstdint>
#include <string>

// Opens `path` read-only without blocking on a named pipe. Returns the descriptor, or -1 with
// `*refusal` set to the line the programs print: the file cannot be opened (with the reason),
// or it is not a regular file.
int open_regular_file(const char* path, std::string* refusal);

// True when `path` names a regular file (following symbolic links); a path that does not
// exist, a folder, a pipe or a device is not one.
bool is_regular_file(const char* path);

// The memory a new block can still take: the smallest of what the kernel reports as available
// (MemAvailable), the room left under the address-space limit (RLIMIT_AS) when one is set, and
// the room left in this process's memory control group when it has a limit. UINT64_MAX when
// none of them can be read.
uint64_t memory_available();

// "" when `bytes` fit in memory_available(); otherwise the refusal line, naming the file and
// both sizes.
std::string memory_refusal(const char* path, uint64_t bytes);

#endif
