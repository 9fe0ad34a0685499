// A real double variable appended to a level-5 MAT file as one zlib-compressed element, the
// layout matio writes with MAT_COMPRESSION_ZLIB, but deflated on all cores: the element is cut
// into pieces that are converted and compressed independently, joined at byte boundaries into
// one deflate stream inside one zlib stream whose Adler-32 is combined from the pieces'. It
// inflates to the very bytes that matio compresses. Pieces are written in order as they are
// done, while later ones are still being compressed, and compressed as soon as their samples are
// made: the cut depends only on the variable's size, so the bytes do not depend on how fast the
// samples come.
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

// A variable being appended while its samples are still being made.
struct CompressedDouble;

// Starts the variable `name` (longer than 4 characters) of dimensions dims[0..rank) at the end of
// `file`, a level-5 MAT file whose header is written, open for update and positioned at its end.
// Its samples will come from `fill`, piece by piece, once compressed_double_ready says they are
// final. Null when the data are too large for a level-5 element or the file fails.
CompressedDouble* begin_compressed_double(FILE* file, const char* name, const size_t* dims, int rank,
                                          FillDoubles fill, const void* context);

// The first `samples` samples of MAT order are final: the pieces they fill are compressed and
// written, on a thread of their own, while the caller makes the next ones (with one thread, at
// the end).
void compressed_double_ready(CompressedDouble* variable, size_t samples);

// The pieces of a variable of `total` samples that may be compressed once its first `samples` are
// final: the header's piece and every piece of samples wholly among them.
size_t final_pieces(size_t samples, size_t total);

// All samples are final: the remaining pieces are compressed on all cores, the stream ends and
// the element's size is written. False when memory or the file failed, or the compressed form is
// too large for a level-5 element; the file's content is then undefined. Frees the variable.
bool end_compressed_double(CompressedDouble* variable);

// Stops the thread compressing the variable, which finishes at most the piece it is on and
// takes no other: the variable is left unfinished, and neither it nor the file is touched again.
void stop_compressed_double(CompressedDouble* variable);

// Stops the variable and frees it; the file's content is undefined.
void abandon_compressed_double(CompressedDouble* variable);

#endif
