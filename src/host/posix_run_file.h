// A file that the run itself makes: the new file that takes the configuration file's place, the
// backup of the old bytes for a rewrite in place, or the scratch copy that a copy-on-write file
// system takes its blocks from. Each holds the old or the new secret, so none may outlive the run
// unless the run says where it is.
//
// Its states, and what the interrupt handler does in each (it only calls unlinkat):
//   empty      nothing made yet, or all given back           nothing
//   unnamed    open, without a name (O_TMPFILE)               nothing: the system frees it at exit
//   named      a name in its folder that this run made        removes that name
//   committed  the name now belongs to the file it replaced   nothing
//   kept       left on purpose (a backup the file still needs) nothing
// A name is made, committed, kept or removed only while interrupts are held, so that the handler
// never sees half of a change; it learns each name before the name exists.
#pragma once

#include <string>
#include <string_view>

#include "host/posix_detail.h"

namespace kestrelle::host::posix {

class RunFile {
 public:
  enum class State { empty, unnamed, named, committed, kept };

  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile() { (void)remove(); }

  State state() const { return state_; }
  int fd() const { return fd_.get(); }
  int folder() const { return folder_; }
  const std::string& name() const { return name_; }

  // An unnamed file in `folder` (a descriptor that must stay open while this lives); false with
  // errno set where the system cannot make one there.
  bool createUnnamed(int folder);
  // A new name `prefix` + random characters in `folder`, never following a link; 0 or the errno.
  int createNamed(int folder, std::string_view prefix);
  // Gives an unnamed file a name `prefix` + random characters in its folder; 0 or the errno.
  int link(std::string_view prefix);
  // The name now belongs to the file that took it over (a rename).
  void commit();
  // The name stays, on purpose.
  void keep();
  // Removes the name, if this run still owns one, and closes the file: 0, or the errno of the
  // removal (the name then stays, and is no longer this run's to remove).
  int remove();

 private:
  void named(std::string name);
  void forget(State next);

  Descriptor fd_;
  int folder_ = -1;
  std::string name_;
  State state_ = State::empty;
};

// A name for a new file: `prefix` and six random letters and digits.
std::string randomName(std::string_view prefix);

}  // namespace kestrelle::host::posix
