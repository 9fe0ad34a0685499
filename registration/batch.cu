#include "batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

const char* const kTableName = "results.csv";
// Each pair's own row, beside its four files; the results tables are gathered from these.
const char* const kRecordName = "result.csv";
// The same as one JSON line, for --json.
const char* const kJsonRecordName = "result.json";
const char* const kJsonTableName = "results.jsonl";
// What a failed pair printed, kept in its folder.
const char* const kLogName = "log.txt";
const char* const kRegisteredCube = "image2reg.mat";

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Splits one line into fields; false with a message for a quote that is out of place or not closed.
bool split_line(const std::string& line, std::vector<std::string>* fields, std::string* error) {
    fields->clear();
    size_t at = 0;
    while (true) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
        std::string field;
        if (at < line.size() && line[at] == '"') {
            ++at;
            while (true) {
                if (at >= line.size()) {
                    *error = "a quoted field is not closed on its line";
                    return false;
                }
                if (line[at] == '"') {
                    if (at + 1 < line.size() && line[at + 1] == '"') {
                        field += '"';
                        at += 2;
                        continue;
                    }
                    ++at;
                    break;
                }
                field += line[at++];
            }
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            if (at < line.size() && line[at] != ',') {
                *error = "text after a closing quote";
                return false;
            }
        } else {
            const size_t end = line.find(',', at);
            field = trim(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (field.find('"') != std::string::npos) {
                *error = "a quote inside a field that does not begin with one";
                return false;
            }
            at = end == std::string::npos ? line.size() : end;
        }
        fields->push_back(field);
        if (at >= line.size()) return true;
        ++at;  // the comma
    }
}

bool same_words(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

std::string file_stem(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = base.find_last_of('.');
    if (dot != std::string::npos && dot > 0) base.resize(dot);
    return base;
}

// Folder names that stay inside the output folder: no separators, no leading dot (which also keeps
// them clear of the batch's own hidden working folders).
std::string sanitised_name(const std::string& name) {
    std::string clean = name;
    for (char& c : clean) {
        const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '+' || c == '-';
        if (!kept) c = '_';
    }
    if (!clean.empty() && clean[0] == '.') clean[0] = '_';
    return clean;
}

std::string joined(const std::string& folder, const std::string& path) {
    return path[0] == '/' ? path : folder + "/" + path;
}

bool read_text(const std::string& path, std::string* text) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    text->clear();
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, n);
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

bool write_text(const std::string& path, const std::string& text) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(text.data(), 1, text.size(), file) == text.size();
    return (fclose(file) == 0) && written;
}

