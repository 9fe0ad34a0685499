#include "batch_table.h"

#include <strings.h>

#include <cstdio>

#include "batch.h"

namespace {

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

}  // namespace

bool read_pairs_table(const char* path, std::string* text) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    text->clear();
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) text->append(chunk, n);
    const bool ok = ferror(file) == 0;
    fclose(file);
    return ok;
}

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
    // A UTF-8 byte-order mark, which spreadsheet programs write before a CSV's first line.
    const std::string byteOrderMark = "\xEF\xBB\xBF";
    size_t at = text.compare(0, byteOrderMark.size(), byteOrderMark) == 0 ? byteOrderMark.size() : 0;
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
        if (pair.name.empty() || pair.name == kTableName || pair.name == kJsonTableName) {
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
