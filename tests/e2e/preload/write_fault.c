/* Preloaded into a program under test: writes to the one file whose name contains
   WRITE_FAULT_NAME fail as on a full disk (fwrite writes nothing, fclose reports the error), so
   that the program's handling of a failed write can be checked file by file. The programs and
   the libraries they write through (matio, libpng, GDAL) all write with stdio. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int doomed(FILE* stream) {
    const char* name = getenv("WRITE_FAULT_NAME");
    char link[64], path[4096];
    if (name == NULL || *name == '\0' || stream == NULL) return 0;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fileno(stream));
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return 0;
    path[n] = '\0';
    const char* base = strrchr(path, '/');
    return strstr(base ? base + 1 : path, name) != NULL;
}

/* WRITE_FAULT_AFTER=N lets the first N bytes written to the file through, so that a write fails
   midway; the count is the process's, and writes may come from any thread. */
static int past_allowance(size_t bytes) {
    static size_t written;
    const char* after = getenv("WRITE_FAULT_AFTER");
    const size_t allowed = after ? strtoull(after, NULL, 10) : 0;
    return __atomic_add_fetch(&written, bytes, __ATOMIC_RELAXED) > allowed;
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    static size_t (*real)(const void*, size_t, size_t, FILE*);
    if (real == NULL) real = (size_t(*)(const void*, size_t, size_t, FILE*))dlsym(RTLD_NEXT, "fwrite");
    if (size != 0 && count != 0 && doomed(stream) && past_allowance(size * count)) {
        errno = ENOSPC;
        return 0;
    }
    return real(data, size, count, stream);
}

int fclose(FILE* stream) {
    static int (*real)(FILE*);
    if (real == NULL) real = (int (*)(FILE*))dlsym(RTLD_NEXT, "fclose");
    const int fail = doomed(stream) && past_allowance(0);
    const int closed = real(stream);
    if (!fail) return closed;
    errno = ENOSPC;
    return EOF;
}
