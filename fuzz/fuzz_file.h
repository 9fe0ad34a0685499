// The readers take a path: each fuzz input is written to this process's own temporary file.
#ifndef FUZZ_FUZZ_FILE_H
#define FUZZ_FUZZ_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

inline const std::string& fuzz_input_file(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        const char* dir = getenv("TMPDIR");
        std::string name = std::string(dir && *dir ? dir : "/tmp") + "/zotagpu-fuzz-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0) abort();
        close(fd);
        static std::string removed;
        removed = name;
        atexit([] { unlink(removed.c_str()); });
        return name;
    }();
    FILE* file = fopen(path.c_str(), "wb");
    if (!file || fwrite(data, 1, size, file) != size || fclose(file) != 0) abort();
    return path;
}

#endif