// A whole file or none: written beside its place under a hidden name, then renamed.
bool write_text_atomically(const std::string& folder, const std::string& name, const std::string& text) {
    const std::string temporary = folder + "/." + name + "." + std::to_string(getpid());
    if (write_text(temporary, text) && rename(temporary.c_str(), (folder + "/" + name).c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

// The batch's folders hold files only.
void remove_folder(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            unlink((path + "/" + entry->d_name).c_str());
    closedir(dir);
    rmdir(path.c_str());
}

bool is_folder(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool make_folders(const std::string& path) {
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0777);
    return mkdir(path.c_str(), 0777) == 0 || (errno == EEXIST && is_folder(path));
}

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string table_header(bool subpixel) {
    std::string header = "name,status,scale,rotation,shift_x,shift_y,seconds,error";
    if (subpixel) header += ",refined_scale,refined_rotation,refined_shift_x,refined_shift_y,confidence";
    return header + "\n";
}

// The fields of the result lines, with their precision.
std::string result_fields(const RunResult& result, double seconds, bool subpixel) {
    char text[400];
    int n = snprintf(text, sizeof text, "%.3f,%.3f,%d,%d,%.2f,", result.scale, result.angle, result.shiftX,
                     result.shiftY, seconds);
    if (subpixel) {
        const RefinedTransform& r = result.refinement;
        snprintf(text + n, sizeof text - n, ",%.5f,%.4f,%.2f,%.2f,%.3f", r.scale, printed_angle(r.angle),
                 r.centreShiftX, r.centreShiftY, r.confidence);
    }
    return text;
}

std::string failure_fields(const std::string& error, double seconds, bool subpixel) {
    char time[32] = "";
    if (seconds >= 0.0) snprintf(time, sizeof time, "%.2f", seconds);
    return std::string(",,,,") + time + "," + csv_field(error) + (subpixel ? ",,,,," : "");
}

std::string json_string(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// A pair's JSON line: name, status, seconds, then the error or the fields of --json's object.
std::string json_record(const std::string& name, const RunResult* result, double seconds, const std::string& error) {
    std::string line = "{\"name\": " + json_string(name) + ", \"status\": \"" + (result ? "ok" : "failed") +
                       "\", \"seconds\": ";
    char time[32] = "null";
    if (seconds >= 0.0) snprintf(time, sizeof time, "%.2f", seconds);
    line += time;
    if (result == nullptr) return line + ", \"error\": " + json_string(error) + "}\n";
    char* object = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&object, &size);
    if (stream == nullptr) return line + "}\n";
    print_result(stream, *result, true);
    fclose(stream);
    line += ", " + std::string(object + 1, size - 1);  // the object's fields, after its "{"
    free(object);
    return line;
}

// The row of a pair's record when it was written with this header.
bool recorded_row(const std::string& outdir, const std::string& name, const std::string& header, std::string* row) {
    std::string text;
    if (!read_text(outdir + "/" + name + "/" + kRecordName, &text)) return false;
    if (text.compare(0, header.size(), header) != 0) return false;
    *row = text.substr(header.size());
    return !row->empty();
}

bool row_ok(const std::string& row, const std::string& name) { return row.compare(0, name.size() + 4, name + ",ok,") == 0; }

// The last line the child printed, for the error column.
std::string last_line(const std::string& log) {
    size_t end = log.find_last_not_of(" \t\r\n");
    if (end == std::string::npos) return "";
    const size_t begin = log.find_last_of('\n', end);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1) + 1);
}

// Number of the folder's files whose names end in `suffix`, each removed when `remove` is set.
int for_files_ending(const std::string& folder, const char* suffix, bool remove) {
    int count = 0;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return 0;
    const size_t m = strlen(suffix);
    while (const dirent* entry = readdir(dir)) {
        const size_t n = strlen(entry->d_name);
        if (n < m || strcmp(entry->d_name + n - m, suffix) != 0) continue;
        ++count;
        if (remove) unlink((folder + "/" + entry->d_name).c_str());
    }
    closedir(dir);
    return count;
}

bool registered_files_present(const std::string& folder) {
    return for_files_ending(folder, ".pgm", false) == 3 && for_files_ending(folder, kRegisteredCube, false) == 1;
}

// Puts the finished working folder in the pair's place, replacing an earlier attempt's folder.
bool commit_folder(const std::string& working, const std::string& outdir, const std::string& name) {
    const std::string final_ = outdir + "/" + name;
    const std::string old = outdir + "/." + name + ".old." + std::to_string(getpid());
    const bool replacing = rename(final_.c_str(), old.c_str()) == 0;
    const bool committed = rename(working.c_str(), final_.c_str()) == 0;
    if (replacing) remove_folder(old);
    return committed;
}

double now_seconds() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// The child: the registration in the working folder, everything it prints into the log, the
// answer through the pipe. Returning from here is never reached by a failure, which ends the child.
[[noreturn]] void run_child(const RunOptions& options, const BatchPair& pair, const std::string& working,
                            int resultPipe, PairRegistration registerPair) {
    const int log = open((working + "/" + kLogName).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (log < 0 || chdir(working.c_str()) != 0) _exit(1);
    dup2(log, STDOUT_FILENO);
    dup2(log, STDERR_FILENO);
    close(log);
    RunOptions single = options;
    single.reference = pair.reference.c_str();
    single.target = pair.target.c_str();
    RunResult result;
    registerPair(single, &result);
    const bool sent = write(resultPipe, &result, sizeof result) == static_cast<ssize_t>(sizeof result);
    exit(sent ? 0 : 1);
}

// Working folders of the pair left by a batch that was killed: "." NAME "." and mkdtemp's six
// characters, a form no other pair's folders take.
void remove_stale_working_folders(const std::string& outdir, const std::string& name) {
    const std::string prefix = "." + name + ".";
    std::vector<std::string> stale;
    DIR* dir = opendir(outdir.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.size() == prefix.size() + 6 && entryName.compare(0, prefix.size(), prefix) == 0)
            stale.push_back(outdir + "/" + entryName);
    }
    closedir(dir);
    for (const std::string& folder : stale) remove_folder(folder);
}

// Registers one pair into a fresh working folder and commits that folder: the four files and the
// record when it succeeded, the record and the log when it did not. Returns whether it succeeded.
bool run_pair(const RunOptions& options, const BatchPair& pair, const std::string& outdir,
              PairRegistration registerPair) {
    const std::string header = table_header(options.subpixel);
    remove_stale_working_folders(outdir, pair.name);
    std::string pattern = outdir + "/." + pair.name + ".XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        fprintf(stderr, "Cannot create a working folder in %s: %s.\n", outdir.c_str(), strerror(errno));
        return false;
    }
    const std::string working = pattern;
    // mkdtemp makes the folder private; the pair's folder gets the permissions of any other.
    const mode_t mask = umask(0);
    umask(mask);
    chmod(working.c_str(), 0777 & ~mask);
    int fds[2];
    if (pipe(fds) != 0) {
        fprintf(stderr, "Cannot start pair %s: %s.\n", pair.name.c_str(), strerror(errno));
        remove_folder(working);
        return false;
    }
    fflush(stdout);
    fflush(stderr);
    const double start = now_seconds();
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        run_child(options, pair, working, fds[1], registerPair);
    }
    close(fds[1]);
    RunResult result;
    size_t received = 0;
    while (child > 0 && received < sizeof result) {
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&result) + received, sizeof result - received);
        if (n > 0) received += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const double seconds = now_seconds() - start;

    std::string error;
    std::string log;
    read_text(working + "/" + kLogName, &log);
    const std::string said = last_line(log);
    char how[64] = "";
    if (child < 0)
        error = std::string("cannot start a process: ") + strerror(errno);
    else if (WIFSIGNALED(status))
        snprintf(how, sizeof how, "killed by signal %d", WTERMSIG(status));
    else if (WEXITSTATUS(status) != 0)
        snprintf(how, sizeof how, "exit status %d", WEXITSTATUS(status));
    else if (received != sizeof result)
        error = "no result from the registration";
    else if (!registered_files_present(working))
        error = "the registered output was not written" + (said.empty() ? "" : ": " + said);
    if (how[0] != '\0') error = said.empty() ? how : said + " (" + how + ")";

    const bool ok = error.empty();
    std::string record = header + pair.name + (ok ? ",ok," + result_fields(result, seconds, options.subpixel)
                                                   : ",failed," + failure_fields(error, seconds, options.subpixel));
    record += "\n";
    if (ok) {
        unlink((working + "/" + kLogName).c_str());
    } else {
        // Whatever the failed run left half-written goes; what it printed stays.
        for (const char* suffix : {".pgm", ".mat"}) for_files_ending(working, suffix, true);
    }
    const std::string json = json_record(pair.name, ok ? &result : nullptr, seconds, error);
    if (!write_text(working + "/" + kRecordName, record) || !write_text(working + "/" + kJsonRecordName, json) ||
        !commit_folder(working, outdir, pair.name)) {
        fprintf(stderr, "Cannot write the results of pair %s into %s.\n", pair.name.c_str(), outdir.c_str());
        remove_folder(working);
        return false;
    }
    if (ok)
        printf("%s: ok (%.2f s)\n", pair.name.c_str(), seconds);
    else
        printf("%s: failed: %s\n", pair.name.c_str(), error.c_str());
    fflush(stdout);
    return ok;
}

