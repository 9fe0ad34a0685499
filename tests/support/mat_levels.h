// The MAT file levels the tests write with matio, each with the name its cases carry.
#ifndef TESTS_SUPPORT_MAT_LEVELS_H
#define TESTS_SUPPORT_MAT_LEVELS_H

#include <matio.h>

struct MatLevel {
    const char* name;
    mat_ft version;
    matio_compression compression;
};

// Level 4, which holds 2-D matrices of doubles and nothing else.
inline constexpr MatLevel kLevelFour = {"v4", MAT_FT_MAT4, MAT_COMPRESSION_NONE};
// The levels that hold arrays of any rank and class: 5, 5 compressed and 7.3.
inline constexpr MatLevel kMatLevels[] = {{"v5", MAT_FT_MAT5, MAT_COMPRESSION_NONE},
                                          {"v5zlib", MAT_FT_MAT5, MAT_COMPRESSION_ZLIB},
                                          {"v73", MAT_FT_MAT73, MAT_COMPRESSION_NONE}};

#endif
