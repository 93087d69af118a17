// Carrying a file's rights over to the new file that takes its place: owner, group, access rules
// and the other extended attributes that decide who may read it, then the mode.
#include "host/posix_rights.h"

#include <sys/stat.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/posix_calls.h"

namespace kestrelle::host::posix {
namespace {

// The extended attributes that carry a file's access rules and labels: its ACL, the security
// modules' labels and the user's own.
bool isCarriedAttribute(std::string_view name) {
  return name.starts_with("user.") || name.starts_with("security.") ||
         name.starts_with("system.posix_acl_");
}

#ifdef __linux__
// The names of a file's extended attributes, or an errno; none where the file system has none.
int attributeNames(int fd, std::vector<std::string>& names) {
  names.clear();
  std::vector<char> list;
  for (;;) {
    const ssize_t size = ::flistxattr(fd, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? 0 : errno;
    if (size == 0) return 0;
    list.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::flistxattr(fd, list.data(), list.size());
    if (got < 0) {
      if (errno == ERANGE) continue;  // it grew meanwhile
      return errno;
    }
    list.resize(static_cast<std::size_t>(got));
    break;
  }
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = std::min(list.size(), std::strlen(list.data() + at) + at);
    names.emplace_back(list.data() + at, end - at);
    at = end + 1;
  }
  return 0;
}

int attributeValue(int fd, const std::string& name, std::vector<char>& value) {
  for (;;) {
    const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return errno;
    value.resize(static_cast<std::size_t>(size));
    const ssize_t got = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return 0;
    }
    if (errno != ERANGE) return errno;
  }
}
#endif

#ifdef __linux__
// How a refused change of an attribute ends: this process may not make it.
Carried refusedOrFailed(int error) {
  const bool refusal = error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP;
  return refusal ? Carried::refused : Carried::failed;
}

// Takes away from the new file `to` the attributes it has and the old file has not (what it
// inherited from its folder, such as a default ACL).
Carried removeUnwanted(int to, const std::vector<std::string>& wanted,
                       const std::vector<std::string>& present, int& error) {
  for (const std::string& name : present) {
    // Labels that the security modules give every new file are set over, not taken away.
    if (!isCarriedAttribute(name) || name.starts_with("security.")) continue;
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) continue;
    if (::fremovexattr(to, name.c_str()) != 0 && errno != ENODATA) {
      error = errno;
      return refusedOrFailed(error);
    }
  }
  return Carried::done;
}

// Sets on the new file `to` the old file's attributes among `wanted`.
Carried setWanted(int from, int to, const std::vector<std::string>& wanted, int& error) {
  std::vector<char> value;
  for (const std::string& name : wanted) {
    if (!isCarriedAttribute(name)) continue;
    if ((error = attributeValue(from, name, value)) != 0) {
      if (error == ENODATA) continue;  // removed meanwhile
      return Carried::failed;
    }
    if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) {
      error = errno;
      return refusedOrFailed(error);
    }
  }
  return Carried::done;
}
#endif

// Gives the new file the old file's ACL and extended attributes, and takes away what it inherited
// from the folder that the old file did not have (a default ACL): the new file must admit exactly
// whom the old one admitted. `refused` where the system will not let this process set them.
Carried carryAttributes(int from, int to, int& error) {
  error = 0;
#ifdef __linux__
  std::vector<std::string> wanted;
  std::vector<std::string> present;
  if ((error = attributeNames(from, wanted)) != 0 || (error = attributeNames(to, present)) != 0) {
    return Carried::failed;
  }
  if (const Carried removed = removeUnwanted(to, wanted, present, error);
      removed != Carried::done) {
    return removed;
  }
  return setWanted(from, to, wanted, error);
#else
  (void)from;
  (void)to;
  return Carried::done;
#endif
}

}  // namespace

Carried carryRights(int from, const struct stat& target, int to, int& error) {
  // In this order: a change of owner clears the set-id bits, and setting an ACL sets the group
  // bits, so the mode comes last.
  struct stat mine {};
  if (::fstat(to, &mine) != 0) {
    error = errno;
    return Carried::failed;
  }
  if ((mine.st_uid != target.st_uid || mine.st_gid != target.st_gid) &&
      systemCalls().fchown(to, target.st_uid, target.st_gid) != 0) {
    error = errno;
    return error == EPERM || error == EACCES ? Carried::refused : Carried::failed;
  }
  const Carried attributes = carryAttributes(from, to, error);
  if (attributes != Carried::done) return attributes;
  if (systemCalls().fchmod(to, target.st_mode & 07777) != 0) {
    error = errno;
    return Carried::failed;
  }
  error = 0;
  return Carried::done;
}

}  // namespace kestrelle::host::posix