// The results table from the pairs' records, in the order of the pairs table, and with --json
// the same as JSON lines; a pair without a record of these settings is a failure that was not run.
// False when a pair failed or a table could not be written.
bool write_results_table(const std::vector<BatchPair>& pairs, const std::string& outdir, const RunOptions& options) {
    const std::string header = table_header(options.subpixel);
    std::string table = header;
    std::string lines;
    bool all = true;
    for (const BatchPair& pair : pairs) {
        std::string row;
        std::string json;
        if (!recorded_row(outdir, pair.name, header, &row) ||
            !read_text(outdir + "/" + pair.name + "/" + kJsonRecordName, &json)) {
            row = pair.name + ",failed," + failure_fields("not run", -1.0, options.subpixel) + "\n";
            json = json_record(pair.name, nullptr, -1.0, "not run");
        }
        all = all && row_ok(row, pair.name);
        table += row;
        lines += json;
    }
    if (!write_text_atomically(outdir, kTableName, table) ||
        (options.json && !write_text_atomically(outdir, kJsonTableName, lines))) {
        fprintf(stderr, "Cannot write the results tables in %s.\n", outdir.c_str());
        return false;
    }
    return all;
}

}  // namespace

std::string csv_field(const std::string& value) {
    if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

bool parse_pairs_table(const std::string& text, const std::string& folder, std::vector<BatchPair>* pairs,
                       std::string* error) {
    pairs->clear();
    bool header = false;
    int number = 0;
    size_t at = 0;
    std::vector<std::string> fields;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (trim(line).empty()) continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::string problem;
        if (!split_line(line, &fields, &problem)) {
            *error = where + problem;
            return false;
        }
        if (!header) {
            const bool named = fields.size() == 3 && same_words(fields[2], "name");
            if ((fields.size() != 2 && !named) || !same_words(fields[0], "reference") || !same_words(fields[1], "target")) {
                *error = where + "the first line must be the header reference,target or reference,target,name";
                return false;
            }
            header = true;
            continue;
        }
        if (fields.size() < 2 || fields.size() > 3) {
            *error = where + "a pair is reference,target or reference,target,name (" + std::to_string(fields.size()) +
                     " fields)";
            return false;
        }
        if (fields[0].empty() || fields[1].empty()) {
            *error = where + "the reference and the target must be given";
            return false;
        }
        BatchPair pair;
        pair.reference = joined(folder, fields[0]);
        pair.target = joined(folder, fields[1]);
        pair.name = sanitised_name(fields.size() == 3 && !fields[2].empty() ? fields[2] : file_stem(fields[1]));
        pair.line = number;
        if (pair.name.empty() || pair.name == kTableName) {
            *error = where + "the name \"" + pair.name + "\" cannot name a pair's folder";
            return false;
        }
        for (const BatchPair& other : *pairs)
            if (other.name == pair.name) {
                *error = where + "the pair name " + pair.name + " is also the name of line " + std::to_string(other.line) +
                         " (give the pairs distinct names in a third column)";
                return false;
            }
        pairs->push_back(pair);
    }
    if (!header) {
        *error = "the table is empty: it needs the header reference,target[,name]";
        return false;
    }
    return true;
}

