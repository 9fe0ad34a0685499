// The host threads that run the program's parallel loops on the CPU: the device stand-in's
// kernel grids, transforms and copies, the cube readers' and writers' conversions, the stages'
// host loops. It knows nothing of the device.
// A job is split into chunks that the calling thread and whichever pool threads are awake claim
// one at a time; the call returns when every chunk has run, without waiting for pool threads
// that never took one. On a machine whose cores are busy with other processes, a descheduled
// pool thread therefore delays a job by at most the chunk it holds, instead of stalling every
// launch until it is scheduled again. Idle pool threads spin only while launches follow each
// other closely, then sleep.
// Which thread runs a chunk is not fixed, so the work of a chunk must not depend on it.
#ifndef HOSTPOOL_HOST_POOL_H
#define HOSTPOOL_HOST_POOL_H

namespace hostpool {

using ChunkTask = void (*)(const void* context, long first, long last);

// Runs task(context, first, last) over consecutive ranges that cover [0, count) exactly once,
// on at most omp_get_max_threads() threads (OMP_NUM_THREADS and omp_set_num_threads apply).
// With one thread, or when called while another job is in progress, it runs on the calling
// thread alone.
void run_chunks(long count, ChunkTask task, const void* context);

// The same for a callable f(first, last); f(0, count) on the calling thread when !parallel.
template <class F>
void parallel_ranges(long count, const F& f, bool parallel = true) {
    if (!parallel) {
        if (count > 0) f(0, count);
        return;
    }
    run_chunks(count, [](const void* c, long first, long last) { (*static_cast<const F*>(c))(first, last); }, &f);
}

}  // namespace hostpool

#endif
