/* Preloaded into a program under test: HDF5's file open faults the way a crafted file can make
   HDF5 fault, so that the program's handling of a fault inside HDF5 can be checked. */
#include <signal.h>

long long H5Fopen(const char* name, unsigned flags, long long access) {
    (void)name;
    (void)flags;
    (void)access;
    raise(SIGSEGV);
    return -1;
}
