// The operating-system layer: everything the tool asks of the system goes through here, so that
// the rest of the code is the same on every platform. One implementation per platform.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/function_ref.h"
#include "common/result.h"

namespace kestrelle::host {

// Once at start, before anything else: a broken standard output or a file-size limit must reach
// the normal error paths instead of killing the process with a signal; core dumps are off, since
// the process's memory holds the secret; and every signal that would end the process (or Ctrl+C
// and a closing console) first removes the run's new file or backup, then ends it as the signal
// would. A signal the caller chose to ignore stays ignored.
void prepareProcess();

// The process's arguments as UTF-8 texts, program name first. POSIX hands them over already split;
// Windows splits its one wide command line with splitCommandLine.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// Whether argument `index` lost characters on its way to UTF-8: a Windows command line may hold
// an unpaired surrogate, which no UTF-8 text can carry. Always false where the system hands over
// bytes.
bool argumentHasUnpairedSurrogate(std::size_t index);

// Overwrites argument `index` (0 is the program) in the process's own copy of its command line,
// so that other users listing the processes no longer see it. The texts already taken by
// commandLineArguments are not touched. Does nothing where the system gives no way to do it.
void concealArgument(int argc, char** argv, std::size_t index);

// The secret given as "-": everything on standard input up to its end, less one trailing line end
// (LF or CRLF). From a terminal, one line read with echo off, nothing printed. The failure text is
// "read standard input: <system text>".
Result<std::string> readSecretFromStandardInput();

// Cuts a command line (UTF-8) into arguments by the Windows rules: blanks and tabs separate,
// double quotes group, backslashes escape only where a run of them ends at a double quote.
// A pure function, so that every platform can test it.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// Memory for the run's few large buffers: the file's bytes, the tree, the text being written.
// Where the system allows, large ones share regions that it backs with huge pages, so that filling
// them costs a few page faults instead of one per small page. Null when there is no memory.
void* allocateLargeBuffer(std::size_t bytes);
// A buffer that lives briefly and is smaller than this is better taken from the C allocator: a
// few kilobytes among the large buffers could cost a whole huge page of their own.
inline constexpr std::size_t kSmallestLargeBuffer = std::size_t{512} << 10;
// Gives back a buffer from allocateLargeBuffer, with the size it was asked for.
void releaseLargeBuffer(void* memory, std::size_t bytes);
// Says that only the first `kept` of a buffer's `bytes` will be used: where the rest lies at the
// end of the memory handed out so far, the next buffers may have it. True when the buffer is then
// to be given back with `kept` as its size; false when with `bytes` still.
bool shrinkLargeBuffer(void* memory, std::size_t bytes, std::size_t kept);
// Makes a buffer of `bytes` `larger` bytes long where it lies, when nothing has been handed out
// after it and its region has room; false otherwise. The buffer is then given back with `larger`
// as its size.
bool extendLargeBuffer(void* memory, std::size_t bytes, std::size_t larger);
// Has another core make part of a large buffer ready while this one works on: the system's first
// touch of fresh memory is much of what a large file costs. From the end of the range backwards
// where the caller fills the buffer from the front up to it, else from the front. Only one range is
// prepared at a time (a new one ends the last); releasing a buffer ends it too. Does nothing for
// small ranges or where the system cannot do it.
enum class PrepareOrder { fromFront, fromEnd };
void prepareLargeBuffer(void* memory, std::size_t bytes, PrepareOrder order);

// The bytes of a whole file. Move-only; the memory lives as long as the object.
class FileContents {
 public:
  FileContents() = default;
  FileContents(FileContents&& other) noexcept;
  FileContents& operator=(FileContents&& other) noexcept;
  FileContents(const FileContents&) = delete;
  FileContents& operator=(const FileContents&) = delete;
  ~FileContents();

  std::string_view view() const { return {data_, size_}; }

  // Takes over a buffer of `capacity` bytes from allocateLargeBuffer, of which `size` hold the
  // file.
  static FileContents adopt(char* data, std::size_t size, std::size_t capacity);
  // How many bytes of the adopted buffer hold the file; at most its capacity.
  void setSize(std::size_t size) { size_ = size; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// The platform's handles on a configuration file: the folder it was found in, its name there and
// the identity of the file that was read. Defined by each platform layer.
struct FileHandles;

// A configuration file found by one lookup of its path, read whole, and held by handles from then
// on: the replacement works on the folder and the file that were read, whatever happens to the
// path meanwhile, and fails rather than touch anything else. Move-only.
struct ConfigFile {
  ConfigFile();
  ConfigFile(ConfigFile&& other) noexcept;
  ConfigFile& operator=(ConfigFile&& other) noexcept;
  ~ConfigFile();

  // The path as the user gave it, for messages.
  std::string path;
  FileContents contents;
  std::unique_ptr<FileHandles> handles;
};

// Finds the file (symbolic links are followed, each one checked, without letting another user's
// swap between two steps redirect the lookup) and reads it whole. The failure text is
// "open <path>: <system text>" or "read <path>: ...".
Result<ConfigFile> openConfigFile(const std::string& path);

// Takes the next piece of a file's new contents; returns false when it could not be written (the
// replacement then fails with its own text, and the producer should stop).
using ContentSink = FunctionRef<bool(std::string_view)>;

// Writes the whole new contents of a file to the sink it is given, the same bytes each time it is
// asked (a fallback may ask twice). A failure gives up the replacement before the file changes.
using ContentProducer = FunctionRef<Result<void>(ContentSink)>;

// How a replacement ended.
struct Replacement {
  enum class End {
    // The file holds the new contents (or already held them, and was left untouched).
    replaced,
    // The producer failed: `text` is its failure, and the file is as it was.
    producerFailed,
    // The file could not be written: `text` is "open|write|close <path>: <system text>", and the
    // file is as it was, or, where the text says so, its old contents are in the backup it names.
    failed,
  };
  End end = End::replaced;
  std::string text;
  // After `replaced`: a line about a file of the run's own that holds the old contents and could
  // not be removed; empty otherwise.
  std::string leftBehind;
};

// Replaces the file's contents with what `producer` makes, so that at every moment the file holds
// either the old contents or the new ones, keeping its owner, group, permissions and other access
// rules. Only a regular file that is still the one that was read is replaced; nothing is ever
// created in its place. Where the file is replaced through a new file, each piece goes to that
// file as it is made, so that the whole text is never held in memory. New contents equal to the
// old leave the file untouched (the same file, the same time), after the same checks.
[[nodiscard]] Replacement replaceConfigFile(ConfigFile& file, ContentProducer producer);

// replaceConfigFile for contents made already: a failure of any kind is the result's failure.
Result<void> replaceConfigFile(ConfigFile& file, std::string_view bytes);

// Writes the text to standard output in one write. A missing or refusing output loses the text.
void writeToStandardOutput(std::string_view text);

}  // namespace kestrelle::host
