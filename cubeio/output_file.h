// Every file the programs write is written under a hidden temporary name in its own folder,
// flushed to the disk and then renamed over its final name, so that at any instant the final
// name holds the file that was there before, nothing, or the whole new file. A temporary that a
// failure leaves is removed; so is one in progress when the process is interrupted (SIGINT,
// SIGTERM, SIGHUP), which then ends as the signal would have ended it, or when it exits (an
// error's exit() anywhere), after the threads writing it have been stopped.
#ifndef CUBEIO_OUTPUT_FILE_H
#define CUBEIO_OUTPUT_FILE_H

#include <string>
#include <vector>

struct PendingOutput {
    std::string path;       // the final name
    std::string temporary;  // "." + the final name's file name + ".XXXXXX", in the same folder
    // What writers open: the temporary through its descriptor (/proc/self/fd/N), so that opening
    // it to write, even to create, never makes a file under the temporary's name again once an
    // interruption has removed that name; the name itself where /proc is not mounted.
    std::string writePath;
    int fd = -1;            // the temporary, held open until it is renamed or removed
    int slot = -1;          // its entry among the temporaries removed on an interruption
};

// Creates the empty temporary of `path` (permissions those of a new file under the umask).
// False with `*error` set to the reason (the folder is missing or not writable, ...).
bool begin_output(const std::string& path, PendingOutput* pending, std::string* error);

// Flushes the temporary (its writer has closed what it opened) to the disk and renames it over
// the final name. False, with the temporary removed and `*error` set, when either fails.
bool commit_output(PendingOutput* pending, std::string* error);

// Threads of the writer's own write the temporary: should the process exit before the output is
// committed or abandoned, stop(context) runs, on the exiting thread, before the temporary is
// removed, and must end them. A null `stop` drops it, before what `context` points to is freed.
void stop_writers_at_exit(PendingOutput* pending, void (*stop)(void* context), void* context);

// Removes the temporary.
void abandon_output(PendingOutput* pending);

// "" when a file can be written at `path`: its folder exists and takes a new file, and `path`
// is not a folder. Otherwise why not, as "Cannot write PATH: reason.".
std::string output_refusal(const std::string& path);

// "" when the file `output` is none of `inputs`; otherwise the line refusing it, naming both.
// Files are compared by device and inode (a link or another spelling of an input is the input);
// an output that does not exist yet is none of them.
std::string input_overwrite_refusal(const std::string& output, const std::vector<std::string>& inputs);

// Writes `bytes` bytes as the whole file `path` through a temporary; false with `*error` set.
bool write_whole_file(const std::string& path, const void* data, size_t bytes, std::string* error);

#endif
