// Command line of ZOTAGPU: two cube paths and options, the options accepted anywhere.
#ifndef REGISTRATION_OPTIONS_H
#define REGISTRATION_OPTIONS_H

#include <cstdio>
#include <limits>
#include <vector>

#include "sample_type.h"

enum class OverlayStyle { checker, blend };

// The grid of the cube --output writes: the reference's own, or the frames the registration
// works on (the target's grid when the cubes are of equal size, NH x NH otherwise).
enum class OutputGrid { reference, frame };

// Bands first to last of a --bands list, counted from 1.
struct BandRange {
    int first, last;
};

struct RunOptions {
    const char* reference = nullptr;  // first path on the line
    const char* target = nullptr;     // second path on the line
    bool subpixel = false;            // --subpixel: continuous scale, angle and shift, and a confidence
    double minConfidence = -1.0;      // --min-confidence C: a confidence below C is doubtful; -1: none
    bool robust = false;              // --robust: --subpixel, and more tries while the answer is not trusted
    bool json = false;                // --json: the result as one JSON object
    bool help = false;                // --help
    bool version = false;             // --version
    const char* output = nullptr;     // --output PATH: the registered cube, format by extension
    OutputGrid outputGrid = OutputGrid::reference;  // --output-grid reference|frame
    SampleType outputType = SampleType::float32;     // --output-type: the samples of an ENVI or GeoTIFF output
    const char* outputSetting = nullptr;  // the last of --output-grid and --output-type given: they need --output
    const char* overlay = nullptr;    // --overlay FILE.png
    const char* outputGeoref = nullptr;  // --output-georef PATH.vrt: the target under its georeference
    bool noSnapshots = false;         // --no-snapshots: neither the three snapshots nor image2reg.mat
    const char* snapshots = nullptr;  // --snapshots DIR: those four files into DIR; null: the current folder
    bool quiet = false;               // --quiet: no stage names on a terminal
    OverlayStyle overlayStyle = OverlayStyle::blend;  // --overlay-style checker|blend
    int overlayBands[3] = {-1, -1, -1};                 // --overlay-bands B or R,G,B; -1: middle band
    int overlayBandCount = 0;
    const char* batch = nullptr;   // --batch PAIRS.csv: the pairs of a table instead of two paths
    const char* outdir = nullptr;  // --outdir DIR: where a batch writes
    int task = 0;                  // --task K: only the K-th pair of the batch (from 1); 0: all
    bool gather = false;           // --gather: only the results table of a batch run in tasks
    double pairTimeout = 0.0;      // --pair-timeout SECONDS: a batch's pair running longer fails; 0: no limit
    const char* bandList = nullptr;  // --bands LIST as given
    std::vector<BandRange> bands;    // its ranges, ascending and apart; empty: every band
    const char* variable = nullptr;           // --var NAME: the MAT variable of both cubes; null: the first
    const char* referenceVariable = nullptr;  // --var-ref NAME: the reference's, over --var
    const char* targetVariable = nullptr;     // --var-target NAME: the target's, over --var
    float nodata = std::numeric_limits<float>::quiet_NaN();  // --nodata V: samples of value V are no-data
};

enum class CommandLine {
    run,        // two paths and valid options, or a batch
    help,       // --help or --version given: print and exit 0
    usage,      // fewer than two paths: the usage message, status 1
    malformed,  // an unknown option, a bad option value or a third path: a line saying so, the usage
                // message, status 1
};

// Fills options from argv. Every argument that names an option sets it; the others are paths,
// the reference and the target. On `malformed` the line explaining why has been printed: on
// standard output for an option, on standard error for a third path (naming it, with a hint at
// --help that names the program as argv[0] called it); batch options that do not fit together
// are malformed too, and so are --no-snapshots with --snapshots, or either with a batch,
// --output-grid or --output-type without --output, and an --output-type other than float32 for a
// .mat output.
CommandLine parse_command_line(int argc, char** argv, RunOptions* options);

// True when `text` is longer than `tail` and ends in it, letters compared without case (file
// extensions).
bool ends_with(const char* text, const char* tail);

// The usage message of the two-argument form.
void print_usage(FILE* stream);
// --help: the usage message and every option.
void print_help(FILE* stream);
// --version: the program's name and version.
void print_version(FILE* stream);

#endif
