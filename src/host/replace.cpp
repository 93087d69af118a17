#include "host/replace.h"

#include <new>
#include <utility>

#include "host/file_contents.h"
#include "host/file_failure.h"
#include "host/interrupts.h"

namespace kestrelle::host {
namespace {

Replacement failed(Failure failure) {
  return {Replacement::End::failed, std::move(failure.text), {}};
}

Replacement failed(std::string_view operation, const std::string& path, SystemError error) {
  return failed(fileFailure(operation, path, systemErrorText(error)));
}

Replacement producerFailed(const std::string& text) {
  return {Replacement::End::producerFailed, text, {}};
}

// How an attempt through a new file ended: a final answer, or the file must be rewritten where it
// is.
struct Attempt {
  bool rewriteInPlace = false;
  Replacement result;
};

Attempt inPlace() {
  return {true, {}};
}

Attempt final(Replacement result) {
  return {false, std::move(result)};
}

// Makes a new file beside the file (unnamed where `unnamed` allows and the system can) and
// writes the new contents to it: nothing when it is ready to take the file's place, else how the
// attempt ends.
std::optional<Attempt> makeNewFile(const std::string& path, std::string_view old,
                                   ContentProducer producer, ReplacementSteps& steps,
                                   bool unnamed) {
  const StepResult created = steps.createNewFile(unnamed);
  if (created.refused) return inPlace();
  if (!created.ok()) return final(failed(created.operation, path, created.error));

  SystemError writeError = 0;
  auto write = [&steps, &writeError](std::string_view piece) {
    writeError = steps.writeNewFile(piece);
    return writeError == 0;
  };
  // While the new text is the old one nothing is written: a rerun that changes nothing costs no
  // disk writes.
  WriteOnceChanged changed(old, write);
  Result<void> produced = producer(changed);
  if (writeError == 0 && produced) (void)changed.finish();
  if (writeError != 0) return final(failed("write", path, writeError));
  if (!produced) return final(producerFailed(produced.failure()));
  // Nothing to change: the file keeps its identity and its time, so that a caller can tell.
  if (changed.unchanged()) return final({});
  return std::nullopt;
}

// Gives the new file the file's rights, makes it durable and puts it in the file's place: how the
// attempt ends, or nothing where an unnamed new file could not be given a name (a named one is
// made instead).
std::optional<Attempt> swapInNewFile(const std::string& path, ReplacementSteps& steps,
                                     bool unnamed) {
  const StepResult rights = steps.carryRights();
  if (rights.refused) return inPlace();
  if (!rights.ok()) return final(failed(rights.operation, path, rights.error));
  // Swap only after every byte is on disk, so that a crash leaves the old file or the new one.
  if (const StepResult flushed = steps.flushNewFile(); !flushed.ok()) {
    return final(failed(flushed.operation, path, flushed.error));
  }
  {
    // From the moment the new file has a name until it has taken the file's, an interrupt would
    // leave it behind.
    const InterruptHold hold;
    if (const SystemError error = steps.nameNewFile(); error != 0) {
      steps.discardNewFile();
      if (unnamed) return std::nullopt;
      return final(failed("write", path, error));
    }
    // Whatever another user put in the file's place since it was read is not this run's to
    // replace.
    if (std::optional<Failure> failure = steps.checkIdentity()) {
      return final(failed(std::move(*failure)));
    }
    const StepResult swapped = steps.swap();
    if (swapped.refused) return inPlace();
    if (!swapped.ok()) return final(failed(swapped.operation, path, swapped.error));
  }
  // The file is replaced already; a failure here is still said, since a crash could yet bring the
  // old file back.
  if (const SystemError error = steps.flushFolder(); error != 0) {
    return final(failed("write", path, error));
  }
  return final({});
}

// Writes the new contents to a new file beside the file and puts it in the file's place, so that
// a crash or a full disk leaves the old file or the new one, never half of each. Where a step is
// refused for a reason that a rewrite in place avoids (the folder takes no new file, the new file
// cannot be given the file's rights, the file is a mount point), the file is rewritten in place
// instead.
Attempt replaceThroughNewFile(const std::string& path, std::string_view old,
                              ContentProducer producer, ReplacementSteps& steps) {
  // An unnamed new file first, where the system has them: nobody can open it before it is
  // complete, and a crash leaves nothing. Where it cannot be given a name at the end (linking it
  // needs /proc, which a chroot or a container may lack), a named one in its place.
  for (const bool unnamed : {true, false}) {
    if (std::optional<Attempt> end = makeNewFile(path, old, producer, steps, unnamed)) {
      return std::move(*end);
    }
    if (std::optional<Attempt> end = swapInNewFile(path, steps, unnamed)) return std::move(*end);
  }
  return final({});
}

// The whole new text, made in memory: a rewrite in place must know it before it touches the file.
// Empty result and `made` set, the producer's failure, or out of memory.
struct Made {
  std::string text;
  std::optional<Replacement> failure;
};

Made makeInMemory(const std::string& path, ContentProducer producer, ReplacementSteps& steps) {
  Made made;
  bool outOfMemory = false;
  // The producer is another module's code: running out of memory goes back to it as a refusal,
  // not as an exception through it.
  auto append = [&made, &outOfMemory](std::string_view piece) {
    try {
      made.text.append(piece);
      return true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      return false;
    }
  };
  Result<void> produced = producer(append);
  if (outOfMemory) {
    made.failure = failed("write", path, steps.outOfMemory());
  } else if (!produced) {
    made.failure = producerFailed(produced.failure());
  }
  return made;
}

// Before a rewrite in place touches the file: room for `size` bytes, the file claimed against
// another run, still under its name, and still holding exactly the bytes read. The failure
// otherwise.
std::optional<Replacement> claimFile(const std::string& path, std::string_view old,
                                     std::size_t size, ReplacementSteps& steps) {
  if (const SystemError error = steps.claimSpace(size); error != 0) {
    return failed("write", path, error);
  }
  // Two runs overwriting one file at once would leave it with parts of each: the second waits,
  // and then finds the file changed and leaves it to the first.
  if (const SystemError error = steps.claimAgainstOtherRuns(); error != 0) {
    return failed("open", path, error);
  }
  if (std::optional<Failure> failure = steps.checkIdentity()) return failed(std::move(*failure));
  bool same = false;
  if (const SystemError error = steps.holds(old, same); error != 0) {
    return failed("open", path, error);
  }
  if (!same) return failed(fileFailure("open", path, kChangedText));
  return std::nullopt;
}

// After a failed overwrite: the old bytes go back where the file may have changed, and the
// backup goes; only where they cannot be put back does the backup stay, and the line says where.
Replacement restoreAfter(SystemError error, bool touched, const std::string& path,
                         std::string_view old, ReplacementSteps& steps) {
  bool restoreTouched = true;
  if (!touched || steps.overwrite(old, old.size(), restoreTouched) == 0) {
    Replacement restored = failed("write", path, error);
    if (steps.removeBackup() != 0) {
      steps.keepBackup();
      restored.text += " (a copy of the old contents is left in " + steps.backupLocation() + ")";
    }
    return restored;
  }
  steps.keepBackup();
  Replacement kept = failed("write", path, error);
  kept.text += " (the old contents are kept in " + steps.backupLocation() + ")";
  return kept;
}

// Rewrites the file where it is, for a file that a new one cannot replace: the old bytes go to a
// durable backup first, and come back from it if the overwrite fails.
Replacement rewriteInPlace(const std::string& path, std::string_view old, ContentProducer producer,
                           ReplacementSteps& steps) {
  Made made = makeInMemory(path, producer, steps);
  if (made.failure) return std::move(*made.failure);
  const std::string& text = made.text;
  if (text == old) return {};
  if (std::optional<Replacement> refused = claimFile(path, old, text.size(), steps)) {
    return std::move(*refused);
  }
  // A shorter text goes out with blanks up to the old length, so that until the file is cut to
  // size it reads as the new document followed by white space, never with old bytes after it.
  std::string padded;
  if (text.size() < old.size()) {
    try {
      padded.reserve(old.size());
      padded.append(text);
      padded.append(old.size() - text.size(), ' ');
    } catch (const std::bad_alloc&) {
      return failed("write", path, steps.outOfMemory());
    }
  }
  if (const SystemError error = steps.createBackup(old); error != 0) {
    return failed("write", path, error);
  }
  Replacement result;
  {
    // An interrupt now would leave the file half written.
    const InterruptHold hold;
    bool touched = true;
    const SystemError error = steps.overwrite(padded.empty() ? text : padded, text.size(), touched);
    if (error != 0) return restoreAfter(error, touched, path, old, steps);
    // Its removal must reach the disk too, or a crash could bring back the old bytes (and the
    // old secret) beside the new file.
    if (const SystemError removal = steps.removeBackup(); removal != 0) {
      steps.keepBackup();
      result.leftBehind =
          "Warning: the backup " + steps.backupLocation() +
          " holds the old contents and could not be removed: " + systemErrorText(removal);
    }
  }
  if (const SystemError error = steps.closeFile(); error != 0) return failed("close", path, error);
  return result;
}

}  // namespace

Replacement replaceFile(const std::string& path, std::string_view old, ContentProducer producer,
                        ReplacementSteps& steps) {
  if (std::optional<Failure> failure = steps.openForWriting()) return failed(std::move(*failure));
  if (!steps.knownToNeedRewriteInPlace()) {
    Attempt attempt = replaceThroughNewFile(path, old, producer, steps);
    steps.discardNewFile();
    if (!attempt.rewriteInPlace) return std::move(attempt.result);
  }
  return rewriteInPlace(path, old, producer, steps);
}

}  // namespace kestrelle::host

namespace kestrelle::host {

Result<void> replaceConfigFile(ConfigFile& file, std::string_view bytes) {
  auto whole = [bytes](ContentSink sink) -> Result<void> {
    (void)sink(bytes);
    return {};
  };
  Replacement replaced = replaceConfigFile(file, whole);
  if (replaced.end != Replacement::End::replaced) return Failure{std::move(replaced.text)};
  return {};
}

}  // namespace kestrelle::host