int run_batch(const RunOptions& options, PairRegistration registerPair) {
    std::string text;
    if (!read_text(options.batch, &text)) {
        fprintf(stderr, "Cannot read the pairs table %s: %s.\n", options.batch, strerror(errno));
        return 1;
    }
    const std::string table = absolute(options.batch);
    const std::string folder = table.substr(0, table.find_last_of('/'));
    std::vector<BatchPair> pairs;
    std::string error;
    if (!parse_pairs_table(text, folder.empty() ? "/" : folder, &pairs, &error)) {
        fprintf(stderr, "%s, %s.\n", options.batch, error.c_str());
        return 1;
    }
    if (options.task > static_cast<int>(pairs.size())) {
        fprintf(stderr, "--task %d: %s has %zu pairs.\n", options.task, options.batch, pairs.size());
        return 1;
    }
    const std::string outdir = absolute(options.outdir);
    if (!make_folders(outdir)) {
        fprintf(stderr, "Cannot create the output folder %s: %s.\n", outdir.c_str(), strerror(errno));
        return 1;
    }
    if (options.gather) return write_results_table(pairs, outdir, options) ? 0 : 1;

    const std::string header = table_header(options.subpixel);
    bool all = true;
    for (size_t i = 0; i < pairs.size(); ++i) {
        if (options.task != 0 && static_cast<int>(i) + 1 != options.task) continue;
        std::string row;
        if (recorded_row(outdir, pairs[i].name, header, &row) && row_ok(row, pairs[i].name)) {
            printf("%s: done before\n", pairs[i].name.c_str());
            continue;
        }
        all = run_pair(options, pairs[i], outdir, registerPair) && all;
    }
    if (options.task != 0) return all ? 0 : 1;
    return write_results_table(pairs, outdir, options) && all ? 0 : 1;
}
