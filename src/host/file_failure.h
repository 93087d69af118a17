// The failure texts of file operations, the same on every platform.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace kestrelle::host {

// Texts that the layer puts in a failure in place of the system's message.
inline constexpr std::string_view kDirectoryText = "is a directory";
inline constexpr std::string_view kNotRegularFileText = "not a regular file";
inline constexpr std::string_view kReplacedText = "the file was replaced by another during the run";
inline constexpr std::string_view kChangedText = "the file was changed by another during the run";

// The path as a message shows it: the bytes 0x00-0x1F and 0x7F as \xNN, so that a message stays
// one line and cannot steer a terminal; every other byte as given.
std::string displayPath(std::string_view path);

// "<operation> <path>: <text>", the path shown by displayPath.
Failure fileFailure(std::string_view operation, std::string_view path, std::string_view text);

}  // namespace kestrelle::host
