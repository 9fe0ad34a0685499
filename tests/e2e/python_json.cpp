/*
 * Has a Python process parse the text and print one line per leaf, path and value parted by a tab,
 * which json_leaves splits into the map. A nonzero exit status means refusal and leaves the map
 * untouched.
 */
#include "python_json.h"

#include <vector>

#include "process.h"

namespace {

// Nested keys and list positions, counted from 0, are joined by dots. Empty objects and lists
// print nothing, so they leave no entry.
const char kReader[] = R"(import json, sys
def refuse(name):
    raise ValueError(name + " is not JSON")
def leaves(path, value):
    if isinstance(value, dict):
        for key in value:
            leaves(path + [key], value[key])
    elif isinstance(value, list):
        for i, item in enumerate(value):
            leaves(path + [str(i)], item)
    else:
        print(".".join(path) + "\t" + (value if isinstance(value, str) else json.dumps(value)))
document = json.loads(sys.argv[1], parse_constant=refuse)
if not isinstance(document, dict):
    raise ValueError("not an object")
leaves([], document)
)";

}  // namespace

bool json_leaves(const std::string& text, std::map<std::string, std::string>* leaves, std::string* problem) {
    const ProcessResult r = run_program(PYTHON3_BIN, {"-c", kReader, text}, "/");
    if (r.status != 0) {
        *problem = "python3 (" PYTHON3_BIN ") does not read it as one JSON object: " + r.err;
        return false;
    }
    leaves->clear();
    for (size_t begin = 0; begin < r.out.size();) {
        const size_t end = r.out.find('\n', begin);
        const std::string line = r.out.substr(begin, end - begin);
        // Only the first tab separates, so a value may itself hold tabs.
        const size_t tab = line.find('\t');
        (*leaves)[line.substr(0, tab)] = line.substr(tab + 1);
        begin = end == std::string::npos ? r.out.size() : end + 1;
    }
    return true;
}
