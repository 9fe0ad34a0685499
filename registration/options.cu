#include "options.h"

#include <cstring>

namespace {

struct Flag {
    const char* name;
    bool RunOptions::*field;
};

const Flag kFlags[] = {
    {"--subpixel", &RunOptions::subpixel},
};

bool set_flag(const char* argument, RunOptions* options) {
    for (const Flag& flag : kFlags)
        if (strcmp(argument, flag.name) == 0) {
            options->*flag.field = true;
            return true;
        }
    return false;
}

}  // namespace

bool parse_command_line(int argc, char** argv, RunOptions* options) {
    int paths = 0;
    for (int i = 1; i < argc; ++i) {
        if (set_flag(argv[i], options)) continue;
        if (paths == 0) options->reference = argv[i];
        if (paths == 1) options->target = argv[i];
        ++paths;
    }
    return paths >= 2;
}
