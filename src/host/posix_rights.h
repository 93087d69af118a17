// Giving a new file the rights of the file whose place it takes.
#pragma once

#include <sys/stat.h>

namespace kestrelle::host::posix {

enum class Carried { done, refused, failed };

// Gives the new file `to` the owner, group, ACL, extended attributes and mode of the file `from`
// (whose status is `target`), and takes away what it inherited from the folder that the old file
// did not have (a default ACL): the new file must admit exactly whom the old one admitted.
// `refused` where the system will not let this process give them; `error` says why.
Carried carryRights(int from, const struct stat& target, int to, int& error);

}  // namespace kestrelle::host::posix
