/*
 * Reads rasters through GDAL into band-sequential cubes and writes cubes as GeoTIFF and source
 * rasters as VRT, with GDAL loaded at run time so that the program also starts without it. The
 * readers of cubes, dimensions and metadata go through gdal_or_refuse and open_checked, which
 * refuse a bad input and do not return; gdal_projection and the writers report failure through
 * their result instead. Every call shares the one function table that gdal() fills on first use.
 * Georeference, band names and wavelengths travel in EnviMetadata, filled by read_metadata and put
 * on a new GeoTIFF by write_metadata. A dataset must stay open while its bands or strings are in
 * use, so texts are copied before it is closed.
 */
#include "gdal_raster.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "cube_internal.h"
#include "input_file.h"
#include "output_file.h"

namespace {

// The few entry points of GDAL's C interface used here, with its handle types as opaque pointers
// and its enumerations as int (values from its documentation).
using Handle = void*;
constexpr int kReadOnly = 0;     // GA_ReadOnly
constexpr int kRead = 0;         // GF_Read
constexpr int kWrite = 1;        // GF_Write
constexpr int kUInt16 = 2;       // GDT_UInt16
constexpr int kInt16 = 3;        // GDT_Int16
constexpr int kFloat32 = 6;      // GDT_Float32
constexpr int kFloat64 = 7;      // GDT_Float64
constexpr int kNone = 0;         // CE_None
constexpr int kFailure = 3;      // CE_Failure

// The table is filled by gdal() and used only once every entry is bound. The compiler cannot
// compare these signatures with the library's, so each must match GDAL's C declaration; a wrong
// one still compiles and fails at the call.
struct Gdal {
    void (*allRegister)();
    Handle (*open)(const char*, int);
    void (*close)(Handle);
    int (*xSize)(Handle);
    int (*ySize)(Handle);
    int (*count)(Handle);
    Handle (*band)(Handle, int);
    int (*dataType)(Handle);
    int (*isComplex)(int);
    // Arguments in order: band, direction, window x, y, width and height, buffer, buffer width and
    // height, buffer type, then pixel and line spacing, where 0, 0 means tightly packed.
    int (*rasterIO)(Handle, int, int, int, int, int, void*, int, int, int, int, int);
    // The int receives whether the band has a no-data value at all; the returned number means
    // nothing without it.
    double (*noDataValue)(Handle, int*);
    int (*setNoDataValue)(Handle, double);
    Handle (*driver)(const char*);
    Handle (*create)(Handle, const char*, int, int, int, int, char**);
    const char* (*lastError)();
    int (*lastErrorType)();
    void (*resetError)();
    void (*pushHandler)(void (*)(int, int, const char*));
    // Not called from here: its address is handed to pushHandler as the handler that prints
    // nothing. The last error is still recorded, which is what lastError and lastErrorType rely
    // on.
    void (*quiet)(int, int, const char*);
    int (*getGeoTransform)(Handle, double*);
    int (*setGeoTransform)(Handle, double*);
    const char* (*getProjection)(Handle);
    int (*setProjection)(Handle, const char*);
    const char* (*getDescription)(Handle);
    void (*setDescription)(Handle, const char*);
    const char* (*getMetadataItem)(Handle, const char*, const char*);
    int (*setMetadataItem)(Handle, const char*, const char*, const char*);
    // A null-terminated list of strings that belongs to the dataset, so it must be copied before
    // the dataset closes.
    char** (*getMetadata)(Handle, const char*);
    Handle (*createCopy)(Handle, const char*, Handle, int, char**, void*, void*);
};

// `text` with the path in its one %s, as a refusal of the cube read.
[[noreturn]] void refuse_line(const char* text, const std::string& path) {
    // Large enough for any path: the path replaces the two characters of %s, and one byte is added
    // for the terminator.
    std::vector<char> line(strlen(text) + path.size() + 1);
    snprintf(line.data(), line.size(), text, path.c_str());
    // This must not return, since the function is declared noreturn; callers use their handles
    // right after the check without a further test.
    refuse_cube(line.data());
}

// F is deduced from the table's field, so the symbol takes that field's type with no check against
// the library. False when the symbol is missing.
template <typename F>
bool bind(void* library, const char* name, F* function) {
    *function = reinterpret_cast<F>(dlsym(library, name));
    return *function != nullptr;
}

// The library, loaded and registered on first use; null when it is not installed.
const Gdal* gdal() {
    static Gdal functions;
    // Kept across calls, so a failed search is not repeated: each later call returns null at once.
    static int state = 0;  // 0 not tried, 1 loaded, -1 missing
    if (state != 0) return state > 0 ? &functions : nullptr;
    // Marked missing before the attempt, so that both early returns below leave the failure
    // recorded; only the end of the function turns it into 1.
    state = -1;
    void* library = nullptr;
    // The unversioned name comes first, then the versioned ones from newest to oldest; the first
    // that loads is taken, even if binding then fails.
    for (const char* name : {"libgdal.so", "libgdal.so.36", "libgdal.so.35", "libgdal.so.34", "libgdal.so.33",
                             "libgdal.so.32", "libgdal.so.31", "libgdal.so.30"})
        if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
    if (library == nullptr) return nullptr;
    Gdal& g = functions;
    // The chain stops at the first missing symbol. A library that lacks even one entry counts as
    // not installed, so callers never meet a half-filled table.
    const bool bound = bind(library, "GDALAllRegister", &g.allRegister) && bind(library, "GDALOpen", &g.open) &&
                       bind(library, "GDALClose", &g.close) && bind(library, "GDALGetRasterXSize", &g.xSize) &&
                       bind(library, "GDALGetRasterYSize", &g.ySize) &&
                       bind(library, "GDALGetRasterCount", &g.count) &&
                       bind(library, "GDALGetRasterBand", &g.band) &&
                       bind(library, "GDALGetRasterDataType", &g.dataType) &&
                       bind(library, "GDALDataTypeIsComplex", &g.isComplex) &&
                       bind(library, "GDALRasterIO", &g.rasterIO) &&
                       bind(library, "GDALGetRasterNoDataValue", &g.noDataValue) &&
                       bind(library, "GDALSetRasterNoDataValue", &g.setNoDataValue) &&
                       bind(library, "GDALGetDriverByName", &g.driver) && bind(library, "GDALCreate", &g.create) &&
                       bind(library, "CPLGetLastErrorMsg", &g.lastError) &&
                       bind(library, "CPLGetLastErrorType", &g.lastErrorType) &&
                       bind(library, "CPLErrorReset", &g.resetError) &&
                       bind(library, "CPLPushErrorHandler", &g.pushHandler) &&
                       bind(library, "CPLQuietErrorHandler", &g.quiet) &&
                       bind(library, "GDALGetGeoTransform", &g.getGeoTransform) &&
                       bind(library, "GDALSetGeoTransform", &g.setGeoTransform) &&
                       bind(library, "GDALGetProjectionRef", &g.getProjection) &&
                       bind(library, "GDALSetProjection", &g.setProjection) &&
                       bind(library, "GDALGetDescription", &g.getDescription) &&
                       bind(library, "GDALSetDescription", &g.setDescription) &&
                       bind(library, "GDALGetMetadataItem", &g.getMetadataItem) &&
                       bind(library, "GDALSetMetadataItem", &g.setMetadataItem) &&
                       bind(library, "GDALGetMetadata", &g.getMetadata) &&
                       bind(library, "GDALCreateCopy", &g.createCopy);
    if (!bound) return nullptr;
    // Failures become our own one-line messages; GDAL's own would go to standard error.
    g.pushHandler(g.quiet);
    // Drivers must be registered before any open or driver lookup. The quiet handler is already in
    // place, so messages from registration are silenced too.
    g.allRegister();
    state = 1;
    return &functions;
}

// The library, once the path is known to be a regular file: GDAL opens the file itself, and would
// wait on a pipe put in its place.
const Gdal& gdal_or_refuse(const std::string& path) {
    // The refusal is a finished sentence, passed as the argument of a bare %s so that a percent
    // sign in the path is not read as a format.
    if (!is_regular_file(path.c_str())) refuse_line("%s", not_regular_refusal(path.c_str()));
    const Gdal* g = gdal();
    if (g == nullptr) refuse_line("%s is a TIFF file; reading it needs the GDAL library, which is not installed.", path);
    return *g;
}

// Opens the raster read-only and applies the checks shared by the readers of cube, dimensions and
// metadata. The three sizes are set only when all checks pass, and the caller must close the
// returned handle.
Handle open_checked(const Gdal& g, const std::string& path, int* rows, int* columns, int* bands) {
    Handle dataset = g.open(path.c_str(), kReadOnly);
    if (dataset == nullptr) {
        refuse_cube("GDAL cannot open " + path + ": " + g.lastError());
    }
    // GDAL's x size is the number of columns and its y size the number of rows; they are swapped
    // into rows, columns order from here on.
    const int x = g.xSize(dataset), y = g.ySize(dataset), n = g.count(dataset);
    // The signs are tested first, so cube_size_fits sees positive sizes only. Passing it comes
    // before the element counts that read_gdal_cube computes.
    if (x <= 0 || y <= 0 || n <= 0 || !cube_size_fits(y, x, n)) {
        char size[96];
        // At most 74 characters even with three 11-character numbers, so the 96 bytes suffice. The
        // path is joined as a string and needs no room here.
        snprintf(size, sizeof size, " is empty or too large (%d x %d x %d elements).", y, x, n);
        g.close(dataset);
        refuse_cube("The raster " + path + size);
    }
    // GDAL counts bands from 1. Every band is looked at because each can have its own data type.
    for (int b = 1; b <= n; ++b)
        if (g.isComplex(g.dataType(g.band(dataset, b)))) {
            g.close(dataset);
            refuse_line("The raster %s holds complex samples; it must be real.", path);
        }
    *rows = y;
    *columns = x;
    *bands = n;
    return dataset;
}

// GDAL's geotransform of a raster without one.
constexpr double kIdentity[6] = {0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
// The metadata domain in which GDAL's ENVI driver keeps an ENVI header's fields.
constexpr const char* kEnviDomain = "ENVI";

// GDAL returns null for an absent item, and a std::string must not be built from null. The result
// is a copy, which outlives the dataset.
std::string text_of(const char* text) { return text ? text : std::string(); }

// A list as GDAL keeps an ENVI field ("{400, 500}"), without its braces.
std::string unbraced(const std::string& text) {
    // For "{400, 500}" begin is 1 and end is 8, giving "400, 500". For "{}" begin stops at the
    // closing brace (1) and end at the opening one (0), so end < begin yields the empty text.
    const size_t begin = text.find_first_not_of(" \t{");
    const size_t end = text.find_last_not_of(" \t}");
    return begin == std::string::npos || end < begin ? std::string() : text.substr(begin, end - begin + 1);
}

// Every band's text, joined as an ENVI list; "" unless every band has one.
std::string band_list(const Gdal& g, Handle dataset, int bands, std::string (*text)(const Gdal&, Handle)) {
    std::string list;
    for (int b = 1; b <= bands; ++b) {
        const std::string item = text(g, g.band(dataset, b));
        // One band without a text drops the whole list: a shorter list could no longer be matched
        // to bands by position.
        if (item.empty()) return std::string();
        list += (b > 1 ? ", " : "") + item;
    }
    return list;
}

// These three are the per-band sources handed to band_list, so they share one signature. Items are
// read from the band's default domain (null), not from "ENVI".
std::string band_description(const Gdal& g, Handle band) { return text_of(g.getDescription(band)); }
std::string band_wavelength(const Gdal& g, Handle band) {
    return text_of(g.getMetadataItem(band, "wavelength", nullptr));
}
std::string band_fwhm(const Gdal& g, Handle band) { return text_of(g.getMetadataItem(band, "fwhm", nullptr)); }

// The ENVI field `key` as GDAL's ENVI driver keeps it: in the dataset's "ENVI" domain, else
// from each band's items (`perBand`), which it also sets.
std::string envi_list(const Gdal& g, Handle dataset, int bands, const char* key,
                      std::string (*perBand)(const Gdal&, Handle)) {
    // The dataset's own list wins, and an empty pair of braces counts as absent. Its length is not
    // checked against the bands here; write_metadata does that.
    const std::string whole = unbraced(text_of(g.getMetadataItem(dataset, key, kEnviDomain)));
    return whole.empty() ? band_list(g, dataset, bands, perBand) : whole;
}

void read_metadata(const Gdal& g, Handle dataset, int bands, EnviMetadata* metadata) {
    double gt[6];
    // GDAL can report the identity for a raster that has no georeference, so an identity is
    // treated as none and `georeferenced` keeps its value.
    if (g.getGeoTransform(dataset, gt) == kNone && !std::equal(gt, gt + 6, kIdentity)) {
        metadata->georeferenced = true;
        std::copy(gt, gt + 6, metadata->geoTransform);
    }
    metadata->projection = text_of(g.getProjection(dataset));
    metadata->bandNames = band_list(g, dataset, bands, band_description);
    metadata->wavelength = envi_list(g, dataset, bands, "wavelength", band_wavelength);
    // Counted from the list itself, since a list from the "ENVI" domain may have another length
    // than the number of bands.
    metadata->wavelengthCount = static_cast<int>(list_items(metadata->wavelength).size());
    metadata->fwhm = envi_list(g, dataset, bands, "fwhm", band_fwhm);
    metadata->wavelengthUnits = text_of(g.getMetadataItem(dataset, "wavelength_units", kEnviDomain));
    // Falls back to the first band's units, taken to hold for the whole list.
    if (metadata->wavelengthUnits.empty())
        metadata->wavelengthUnits = text_of(g.getMetadataItem(g.band(dataset, 1), "wavelength_units", nullptr));
}

// The georeference, band descriptions and ENVI wavelength fields of the metadata, on a dataset
// being created; false when GDAL refuses one.
bool write_metadata(const Gdal& g, Handle dataset, int bands, const EnviMetadata& metadata) {
    // GDAL's setter takes a pointer to non-const doubles, so the const metadata is copied first.
    double gt[6];
    std::copy(metadata.geoTransform, metadata.geoTransform + 6, gt);
    // Nothing to set counts as success. From here `written &&` skips the remaining setters that
    // can refuse once one has failed.
    bool written = !metadata.georeferenced || g.setGeoTransform(dataset, gt) == kNone;
    if (!metadata.projection.empty())
        written = written && g.setProjection(dataset, metadata.projection.c_str()) == kNone;
    const std::vector<std::string> names = list_items(metadata.bandNames);
    const std::vector<std::string> wavelengths = list_items(metadata.wavelength);
    const std::string units = metadata.wavelengthUnits.empty() ? "" : " " + metadata.wavelengthUnits;
    for (int b = 0; b < bands; ++b) {
        // Band names are used when there is one a band; else the wavelengths, as "450" with units
        // "nm" gives "450 nm"; else the band keeps no description. A list of the wrong length is
        // ignored rather than assigned to the wrong bands.
        const std::string description = static_cast<int>(names.size()) == bands         ? names[b]
                                        : static_cast<int>(wavelengths.size()) == bands ? wavelengths[b] + units
                                                                                         : std::string();
        if (!description.empty()) g.setDescription(g.band(dataset, b + 1), description.c_str());
    }
    // Units and fwhm describe the wavelengths, so all three are left out when the list does not
    // have one entry a band.
    if (metadata.wavelengthCount != bands) return written;
    // The braces that unbraced removes on reading are put back, so a written file reads back to
    // the same list.
    written = written && g.setMetadataItem(dataset, "wavelength", ("{" + metadata.wavelength + "}").c_str(),
                                           kEnviDomain) == kNone;
    if (!metadata.wavelengthUnits.empty())
        written = written && g.setMetadataItem(dataset, "wavelength_units", metadata.wavelengthUnits.c_str(),
                                               kEnviDomain) == kNone;
    if (static_cast<int>(list_items(metadata.fwhm).size()) == bands)
        written = written &&
                  g.setMetadataItem(dataset, "fwhm", ("{" + metadata.fwhm + "}").c_str(), kEnviDomain) == kNone;
    return written;
}

// GDAL's data type of a sample type.
int gdal_type(SampleType type) {
    // There is no default label, so a compiler that checks switches can point out a sample type
    // added later; float32 leaves the switch for the return below.
    switch (type) {
        case SampleType::float64: return kFloat64;
        case SampleType::int16: return kInt16;
        case SampleType::uint16: return kUInt16;
        case SampleType::float32: break;
    }
    return kFloat32;
}

}  // namespace

bool is_tiff_file(const std::string& path) {
    // Zeroed, so the comparisons below work on defined bytes even when the read fails; the result
    // then is false because of `read`.
    unsigned char start[4] = {};
    const bool read = read_file_start(path.c_str(), start, sizeof start);
    // "II" marks little-endian and "MM" big-endian numbers, so the 16-bit version follows as 42, 0
    // or 0, 42. Version 43 is BigTIFF.
    const bool little = start[0] == 'I' && start[1] == 'I' && (start[2] == 42 || start[2] == 43) && start[3] == 0;
    const bool big = start[0] == 'M' && start[1] == 'M' && start[2] == 0 && (start[3] == 42 || start[3] == 43);
    return read && (little || big);
}

void read_gdal_dimensions(const std::string& path, int* rows, int* columns, int* bands) {
    const Gdal& g = gdal_or_refuse(path);
    // No samples are read, and the memory check of read_gdal_cube is not made: a raster too big
    // for memory still gives its dimensions.
    g.close(open_checked(g, path, rows, columns, bands));
}

// Reads band after band through one plane of doubles into a cube of whole planes, row by row
// within each. The caller owns the returned cube; `metadata` may be null when it is not wanted.
template <typename T>
T* read_gdal_cube(const std::string& path, int* rows, int* columns, int* bands, EnviMetadata* metadata) {
    const Gdal& g = gdal_or_refuse(path);
    Handle dataset = open_checked(g, path, rows, columns, bands);
    // Widened before multiplying: 50000 x 50000 is 2.5 billion, more than an int holds.
    const size_t band = static_cast<size_t>(*rows) * *columns;
    // The cube and one band's plane of doubles are held together.
    const std::string shortage = memory_refusal(path.c_str(), band * *bands * sizeof(T) + band * sizeof(double));
    if (!shortage.empty()) {
        g.close(dataset);
        refuse_line("%s", shortage);
    }
    T* cube = static_cast<T*>(cube_malloc(band * *bands, sizeof(T), stdout));
    // Samples arrive as doubles (exact for every type up to 32 bits) and follow the MAT rules; in
    // the float32 variant a sample equal to its band's no-data value is NaN.
    double* plane = static_cast<double*>(cube_malloc(band, sizeof(double), stdout));
    for (int b = 0; b < *bands; ++b) {
        Handle raster = g.band(dataset, b + 1);
        // Window and buffer have the same size, so GDAL does not resample; it only converts the
        // band's type to double.
        if (g.rasterIO(raster, kRead, 0, 0, *columns, *rows, plane, *columns, *rows, kFloat64, 0, 0) != kNone) {
            refuse_cube("GDAL cannot read band " + std::to_string(b + 1) + " of " + path + ": " + g.lastError());
        }
        T* out = cube + b * band;
        for (size_t k = 0; k < band; ++k) out[k] = to_element<T>(plane[k]);
        // Only the float variant can hold NaN; integer cubes keep the no-data samples as
        // converted.
        if constexpr (std::is_same_v<T, float>) {
            int hasNoData = 0;
            // Asked for each band, as bands may declare different values. The comparison uses the
            // double GDAL delivered, not the converted element. A NaN no-data value equals
            // nothing, so such samples stay as to_element made them.
            const double noData = g.noDataValue(raster, &hasNoData);
            if (hasNoData)
                for (size_t k = 0; k < band; ++k)
                    if (plane[k] == noData) out[k] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    free(plane);
    // Must come before the close: the band handles and the texts belong to the dataset.
    if (metadata) read_metadata(g, dataset, *bands, metadata);
    g.close(dataset);
    return cube;
}

// The template's body is visible only here, so the two element variants used elsewhere must be
// instantiated explicitly.
template float* read_gdal_cube<float>(const std::string&, int*, int*, int*, EnviMetadata*);
template int32_t* read_gdal_cube<int32_t>(const std::string&, int*, int*, int*, EnviMetadata*);

void read_gdal_metadata(const std::string& path, EnviMetadata* metadata) {
    const Gdal& g = gdal_or_refuse(path);
    int rows = 0, columns = 0, bands = 0;
    // The sizes serve only the checks and the band count, so metadata is refused for the same
    // rasters as in read_gdal_dimensions.
    Handle dataset = open_checked(g, path, &rows, &columns, &bands);
    read_metadata(g, dataset, bands, metadata);
    g.close(dataset);
}

std::string gdal_projection(const std::string& path) {
    // Unlike the readers, nothing here ends the process: a path that is not a regular file, a
    // missing library or a failed open all give "". The file test comes first, so GDAL never waits
    // on a pipe.
    const Gdal* g = is_regular_file(path.c_str()) ? gdal() : nullptr;
    Handle dataset = g ? g->open(path.c_str(), kReadOnly) : nullptr;
    if (dataset == nullptr) return std::string();
    const std::string projection = text_of(g->getProjection(dataset));
    g->close(dataset);
    return projection;
}

// Copies the source into a VRT held in memory, replaces its georeference, takes the XML text out
// and writes that as an ordinary file. False after a line on standard output.
bool write_gdal_vrt(const std::string& path, const std::string& source, const EnviMetadata& georeference) {
    const Gdal* g = gdal();
    if (g == nullptr) {
        printf("Writing %s needs the GDAL library, which is not installed.\n", path.c_str());
        return false;
    }
    // Clears errors of earlier calls, so that the reason printed below comes from this one.
    g->resetError();
    // Made in memory (no file name), the VRT names its sources as they were opened, so the
    // absolute path holds wherever the VRT is written; the text is then written as any output is.
    Handle driver = g->driver("VRT");
    Handle opened = driver ? g->open(source.c_str(), kReadOnly) : nullptr;
    Handle vrt = opened ? g->createCopy(driver, "", opened, 0, nullptr, nullptr, nullptr) : nullptr;
    double gt[6];
    // Set whatever `georeferenced` says: a default EnviMetadata puts the identity on the VRT. An
    // empty projection, by contrast, leaves the copy's own in place.
    std::copy(georeference.geoTransform, georeference.geoTransform + 6, gt);
    const bool projected =
        georeference.projection.empty() || (vrt && g->setProjection(vrt, georeference.projection.c_str()) == kNone);
    const bool made = vrt && g->setGeoTransform(vrt, gt) == kNone && projected;
    // The "xml:VRT" domain holds the whole document as its first string.
    char** xml = made ? g->getMetadata(vrt, "xml:VRT") : nullptr;
    // Copied now, because the list goes away with the VRT closed below.
    const std::string text = xml && xml[0] ? xml[0] : "";
    // Taken before the closes, which could change GDAL's last error.
    const std::string reason = text.empty() ? text_of(g->lastError()) : std::string();
    // The VRT refers to the opened source, so it is closed first.
    if (vrt) g->close(vrt);
    if (opened) g->close(opened);
    std::string error = reason;
    // With no text the write is skipped and `error` still holds GDAL's reason; otherwise the write
    // sets its own.
    if (text.empty() || !write_whole_file(path, text.data(), text.size(), &error)) {
        printf("Cannot write the VRT %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// GDAL writes to the pending path, and only a complete, closed file is committed to `path`. Each
// failure after begin_output abandons the pending file and prints one line.
bool write_gdal_tiff(const std::string& path, const float* cube, int rows, int columns, int bands, double nodata,
                     SampleType type, const EnviMetadata& metadata) {
    const Gdal* g = gdal();
    if (g == nullptr) {
        printf("Writing %s needs the GDAL library, which is not installed.\n", path.c_str());
        return false;
    }
    PendingOutput pending;
    std::string error;
    if (!begin_output(path, &pending, &error)) {
        printf("Cannot write the GeoTIFF %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    // Lossless DEFLATE on the differences of neighbours (horizontal for integers, the floating
    // point predictor for floats), in tiles of 256 x 256; BigTIFF where a classic TIFF could overflow.
    const char* options[] = {"COMPRESS=DEFLATE", is_float_type(type) ? "PREDICTOR=3" : "PREDICTOR=2", "TILED=YES",
                             "BLOCKXSIZE=256", "BLOCKYSIZE=256", "BIGTIFF=IF_SAFER", nullptr};
    // Needed for the check after the close, which would otherwise take an error left by an earlier
    // call for a failure of this file.
    g->resetError();
    Handle driver = g->driver("GTiff");
    Handle dataset = driver ? g->create(driver, pending.writePath.c_str(), columns, rows, bands, gdal_type(type),
                                        const_cast<char**>(options))
                            : nullptr;
    // A missing driver or a failed create leaves the dataset null; the test keeps it from
    // write_metadata, and the steps below are then skipped through `written`.
    bool written = dataset != nullptr && write_metadata(*g, dataset, bands, metadata);
    const size_t band = static_cast<size_t>(rows) * columns;
    // The caller's `nodata` counts only for the float types. Integer types declare the fixed value
    // of their sample type instead.
    const double declared = is_float_type(type) ? nodata : sample_type_nodata(type);
    // A band converted at a time.
    std::vector<unsigned char> converted(written ? band * sample_type_bytes(type) : 0);
    // The first failure ends the loop, so its message is not buried under those of later bands.
    for (int b = 0; written && b < bands; ++b) {
        convert_samples(cube + b * band, band, type, converted.data());
        written = g->setNoDataValue(g->band(dataset, b + 1), declared) == kNone &&
                  g->rasterIO(g->band(dataset, b + 1), kWrite, 0, 0, columns, rows, converted.data(), columns, rows,
                              gdal_type(type), 0, 0) == kNone;
    }
    // Blocks still cached are written when the dataset closes: a failure there is only recorded.
    if (dataset) g->close(dataset);
    // Warnings rank below kFailure and do not spoil the file; a failure or a fatal error does.
    written = written && g->lastErrorType() < kFailure;
    // Copied at once, before abandoning the output or any other call can disturb GDAL's message.
    const std::string reason = written ? std::string() : g->lastError();
    // The commit is tried only for a file written whole. In the message, `written` tells the two
    // cases apart: true means the commit failed and `error` says why, false means GDAL's reason
    // applies.
    if (!written || !commit_output(&pending, &error)) {
        abandon_output(&pending);
        printf("Cannot write the GeoTIFF %s: %s\n", path.c_str(), written ? error.c_str() : reason.c_str());
        return false;
    }
    return true;
}
