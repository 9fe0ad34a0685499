#include "progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr double kQuietSeconds = 2.0;

std::chrono::steady_clock::time_point g_start;
bool g_terminal = false;

}  // namespace

void progress_start() {
    g_start = std::chrono::steady_clock::now();
    g_terminal = isatty(STDERR_FILENO) != 0;
}

void progress_silence() { g_terminal = false; }

void progress_stage(const char* name) {
    if (!g_terminal) return;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    if (elapsed < kQuietSeconds) return;
    fprintf(stderr, "[%6.1f s] %s\n", elapsed, name);
}
