// The replacement of a configuration file, decided once for every platform: whether a new file
// takes the file's place or the file is rewritten where it is, and why; the check for contents
// that would not change; the claim against another run; the padding of a shorter text; backup,
// overwrite and restore; and what the user is told. A platform gives only small steps
// (ReplacementSteps), each of which does one thing and says how it went.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace kestrelle::host {

// A system's error code: errno on POSIX, GetLastError()'s on Windows; 0 for none.
using SystemError = unsigned long;

// The system's text for one of its error codes. Defined by each platform.
std::string systemErrorText(SystemError error);

// How a step went: done, failed with the system's error, or refused for a reason that a rewrite
// in place avoids (a folder that takes no new file, rights a new file cannot be given, a file that
// cannot be renamed over).
struct StepResult {
  SystemError error = 0;
  bool refused = false;
  // The operation word of the failure's text.
  std::string_view operation = "write";

  static StepResult done() { return {}; }
  static StepResult failed(SystemError error, std::string_view operation = "write") {
    return {error, false, operation};
  }
  static StepResult refusal(SystemError error) { return {error, true}; }
  bool ok() const { return error == 0 && !refused; }
};

// The steps of one file's replacement on one platform. The policy calls them in its order; none
// decides anything beyond what it is named for.
class ReplacementSteps {
 public:
  virtual ~ReplacementSteps() = default;

  // The file as it must be before anything is written: a regular file, still the one that was
  // read, opened for writing (nothing created or truncated), so that the system has checked the
  // right to change it. The failure text otherwise.
  virtual std::optional<Failure> openForWriting() = 0;
  // Whether the file must be rewritten where it is, as far as can be known before trying: it has
  // other names, its folder is unknown, or the folder takes no new names for good (append-only,
  // immutable).
  virtual bool knownToNeedRewriteInPlace() = 0;
  // Whether the file's name still stands for the file that was read; the failure text if not.
  virtual std::optional<Failure> checkIdentity() = 0;

  // A new file beside the file, readable by its owner only; unnamed where the system can make
  // one and `unnamed` allows it. Refused where the folder takes no new file.
  virtual StepResult createNewFile(bool unnamed) = 0;
  // The next piece of the new file's contents.
  virtual SystemError writeNewFile(std::string_view piece) = 0;
  // The file's owner, group, access rules and mode on the new file. Refused where this process
  // may not give them.
  virtual StepResult carryRights() = 0;
  // Makes the new file's contents durable (and, where the swap needs it, closes it).
  virtual StepResult flushNewFile() = 0;
  // Gives an unnamed new file a name beside the file (nothing for a named one).
  virtual SystemError nameNewFile() = 0;
  // Puts the new file in the file's place. Refused where the file cannot be renamed over (a
  // mount point of its own).
  virtual StepResult swap() = 0;
  // Makes the swap durable.
  virtual SystemError flushFolder() = 0;
  // Removes the new file, wherever it stands.
  virtual void discardNewFile() = 0;

  // Claims the file against another run that would rewrite it in place at the same time; waits a
  // while for one that holds it.
  virtual SystemError claimAgainstOtherRuns() = 0;
  // Whether the file still holds exactly `old`.
  virtual SystemError holds(std::string_view old, bool& same) = 0;
  // Finds a full disk or a size limit that would stop a write of `size` bytes, before the file is
  // touched.
  virtual SystemError claimSpace(std::size_t size) = 0;
  // A copy of `old`, durable before it returns: beside the file, or where the folder takes no new
  // file, in the system's folder for such files.
  virtual SystemError createBackup(std::string_view old) = 0;
  // Writes `bytes` over the file from its start, then cuts it to `size` bytes and makes it
  // durable, with the mode it had (a write by its owner may clear the set-id bits). `bytes` may
  // be longer than `size` (blanks that keep a shorter text valid until the cut). On a failure,
  // `touched` says whether any of the file may have changed.
  virtual SystemError overwrite(std::string_view bytes, std::size_t size, bool& touched) = 0;
  // Where the backup stands, for the user.
  virtual std::string backupLocation() = 0;
  // Removes the backup, durably.
  virtual SystemError removeBackup() = 0;
  // The backup stays where it is.
  virtual void keepBackup() = 0;
  // Closes the file after a rewrite in place.
  virtual SystemError closeFile() = 0;

  // The error code of running out of memory.
  virtual SystemError outOfMemory() = 0;
};

// Replaces the contents of the file at `path` (for messages), which held `old` when it was read,
// with what `producer` makes.
Replacement replaceFile(const std::string& path, std::string_view old, ContentProducer producer,
                        ReplacementSteps& steps);

}  // namespace kestrelle::host
