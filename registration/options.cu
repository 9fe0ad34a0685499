#include "options.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr const char* kVersion = ZOTAGPU_VERSION;

struct Flag {
    const char* name;
    bool RunOptions::*field;
};

const Flag kFlags[] = {
    {"--subpixel", &RunOptions::subpixel},
    {"--robust", &RunOptions::robust},
    {"--json", &RunOptions::json},
    {"--help", &RunOptions::help},
    {"--version", &RunOptions::version},
    {"--gather", &RunOptions::gather},
    {"--no-snapshots", &RunOptions::noSnapshots},
    {"--quiet", &RunOptions::quiet},
};

struct Valued {
    const char* name;
    bool (*set)(const char* value, RunOptions* options);
};

bool set_output(const char* value, RunOptions* options) {
    if (!ends_with(value, ".mat") && !ends_with(value, ".hdr") && !ends_with(value, ".img") &&
        !ends_with(value, ".tif") && !ends_with(value, ".tiff")) {
        printf("--output %s: the file name must end in .mat, .hdr, .img, .tif or .tiff.\n", value);
        return false;
    }
    options->output = value;
    return true;
}

bool set_output_georef(const char* value, RunOptions* options) {
    if (!ends_with(value, ".vrt")) {
        printf("--output-georef %s: the file name must end in .vrt.\n", value);
        return false;
    }
    options->outputGeoref = value;
    return true;
}

bool set_output_grid(const char* value, RunOptions* options) {
    if (strcmp(value, "reference") == 0) {
        options->outputGrid = OutputGrid::reference;
    } else if (strcmp(value, "frame") == 0) {
        options->outputGrid = OutputGrid::frame;
    } else {
        printf("--output-grid %s: the grid is reference or frame.\n", value);
        return false;
    }
    options->outputSetting = "--output-grid";
    return true;
}

bool set_output_type(const char* value, RunOptions* options) {
    if (!sample_type_named(value, &options->outputType)) {
        printf("--output-type %s: the type is float32, float64, int16 or uint16.\n", value);
        return false;
    }
    options->outputSetting = "--output-type";
    return true;
}

// --output-grid and --output-type describe the --output cube; a MAT output holds float32 alone.
bool output_settings_fit(const RunOptions& options) {
    if (options.outputSetting != nullptr && options.output == nullptr) {
        printf("%s belongs to --output.\n", options.outputSetting);
        return false;
    }
    if (options.output != nullptr && ends_with(options.output, ".mat") && options.outputType != SampleType::float32) {
        printf("--output-type %s: a .mat output holds float32 samples; the other types are for .hdr, .img, .tif and "
               ".tiff outputs.\n",
               sample_type_name(options.outputType));
        return false;
    }
    return true;
}

bool set_overlay(const char* value, RunOptions* options) {
    if (!ends_with(value, ".png")) {
        printf("--overlay %s: the file name must end in .png.\n", value);
        return false;
    }
    options->overlay = value;
    return true;
}

bool set_overlay_style(const char* value, RunOptions* options) {
    if (strcmp(value, "checker") == 0) {
        options->overlayStyle = OverlayStyle::checker;
    } else if (strcmp(value, "blend") == 0) {
        options->overlayStyle = OverlayStyle::blend;
    } else {
        printf("--overlay-style %s: the style is checker or blend.\n", value);
        return false;
    }
    return true;
}

// One band number or three separated by commas, each a whole number from 0.
bool set_overlay_bands(const char* value, RunOptions* options) {
    int bands[3];
    int count = 0;
    const char* at = value;
    while (count < 3) {
        char* end = nullptr;
        const long band = strtol(at, &end, 10);
        if (end == at || band < 0 || band > 1000000 || (*end != ',' && *end != '\0')) break;
        bands[count++] = static_cast<int>(band);
        at = end + 1;
        if (*end == '\0') {
            if (count == 1 || count == 3) {
                options->overlayBandCount = count;
                for (int i = 0; i < 3; ++i) options->overlayBands[i] = bands[i < count ? i : 0];
                return true;
            }
            break;
        }
    }
    printf("--overlay-bands %s: give one band number or three (R,G,B), counted from 0.\n", value);
    return false;
}

bool set_snapshots(const char* value, RunOptions* options) {
    if (value[0] == '\0') {
        printf("--snapshots: give the folder the snapshots and image2reg.mat go into.\n");
        return false;
    }
    options->snapshots = value;
    return true;
}

bool set_batch(const char* value, RunOptions* options) {
    options->batch = value;
    return true;
}

bool set_outdir(const char* value, RunOptions* options) {
    options->outdir = value;
    return true;
}

