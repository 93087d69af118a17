// The files that a run makes on Windows, and the security they are made with.
#pragma once

#include <string>
#include <vector>

#include "host/interrupts.h"
#include "host/windows_internal.h"

namespace kestrelle::host::windows {

// A security descriptor that admits only the current user and inherits nothing from the folder:
// the temporary file holds the client secret until it takes the target's place, and with it the
// target's access rules; the backup holds the old one.
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // 0 when the descriptor is ready.
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<unsigned char> user_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  DWORD error_ = ERROR_INVALID_SECURITY_DESCR;
};

// A file that the run itself makes: the new file that takes the configuration file's place, or
// the backup of the old bytes for a rewrite in place. Each holds the old or the new secret, so
// none may outlive the run unless the run says where it is. Windows makes no unnamed files.
//
// Its states, and what the console's control handler does in each (it only calls DeleteFileW):
//   empty      nothing made yet, or all given back            nothing
//   named      a name that this run made                       deletes it
//   committed  the name now belongs to the file it replaced    nothing
//   kept       left on purpose (a backup the file still needs) nothing
// A name is made, committed, kept or removed only while interrupts are held, so that the handler
// never sees half of a change; it learns each name before the name exists.
class RunFile {
 public:
  enum class State { empty, named, committed, kept };

  RunFile() = default;
  RunFile(const RunFile&) = delete;
  RunFile& operator=(const RunFile&) = delete;
  ~RunFile() { (void)remove(); }

  State state() const { return state_; }
  HANDLE handle() const { return handle_.get(); }
  const std::wstring& name() const { return name_; }

  // Makes a new file named `prefix` and a random tail. Returns 0 or the error of the last try.
  DWORD createNamed(const std::wstring& prefix, SECURITY_ATTRIBUTES* security);

  // 0, or the error code of a close that failed.
  DWORD close() { return handle_.close(); }

  // The name now belongs to the file that took it over (the swap).
  void commit() { forget(State::committed); }
  // The file stays, on purpose.
  void keep() { forget(State::kept); }

  // Removes the file if this run still owns its name: 0, or the error of the removal (the file
  // then stays, and is no longer this run's to remove).
  DWORD remove() {
    (void)handle_.close();
    if (state_ != State::named) return 0;
    const InterruptHold hold;
    const DWORD error = DeleteFileW(name_.c_str()) ? 0 : GetLastError();
    const bool gone = error == 0 || error == ERROR_FILE_NOT_FOUND;
    forget(gone ? State::empty : State::kept);
    return gone ? 0 : error;
  }

 private:
  void forget(State next) {
    (void)handle_.close();
    const InterruptHold hold;
    if (state_ == State::named) forgetForInterrupt();
    state_ = next;
  }

  Handle handle_;
  std::wstring name_;
  State state_ = State::empty;
};

}  // namespace kestrelle::host::windows
