// OpenBLAS built on OpenMP splits a call over as many threads as the caller's OpenMP team may
// have, and how it splits the sums depends on that number. Inside this guard the calling
// thread's team size is one, so every BLAS or LAPACK call it makes runs on that thread alone,
// in the same order whatever the machine's thread count.
#ifndef CPUDEVICE_SERIAL_BLAS_H
#define CPUDEVICE_SERIAL_BLAS_H

#include <omp.h>

namespace cpudevice {

class SerialBlas {
public:
    SerialBlas() : saved_(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SerialBlas() { omp_set_num_threads(saved_); }
    SerialBlas(const SerialBlas&) = delete;
    SerialBlas& operator=(const SerialBlas&) = delete;

private:
    int saved_;
};

}  // namespace cpudevice

#endif