bool set_task(const char* value, RunOptions* options) {
    char* end = nullptr;
    errno = 0;
    const long task = strtol(value, &end, 10);
    if (end == value || *end != '\0' || errno != 0 || task < 1 || task > 100000000) {
        printf("--task %s: give the number of a pair, counted from 1.\n", value);
        return false;
    }
    options->task = static_cast<int>(task);
    return true;
}

// Seconds above 0, at most a year (beyond any pair, and within what a wait can be given).
bool set_pair_timeout(const char* value, RunOptions* options) {
    constexpr double kLongest = 365.0 * 24 * 3600;
    char* end = nullptr;
    errno = 0;
    const double seconds = strtod(value, &end);
    if (end == value || *end != '\0' || errno != 0 || !(seconds > 0.0) || seconds > kLongest) {
        printf("--pair-timeout %s: give the seconds a pair may run, a number above 0 (at most a year).\n", value);
        return false;
    }
    options->pairTimeout = seconds;
    return true;
}

// A number from 0 to 1, the confidence's range; the refinement it needs goes with it.
bool set_min_confidence(const char* value, RunOptions* options) {
    char* end = nullptr;
    errno = 0;
    const double lowest = strtod(value, &end);
    if (end == value || *end != '\0' || errno != 0 || !(lowest >= 0.0 && lowest <= 1.0)) {
        printf("--min-confidence %s: give the lowest confidence accepted, a number from 0 to 1.\n", value);
        return false;
    }
    options->minConfidence = lowest;
    options->subpixel = true;
    return true;
}

// The band number at *at, digits alone (no sign, no space), moved past; above INT_MAX it stays
// above INT_MAX. False when no digit stands there.
bool band_number(const char** at, long long* band) {
    const char* start = *at;
    long long value = 0;
    for (; isdigit(static_cast<unsigned char>(**at)); ++*at)
        if (value <= INT_MAX) value = 10 * value + (**at - '0');
    *band = value;
    return *at != start;
}

// The ranges of a --bands list (items B or FIRST-LAST separated by commas), ascending, those that
// touch joined into one; false with the reason in *why.
bool band_ranges(const char* list, std::vector<BandRange>* ranges, std::string* why) {
    if (*list == '\0') {
        *why = "the list is empty";
        return false;
    }
    for (const char* item = list;; ++item) {
        const char* end = strchr(item, ',');
        if (end == nullptr) end = item + strlen(item);
        const std::string text(item, end);
        const char* at = item;
        long long first = 0;
        bool read = band_number(&at, &first);
        long long last = first;
        if (read && *at == '-') {
            ++at;
            read = band_number(&at, &last);
        }
        if (text.empty()) *why = "an entry between commas is empty";
        else if (!read || at != end) *why = "\"" + text + "\" is neither a band nor a range FIRST-LAST";
        else if (first == 0 || last == 0) *why = "there is no band 0";
        else if (first > INT_MAX || last > INT_MAX) *why = "\"" + text + "\" lies beyond any cube";
        else if (last < first) *why = "the range " + text + " runs backwards";
        if (!why->empty()) return false;
        ranges->push_back({static_cast<int>(first), static_cast<int>(last)});
        item = end;
        if (*end == '\0') break;
    }
    std::sort(ranges->begin(), ranges->end(),
              [](const BandRange& a, const BandRange& b) { return a.first < b.first; });
    std::vector<BandRange> joined;
    for (const BandRange& range : *ranges) {
        if (!joined.empty() && range.first <= joined.back().last) {
            *why = "band " + std::to_string(range.first) + " is named twice";
            return false;
        }
        if (!joined.empty() && range.first == joined.back().last + 1) joined.back().last = range.last;
        else joined.push_back(range);
    }
    *ranges = joined;
    return true;
}

bool set_bands(const char* value, RunOptions* options) {
    std::vector<BandRange> ranges;
    std::string why;
    if (!band_ranges(value, &ranges, &why)) {
        printf("--bands %s: %s; give bands counted from 1, as 10-150 or 1,3,5-9.\n", value, why.c_str());
        return false;
    }
    options->bandList = value;
    options->bands = ranges;
    return true;
}

// A MAT variable's name: any text but the empty one, which names nothing.
bool set_variable(const char* option, const char* value, const char** field) {
    if (value[0] == '\0') {
        printf("%s: give the name of a MAT variable.\n", option);
        return false;
    }
    *field = value;
    return true;
}

bool set_var(const char* value, RunOptions* options) { return set_variable("--var", value, &options->variable); }

bool set_var_ref(const char* value, RunOptions* options) {
    return set_variable("--var-ref", value, &options->referenceVariable);
}

bool set_var_target(const char* value, RunOptions* options) {
    return set_variable("--var-target", value, &options->targetVariable);
}

