// A real double variable appended to a level-5 MAT file as one zlib-compressed element, the
// layout matio writes with MAT_COMPRESSION_ZLIB, but deflated on all cores: the stream is cut
// into chunks that are compressed independently at the same level, joined with sync flushes
// into one zlib stream, its Adler-32 combined from the chunks'. It inflates to the very bytes
// that matio compresses.
#ifndef CUBEIO_MAT_DEFLATE_H
#define CUBEIO_MAT_DEFLATE_H

#include <cstddef>
#include <cstdio>

// Writes the variable `name` (longer than 4 characters) of dimensions dims[0..rank) holding
// `data` (MAT column-major order) at the end of `file`, a level-5 MAT file whose header is
// written, open for update and positioned at its end. False when the data or its compressed form are too large for a level-5 element, or
// when memory or the file fail; the file's content is then undefined.
bool append_compressed_double(FILE* file, const char* name, const size_t* dims, int rank, const double* data);

#endif
