// A real double variable appended to a level-5 MAT file as one zlib-compressed element, the
// layout matio writes with MAT_COMPRESSION_ZLIB, but deflated on all cores: the element is cut
// into pieces that are converted and compressed independently, joined at byte boundaries into
// one deflate stream inside one zlib stream whose Adler-32 is combined from the pieces'. It
// inflates to the very bytes that matio compresses. Pieces are written in order as they are
// done, while later ones are still being compressed.
#ifndef CUBEIO_MAT_DEFLATE_H
#define CUBEIO_MAT_DEFLATE_H

#include <cstddef>
#include <cstdio>

// The samples are cut into pieces of this many bytes, after a first piece that holds the
// variable's header up to its first sample. Each piece restarts the deflate stream at a byte
// boundary, after an empty stored block, with no reference to an earlier piece. Large enough
// that the restarts cost nothing measurable in size, small enough to keep every core busy.
constexpr size_t kMatPieceBytes = size_t(1) << 20;

// Puts the variable's doubles [first, first + count) of MAT column-major order at `out`.
using FillDoubles = void (*)(const void* context, size_t first, size_t count, double* out);

// Writes the variable `name` (longer than 4 characters) of dimensions dims[0..rank) at the end
// of `file`, a level-5 MAT file whose header is written, open for update and positioned at its
// end. The samples come from `fill`, piece by piece, into `room` (space for all of them). False
// when the data or their compressed form are too large for a level-5 element, or when memory or
// the file fail; the file's content is then undefined.
bool append_compressed_double(FILE* file, const char* name, const size_t* dims, int rank, FillDoubles fill,
                              const void* context, double* room);

#endif