// A number; NaN and infinities are no-data whatever is given, and a value beyond float32 is no
// sample's.
bool set_nodata(const char* value, RunOptions* options) {
    char* end = nullptr;
    const double v = strtod(value, &end);
    if (end == value || *end != '\0' || !std::isfinite(v) || std::fabs(v) > std::numeric_limits<float>::max()) {
        printf("--nodata %s: give the value that marks no-data samples, a number.\n", value);
        return false;
    }
    options->nodata = static_cast<float>(v);
    return true;
}

const Valued kValued[] = {
    {"--output", set_output},
    {"--output-georef", set_output_georef},
    {"--output-grid", set_output_grid},
    {"--output-type", set_output_type},
    {"--overlay", set_overlay},
    {"--overlay-style", set_overlay_style},
    {"--overlay-bands", set_overlay_bands},
    {"--snapshots", set_snapshots},
    {"--batch", set_batch},
    {"--outdir", set_outdir},
    {"--task", set_task},
    {"--pair-timeout", set_pair_timeout},
    {"--min-confidence", set_min_confidence},
    {"--bands", set_bands},
    {"--var", set_var},
    {"--var-ref", set_var_ref},
    {"--var-target", set_var_target},
    {"--nodata", set_nodata},
};

bool set_flag(const char* argument, RunOptions* options) {
    for (const Flag& flag : kFlags)
        if (strcmp(argument, flag.name) == 0) {
            options->*flag.field = true;
            return true;
        }
    return false;
}

const Valued* valued_option(const char* argument) {
    for (const Valued& option : kValued)
        if (strcmp(argument, option.name) == 0) return &option;
    return nullptr;
}

// A batch takes its cubes from the table and writes each pair into its own folder, its results
// into the table: the options naming one output file have no place there.
bool batch_fits(const RunOptions& options, int paths) {
    const char* problem = nullptr;
    if (options.batch == nullptr && (options.outdir != nullptr || options.task != 0 || options.gather))
        problem = "--outdir, --task and --gather belong to --batch";
    else if (options.batch == nullptr && options.pairTimeout > 0.0)
        problem = "--pair-timeout belongs to --batch";
    else if (options.batch == nullptr)
        return true;
    else if (options.outdir == nullptr)
        problem = "--batch needs --outdir";
    else if (paths > 0)
        problem = "--batch takes its cubes from the table, not from the command line";
    else if (options.task != 0 && options.gather)
        problem = "--task and --gather exclude each other";
    else if (options.output != nullptr || options.overlay != nullptr)
        problem = "--output and --overlay name one pair's files; a batch writes each pair into DIR/NAME";
    else if (options.outputGeoref != nullptr)
        problem = "--output-georef names one pair's file; a batch writes each pair into DIR/NAME";
    else if (options.noSnapshots || options.snapshots != nullptr)
        problem = "--no-snapshots and --snapshots do not apply to --batch, which writes each pair's four files into "
                  "DIR/NAME";
    if (problem != nullptr) printf("%s.\n", problem);
    return problem == nullptr;
}

}  // namespace

bool ends_with(const char* text, const char* tail) {
    const size_t n = strlen(text), m = strlen(tail);
    return n > m && strcasecmp(text + n - m, tail) == 0;
}

CommandLine parse_command_line(int argc, char** argv, RunOptions* options) {
    int paths = 0;
    bool malformed = false;
    for (int i = 1; i < argc && !malformed; ++i) {
        if (set_flag(argv[i], options)) continue;
        if (const Valued* option = valued_option(argv[i])) {
            if (i + 1 >= argc) {
                printf("%s needs a value.\n", argv[i]);
                malformed = true;
            } else {
                malformed = !option->set(argv[++i], options);
            }
            continue;
        }
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            printf("Unknown option %s.\n", argv[i]);
            malformed = true;
            continue;
        }
        if (paths == 2) {
            fprintf(stderr, "ZOTAGPU: unexpected argument '%s' (two cube paths are taken); try '%s --help'\n", argv[i],
                    argv[0]);
            malformed = true;
            continue;
        }
        if (paths == 0) options->reference = argv[i];
        if (paths == 1) options->target = argv[i];
        ++paths;
    }
    if (!malformed && options->noSnapshots && options->snapshots != nullptr) {
        printf("--no-snapshots and --snapshots exclude each other.\n");
        malformed = true;
    }
    // --robust answers as --subpixel does.
    if (options->robust) options->subpixel = true;
    if (malformed || !output_settings_fit(*options) || !batch_fits(*options, paths)) return CommandLine::malformed;
    if (options->help || options->version) return CommandLine::help;
    return options->batch != nullptr || paths >= 2 ? CommandLine::run : CommandLine::usage;
}

void print_usage(FILE* stream) {
    fprintf(stream, "Something is wrong.\nUse: ./ZOTAGPU <reference_image.mat> <target_image.mat>\n");
}

