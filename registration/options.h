// Command line of ZOTAGPU: two cube paths and options, the options accepted anywhere.
#ifndef REGISTRATION_OPTIONS_H
#define REGISTRATION_OPTIONS_H

struct RunOptions {
    const char* reference = nullptr;  // first path on the line
    const char* target = nullptr;     // second path on the line
    bool subpixel = false;            // --subpixel: continuous scale, angle and shift, and a confidence
};

// Fills options from argv. Every argument that names an option sets it; the others are paths,
// the first two the reference and the target, later ones ignored. False when fewer than two
// paths are given.
bool parse_command_line(int argc, char** argv, RunOptions* options);

#endif
