// Prints, as a JSON object, this system's texts for the errors that the end-to-end tables name:
// ENOENT (a missing file), EISDIR (what reading a directory fails with) and EACCES (access
// denied). The tables were written with POSIX names; on Windows the texts come from the system's
// message table, which differs between systems (and under Wine).
#include <string>
#include <string_view>

#include "host/host.h"
#include "host/windows_detail.h"

namespace {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// The code that the first read of a directory gives, found the way the tool meets it.
DWORD directoryReadError() {
  HANDLE folder = CreateFileW(L".", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return GetLastError();
  char byte = 0;
  DWORD got = 0;
  const DWORD error = ReadFile(folder, &byte, 1, &got, nullptr) ? 0 : GetLastError();
  CloseHandle(folder);
  return error;
}

}  // namespace

int main() {
  using kestrelle::host::windows::systemText;
  const std::string json = "{\"ENOENT\": " + jsonString(systemText(ERROR_FILE_NOT_FOUND)) +
                           ", \"EISDIR\": " + jsonString(systemText(directoryReadError())) +
                           ", \"EACCES\": " + jsonString(systemText(ERROR_ACCESS_DENIED)) + "}\n";
  kestrelle::host::writeToStandardOutput(json);
  return 0;
}