void print_help(FILE* stream) {
    fprintf(stream,
            "Use: ./ZOTAGPU <reference_image> <target_image> [options]\n"
            "Registers the target cube onto the reference cube: prints the scale, the rotation in degrees and\n"
            "the shift, and writes ./image2reg.mat with snapshots of the middle band.\n"
            "Cubes: MAT files, ENVI files named by their header (.hdr) or their data file, or GeoTIFF\n"
            "(read through the GDAL library when it is installed).\n"
            "Options (anywhere on the line):\n"
            "  --subpixel               refine scale, angle and shift within a grid cell; print a confidence\n"
            "  --robust                 as --subpixel, and when the answer is not trusted also try more of the\n"
            "                           surface's candidates, the reference registered onto the target and\n"
            "                           windows of the reference; print the most confident answer\n"
            "  --min-confidence C       a confidence below C (0 to 1) makes the run doubtful: its result is\n"
            "                           printed and written, then it exits with status 2 (a batch records\n"
            "                           the pair doubtful); implies --subpixel\n"
            "  --json                   print the result as one JSON object instead of the result lines\n"
            "  --output PATH            also write the registered cube to PATH: .mat, ENVI .hdr/.img, or .tif,\n"
            "                           on the reference's grid (rows, columns), no-data outside the target\n"
            "  --output-grid GRID       reference (default) or frame: the grid the registration works on (the\n"
            "                           target's when the cubes are of equal size, NH x NH otherwise)\n"
            "  --output-type TYPE       float32 (default), float64, int16 or uint16 for .hdr/.img and .tif:\n"
            "                           rounded, clipped to [-32767, 32767] / [0, 65534], no-data -32768 / 65535\n"
            "  --output-georef PATH.vrt write a GDAL VRT of the target's own samples (not resampled) under\n"
            "                           the georeference the registration gives it: the reference's\n"
            "                           geotransform and projection carried through the transform\n"
            "  --overlay FILE.png       picture of the reference and the registered target\n"
            "  --overlay-style STYLE    blend (default: reference red, target cyan) or checker\n"
            "  --overlay-bands B|R,G,B  band shown (counted from 0; default the middle band), or three for RGB\n"
            "  --no-snapshots           write neither the three snapshots nor image2reg.mat (with --output,\n"
            "                           the registered cube there alone); refused with --batch\n"
            "  --snapshots DIR          write the three snapshots and image2reg.mat into the folder DIR\n"
            "                           instead of the current one (DIR must exist); refused with --batch\n"
            "  --quiet                  no stage names on standard error, which a terminal otherwise shows\n"
            "                           once a run has lasted 2 s (with --batch: in every pair)\n"
            "  --bands LIST             the bands the estimate uses, counted from 1, in both cubes: 10-150 or\n"
            "                           1,3,5-9 (default all); the registered cube keeps every band\n"
            "  --batch PAIRS.csv --outdir DIR [--task K | --gather]\n"
            "                           register every pair of a table (reference,target[,name]) into\n"
            "                           DIR/NAME and DIR/results.csv (--json: also DIR/results.jsonl);\n"
            "                           K: only the K-th pair; --gather: only the tables. A second batch on\n"
            "                           DIR while one writes there stops at once, writing nothing\n"
            "  --pair-timeout SECONDS   with --batch: a pair still running after SECONDS is stopped and\n"
            "                           recorded failed\n"
            "  --var NAME               read the MAT variable NAME of both cubes instead of the first one\n"
            "  --var-ref NAME           the reference's variable (over --var)\n"
            "  --var-target NAME        the target's variable (over --var); a variable named for an ENVI or\n"
            "                           TIFF cube, which holds no variables, is refused\n"
            "  --nodata V               samples of value V are no-data, as NaN, infinities and the value\n"
            "                           an ENVI header or a GeoTIFF band declares are\n"
            "  --help                   this text\n"
            "  --version                the program's version\n"
            "Exit status:\n"
            "  0    success: the pair registered and its files written; --help, --version; a batch:\n"
            "       every pair registered\n"
            "  1    a usage error or a refused option, a refused or unreadable cube or output, a failed\n"
            "       write or device call; a batch: a pair failed, or the batch could not start\n"
            "  2    the pair registered and its files written, its confidence below --min-confidence; a\n"
            "       batch: no pair failed and one or more are doubtful\n"
            "  3    a fault found by the strict checks of the CPU device (CPUDEVICE_CHECKS=strict)\n"
            "  255  a failed FFT plan or transform, or no device memory left for one\n"
            "  ended by SIGINT, SIGTERM or SIGHUP (a shell shows 128 + its number) when interrupted\n");
}

void print_version(FILE* stream) { fprintf(stream, "ZOTAGPU %s\n", kVersion); }
