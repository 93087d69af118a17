// Finding a configuration file on POSIX: the file the kernel opens for the path, and the folder
// that holds it by name, so that a new file can take that name.
#pragma once

#include <sys/stat.h>

#include <string>

#include "host/posix_detail.h"

namespace kestrelle::host::posix {

// Opens `path` as the kernel does, with every rule it applies to links (the protection of links
// in sticky world-writable folders, mounts that follow no links, the links of /proc that only the
// kernel can follow), for reading, without blocking (so that a pipe without a writer cannot hang
// the run). Returns 0 or the errno of the open.
int openFile(const std::string& path, Descriptor& file);

// The folder that holds the opened file (whose status is `opened`) under a name of its own.
struct FoundFolder {
  // O_PATH; none where the path reached the file through a link of the kernel's own
  // (/proc/PID/fd/N), names a folder, or was changed since the open: the file can then only be
  // rewritten through its descriptor.
  Descriptor folder;
  std::string name;
};

// Finds it: the path's folder, or, where the last component is a symbolic link, the folder its
// text leads to, link after link. Every folder is opened by the kernel as well, and the name found
// is checked to stand for the file opened. Returns 0 (with or without a folder) or the errno of a
// folder that could not be opened or looked into.
int findFolder(const std::string& path, const struct stat& opened, FoundFolder& found);

}  // namespace kestrelle::host::posix
