// The Windows host layer on real files in a fresh folder, with the system calls that cannot be made
// to fail on purpose (a full disk, a scanner holding the file) swapped through the layer's table.
// Expected failure texts are built from what the system's message table says at test time, since
// the texts differ between systems. What must end the process (an interrupt) or be seen from
// outside it (its command line) runs in a child process: this program started again.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/file_failure.h"
#include "host/host.h"
#include "host/windows_detail.h"

// After windows.h: another process's parameter block, for its command line.
#include <winioctl.h>
#include <winternl.h>

namespace kestrelle::host {
namespace {

using windows::systemText;
using windows::toUtf8;
using windows::toWide;

std::string failureText(std::string_view operation, std::string_view path, DWORD code) {
  return std::string(operation) + " " + displayPath(path) + ": " + systemText(code);
}

std::string failureText(std::string_view operation, std::string_view path, std::string_view text) {
  return std::string(operation) + " " + displayPath(path) + ": " + std::string(text);
}

bool writeBytes(const std::wstring& name, std::string_view bytes) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
      written == bytes.size();
  return CloseHandle(file) && ok;
}

std::optional<std::string> readBytes(const std::wstring& name) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
  CloseHandle(file);
  return bytes;
}

std::optional<BY_HANDLE_FILE_INFORMATION> fileInformation(const std::wstring& name) {
  HANDLE file = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool ok = GetFileInformationByHandle(file, &information);
  CloseHandle(file);
  if (!ok) return std::nullopt;
  return information;
}

std::vector<std::wstring> namesIn(const std::wstring& folder) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW entry{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = entry.cFileName;
    if (name != L"." && name != L"..") names.push_back(name);
  } while (FindNextFileW(search, &entry));
  FindClose(search);
  return names;
}

std::vector<std::wstring> namesStartingWith(const std::wstring& folder, std::wstring_view prefix) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : namesIn(folder)) {
    if (name.rfind(prefix, 0) == 0) found.push_back(name);
  }
  return found;
}

// The temporary files and backups that a run makes beside the file.
std::vector<std::wstring> temporaryFilesIn(const std::wstring& folder) {
  return namesStartingWith(folder, L".kestrelle");
}

// The user's temporary folder, where a backup goes when the file's folder takes no new file.
std::wstring userTemporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  return std::wstring(folder, length);
}

std::set<std::wstring> backupsInUserTemporaryFolder() {
  const std::vector<std::wstring> names =
      namesStartingWith(userTemporaryFolder(), L"kestrelle-backup.");
  return {names.begin(), names.end()};
}

// Removes a folder and everything below it, long names included, with an explicit stack.
void removeTree(const std::wstring& root) {
  std::vector<std::pair<std::wstring, bool>> stack{{root, false}};
  while (!stack.empty()) {
    auto [folder, emptied] = stack.back();
    if (emptied) {
      stack.pop_back();
      RemoveDirectoryW(folder.c_str());
      continue;
    }
    stack.back().second = true;
    WIN32_FIND_DATAW entry{};
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = folder + L"\\" + name;
      if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        stack.emplace_back(path, false);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
  }
}

// A replacement's end as a result: its failure text (the producer's or the write's), if any.
Result<void> failureOf(const Replacement& replaced) {
  if (replaced.end != Replacement::End::replaced) return Failure{replaced.text};
  return {};
}

// Opens the file and replaces its contents, as a run does.
Result<void> rewrite(const std::string& path, std::string_view bytes) {
  Result<ConfigFile> file = openConfigFile(path);
  if (!file) return Failure{file.failure()};
  return replaceConfigFile(file.value(), bytes);
}

// Each test works in a fresh folder that is also the working directory, so that bare names and
// relative paths resolve inside it.
class WindowsHost : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    folder_ = L"\\\\?\\" + userTemporaryFolder() + L"kestrelle-host-" +
              std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    ASSERT_TRUE(CreateDirectoryW(folder_.c_str(), nullptr));
    wchar_t current[MAX_PATH + 1];
    ASSERT_GT(GetCurrentDirectoryW(MAX_PATH + 1, current), 0u);
    previous_ = current;
    ASSERT_TRUE(SetCurrentDirectoryW(plainFolder().c_str()));
  }

  void TearDown() override {
    windows::systemCalls() = windows::realSystemCalls();
    SetCurrentDirectoryW(previous_.c_str());
    removeTree(folder_);
  }

  // The folder's name without the long-path prefix, as a user would write it.
  std::wstring plainFolder() const { return folder_.substr(4); }
  std::wstring inFolder(std::wstring_view name) const {
    return folder_ + L"\\" + std::wstring(name);
  }

  std::wstring folder_;
  std::wstring previous_;
};

// --- Text conversions and the system's texts -----------------------------------------------------

TEST(WindowsText, UnpairedSurrogatesBecomeReplacementCharacters) {
  const struct {
    std::wstring wide;
    std::string utf8;
  } rows[] = {
      {L"caf\u00e9 \u20ac", "caf\xC3\xA9 \xE2\x82\xAC"},
      {std::wstring{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::wstring{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {std::wstring{L'a', 0xD800, L'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {std::wstring{L'a', 0xD800}, "a\xEF\xBF\xBD"},
      {std::wstring{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::wstring{0xD800, 0xD800, 0xDC00}, "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.utf8);
    EXPECT_EQ(toUtf8(row.wide), row.utf8);
  }
}

TEST(WindowsText, BrokenUtf8BecomesReplacementCharacters) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } rows[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", std::wstring{L'c', L'a', L'f', 0xE9, L' ', 0xD83D, 0xDE00}},
      {"a\xC3", std::wstring{L'a', 0xFFFD}},
      {"\xED\xA0\x80", std::wstring{0xFFFD, 0xFFFD, 0xFFFD}},
      {"\xFF"
       "b",
       std::wstring{0xFFFD, L'b'}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.utf8);
    EXPECT_EQ(toWide(row.utf8), row.wide);
  }
}

TEST(WindowsText, SystemTextsLoseTheirLineEndsAndUnknownCodesGetANumber) {
  for (const DWORD code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    const std::string text = systemText(code);
    SCOPED_TRACE(text);
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    EXPECT_NE(text.back(), '\r');
  }
  // The customer bit marks codes that the system's table never has.
  const DWORD unknown = 0x20001234;
  EXPECT_EQ(systemText(unknown), "winapi error #536875572");
}

// The places of the arguments are where concealing one overwrites it: each must hold exactly the
// argument that splitCommandLine cuts there.
TEST(WindowsCommandLine, ArgumentPlacesHoldTheArgumentsThatTheSplitFinds) {
  const std::wstring lines[] = {
      L"prog a\tb  c",
      L"  prog  ",
      L"\"C:\\Program Files\\kestrelle.exe\" \"conf\\my client.json\" \"\" x",
      L"prog \"a \\\"b\\\" c\" \\\\\\\"",
      L"prog a\\\\\"b c\" d",
      L"prog a\\\\\\\"b c\" d",
      L"prog \"in \"\"quotes\"\" \" after",
      L"prog a\"b c\"d\\ e\\\\",
      L"prog \"unterminated quote at the end",
      L"prog caf\u00e9 \"\u20ac \U0001F600\"",
  };
  for (const std::wstring& line : lines) {
    SCOPED_TRACE(toUtf8(line));
    std::vector<std::string> fromPlaces;
    for (const windows::ArgumentSpan span : windows::argumentSpans(line)) {
      const std::vector<std::string> one = splitCommandLine(
          toUtf8(std::wstring_view(line).substr(span.begin, span.end - span.begin)));
      ASSERT_EQ(one.size(), 1u);
      fromPlaces.push_back(one[0]);
    }
    EXPECT_EQ(fromPlaces, splitCommandLine(toUtf8(line)));
  }
}

// --- Opening and reading -------------------------------------------------------------------------

TEST_F(WindowsHost, ReadGivesTheBytesExactly) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"sub").c_str(), nullptr));
  const std::string samples[] = {
      std::string("\xEF\xBB\xBF{\"a\":1}\r\n", 11),
      std::string("x\0y\r\n\n", 6),
      "",
  };
  const struct {
    std::string path;
    std::wstring name;
  } files[] = {
      {"config.json", L"config.json"},
      {"sub\\nested.json", L"sub\\nested.json"},
      {"sub/forward.json", L"sub\\forward.json"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80.json", L"caf\u00e9 \u20ac \U0001F600.json"},
  };
  for (const auto& file : files) {
    for (const std::string& bytes : samples) {
      SCOPED_TRACE(file.path);
      ASSERT_TRUE(writeBytes(inFolder(file.name), bytes));
      Result<ConfigFile> read = openConfigFile(file.path);
      ASSERT_TRUE(read) << read.failure();
      EXPECT_EQ(read.value().contents.view(), bytes);
      EXPECT_EQ(read.value().path, file.path);
    }
  }
  // Large enough for the buffer that comes straight from the system.
  std::string large(3 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(writeBytes(inFolder(L"large.json"), large));
  Result<ConfigFile> read = openConfigFile("large.json");
  ASSERT_TRUE(read) << read.failure();
  EXPECT_TRUE(read.value().contents.view() == large);
}

TEST_F(WindowsHost, ReadFailuresNameTheOperationAndThePath) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"adir").c_str(), nullptr));
  // A name the system refuses, with a control character that the message shows escaped; the
  // code is whatever this system answers for it.
  const std::string refused = "bad\x01name.json";
  ASSERT_EQ(
      CreateFileW(toWide(refused).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);
  const DWORD refusedCode = GetLastError();
  const struct {
    std::string path;
    std::string_view operation;
    DWORD code;
  } rows[] = {
      {"missing.json", "open", ERROR_FILE_NOT_FOUND},
      {"", "open", ERROR_FILE_NOT_FOUND},
      {"no-such-folder\\config.json", "open", ERROR_PATH_NOT_FOUND},
      {"caf\xC3\xA9.json", "open", ERROR_FILE_NOT_FOUND},
      {refused, "open", refusedCode},
      // A directory opens, and its first read fails.
      {"adir", "read", ERROR_INVALID_FUNCTION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Result<ConfigFile> read = openConfigFile(row.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.failure(), failureText(row.operation, row.path, row.code));
  }
  EXPECT_EQ(failureText("open", refused, refusedCode).find('\x01'), std::string::npos);
}

// A file far larger than the memory there is: the buffer for it cannot be had, and the read says
// so instead of ending the process.
TEST_F(WindowsHost, FileLargerThanMemoryFailsTheReadWithTheSystemsText) {
  const std::wstring name = inFolder(L"huge.json");
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  (void)DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER size{};
  size.QuadPart = LONGLONG{1} << 43;
  const bool grown = SetFilePointerEx(file, size, nullptr, FILE_BEGIN) && SetEndOfFile(file);
  CloseHandle(file);
  if (!grown) GTEST_SKIP() << "this file system holds no sparse file of 8 TiB";
  Result<ConfigFile> read = openConfigFile("huge.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.failure(), failureText("read", "huge.json", ERROR_NOT_ENOUGH_MEMORY));
}

// --- Replacing -----------------------------------------------------------------------------------

TEST_F(WindowsHost, ReplaceLeavesExactlyTheNewBytes) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"sub").c_str(), nullptr));
  const struct {
    std::string path;
    std::wstring name;
    std::string before;
    std::string after;
  } rows[] = {
      {"config.json", L"config.json", "{\"much\": \"longer than what follows\"}", "{}"},
      {".\\config.json", L"config.json", "{}", "{\n  \"a\": 1\n}"},
      {"sub/empty.json", L"sub\\empty.json", "old", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80.json", L"caf\u00e9 \U0001F600.json", "{}",
       "{\"\xC3\xA9\": 1}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    ASSERT_TRUE(writeBytes(inFolder(row.name), row.before));
    Result<void> written = rewrite(row.path, row.after);
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(readBytes(inFolder(row.name)), row.after);
  }
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
  EXPECT_EQ(temporaryFilesIn(inFolder(L"sub")), std::vector<std::wstring>{});
}

// Contents made as they are written arrive whole; a producer that gives up leaves the file as it
// was, and its failure is the replacement's.
TEST_F(WindowsHost, ContentsMadePieceByPieceArriveWholeOrNotAtAll) {
  const std::wstring name = inFolder(L"config.json");
  for (const bool givesUp : {false, true}) {
    SCOPED_TRACE(givesUp ? "producer gives up" : "producer completes");
    ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
    Result<ConfigFile> file = openConfigFile("config.json");
    ASSERT_TRUE(file) << file.failure();
    auto producer = [givesUp](ContentSink sink) -> Result<void> {
      for (const std::string_view piece : {"{\n", "  \"a\": ", "1\n", "}"}) {
        if (!sink(piece)) return {};
      }
      if (givesUp) return Failure{"gave up"};
      return {};
    };
    const Replacement written = replaceConfigFile(file.value(), producer);
    EXPECT_EQ(written.end, givesUp ? Replacement::End::producerFailed : Replacement::End::replaced);
    EXPECT_EQ(written.text, givesUp ? "gave up" : "");
    EXPECT_EQ(readBytes(name), givesUp ? "{\"old\": true}" : "{\n  \"a\": 1\n}");
    EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
  }
}

TEST_F(WindowsHost, ReplaceKeepsTheTargetsAttributes) {
  const std::wstring name = inFolder(L"hidden.json");
  ASSERT_TRUE(writeBytes(name, "{}"));
  ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_HIDDEN));
  Result<void> written = rewrite("hidden.json", "{\"a\": 1}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(name), "{\"a\": 1}");
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(WindowsHost, ReadOnlyFileFailsAtTheOpenAndKeepsItsAttribute) {
  const std::wstring name = inFolder(L"locked.json");
  ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
  ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_READONLY));
  HANDLE probe = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    GTEST_SKIP() << "this system opens a read-only file for writing (Wine does so for root; run "
                    "the tests under setpriv --bounding-set=-dac_override)";
  }
  Result<void> written = rewrite("locked.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.failure(), failureText("open", "locked.json", ERROR_ACCESS_DENIED));
  EXPECT_EQ(readBytes(name), "{\"old\": true}");
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
}

TEST_F(WindowsHost, PathsLongerThanTheClassicLimitWork) {
  // Three levels of 100 characters each put every file well past 260 characters.
  std::wstring relative;
  for (wchar_t level : {L'a', L'b', L'c'}) {
    relative += std::wstring(100, level);
    ASSERT_TRUE(CreateDirectoryW(inFolder(relative).c_str(), nullptr));
    relative += L"\\";
  }
  const std::wstring absolute = plainFolder() + L"\\" + relative + L"config.json";
  ASSERT_GT(absolute.size(), std::size_t{MAX_PATH});
  for (const std::wstring& path : {relative + L"config.json", absolute}) {
    SCOPED_TRACE(toUtf8(path));
    ASSERT_TRUE(writeBytes(inFolder(relative + L"config.json"), "{}"));
    Result<ConfigFile> read = openConfigFile(toUtf8(path));
    ASSERT_TRUE(read) << read.failure();
    EXPECT_EQ(read.value().contents.view(), "{}");
    Result<void> written = replaceConfigFile(read.value(), "{\"a\": 1}");
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(readBytes(inFolder(relative + L"config.json")), "{\"a\": 1}");
    EXPECT_EQ(temporaryFilesIn(inFolder(relative)), std::vector<std::wstring>{});
  }
}

// --- What happens to the name between the read and the replacement ------------------------------

// Another program changes the name after the read, either before the replacement starts or while
// the new contents are being written: only the file that was read is ever replaced, nothing is
// created in its place, and nothing of the run is left behind.
TEST_F(WindowsHost, OnlyTheFileThatWasReadIsReplaced) {
  const std::wstring name = inFolder(L"config.json");
  const std::wstring other = inFolder(L"other.json");
  using Change = void (*)(const std::wstring& name, const std::wstring& other);
  const struct {
    const char* what;
    Change change;
    std::optional<std::string> failure;
    // What the name holds afterwards: nothing, the other file's bytes, or a directory.
    std::optional<std::string> nameHolds;
  } rows[] = {
      {"another file renamed over it",
       [](const std::wstring& name, const std::wstring& other) {
         ASSERT_TRUE(MoveFileExW(other.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING));
       },
       failureText("open", "config.json", kReplacedText), "{\"other\": 1}"},
      {"removed",
       [](const std::wstring& name, const std::wstring&) {
         ASSERT_TRUE(DeleteFileW(name.c_str()));
       },
       failureText("open", "config.json", ERROR_FILE_NOT_FOUND), std::nullopt},
      {"a directory in its place",
       [](const std::wstring& name, const std::wstring&) {
         ASSERT_TRUE(DeleteFileW(name.c_str()));
         ASSERT_TRUE(CreateDirectoryW(name.c_str(), nullptr));
       },
       failureText("open", "config.json", kDirectoryText), "directory"},
  };
  for (const bool whileWriting : {false, true}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (whileWriting ? ", while writing" : ", before"));
      ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
      ASSERT_TRUE(writeBytes(other, "{\"other\": 1}"));
      Result<ConfigFile> file = openConfigFile("config.json");
      ASSERT_TRUE(file) << file.failure();
      if (!whileWriting) row.change(name, other);
      auto producer = [&](ContentSink sink) -> Result<void> {
        if (!sink("{\"new")) return {};
        if (whileWriting) row.change(name, other);
        (void)sink("\": true}");
        return {};
      };
      Result<void> written = failureOf(replaceConfigFile(file.value(), producer));
      ASSERT_FALSE(written);
      EXPECT_EQ(written.failure(), row.failure);
      if (row.nameHolds == "directory") {
        EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
        EXPECT_EQ(namesIn(name), std::vector<std::wstring>{});
        RemoveDirectoryW(name.c_str());
      } else {
        EXPECT_EQ(readBytes(name), row.nameHolds);
      }
      EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
      DeleteFileW(name.c_str());
      DeleteFileW(other.c_str());
    }
  }
}

// The folder that the file was found in stays where it is while the file is held: it cannot be
// renamed, and so no other folder can take its name.
TEST_F(WindowsHost, TheFilesFolderCannotBeMovedWhileTheFileIsHeld) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"sub").c_str(), nullptr));
  ASSERT_TRUE(writeBytes(inFolder(L"sub\\config.json"), "{}"));
  {
    Result<ConfigFile> file = openConfigFile("sub\\config.json");
    ASSERT_TRUE(file) << file.failure();
    EXPECT_FALSE(MoveFileExW(inFolder(L"sub").c_str(), inFolder(L"moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    Result<void> written = replaceConfigFile(file.value(), "{\"a\": 1}");
    ASSERT_TRUE(written) << written.failure();
  }
  EXPECT_TRUE(MoveFileExW(inFolder(L"sub").c_str(), inFolder(L"moved").c_str(), 0));
  EXPECT_EQ(readBytes(inFolder(L"moved\\config.json")), "{\"a\": 1}");
}

// What is not a file on a disk (a device, a pipe) is read like a file but never written.
TEST_F(WindowsHost, WhatIsNotADiskFileIsNeverWritten) {
  const std::wstring pipeName =
      L"\\\\.\\pipe\\kestrelle-host-test-" + std::to_wstring(GetCurrentProcessId());
  HANDLE server = CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_OUTBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  std::thread feeder([server] {
    if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      DWORD written = 0;
      WriteFile(server, "{}", 2, &written, nullptr);
      FlushFileBuffers(server);
    }
    CloseHandle(server);
  });
  const struct {
    std::string path;
    std::string_view contents;
  } rows[] = {
      {"NUL", ""},
      {toUtf8(pipeName), "{}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Result<ConfigFile> file = openConfigFile(row.path);
    ASSERT_TRUE(file) << file.failure();
    EXPECT_EQ(file.value().contents.view(), row.contents);
    Result<void> written = replaceConfigFile(file.value(), "{\"a\": 1}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure(), failureText("open", row.path, kNotRegularFileText));
  }
  feeder.join();
  EXPECT_EQ(namesIn(folder_), std::vector<std::wstring>{});
}

// --- Rewriting in place --------------------------------------------------------------------------

// What the replaced calls do; reset before each use.
struct Fakes {
  DWORD failWith = 0;
  int replaceFailures = 0;
  int replaceCalls = 0;
  int sleeps = 0;
  ULONGLONG now = 0;
  ULONGLONG slept = 0;
  // Writes to the file itself (not to its backup) so far, and whether every one after the first
  // failure fails too.
  int targetWrites = 0;
  bool writesKeepFailing = false;
};
Fakes fakes;

bool isBackup(HANDLE file) {
  wchar_t name[4096];
  const DWORD length = GetFinalPathNameByHandleW(file, name, 4096, FILE_NAME_NORMALIZED);
  return length > 0 && length < 4096 &&
         std::wstring_view(name, length).find(L"kestrelle-backup.") != std::wstring_view::npos;
}

// A disk that fills up in the middle of the overwrite: the first write to the file goes half
// through, the next fails, and the ones after it fail too or go through again.
BOOL WINAPI writeFailingMidway(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                               LPOVERLAPPED overlapped) {
  if (isBackup(file)) return WriteFile(file, buffer, size, written, overlapped);
  ++fakes.targetWrites;
  if (fakes.targetWrites == 1) {
    return WriteFile(file, buffer, size > 1 ? size / 2 : size, written, overlapped);
  }
  if (fakes.targetWrites == 2 || fakes.writesKeepFailing) {
    SetLastError(fakes.failWith);
    return FALSE;
  }
  return WriteFile(file, buffer, size, written, overlapped);
}

HANDLE WINAPI createRefusingNewFilesBesideTheTarget(LPCWSTR name, DWORD access, DWORD share,
                                                    LPSECURITY_ATTRIBUTES security,
                                                    DWORD disposition, DWORD flags,
                                                    HANDLE templateFile) {
  const std::wstring_view path(name);
  const std::wstring_view last = path.substr(path.find_last_of(L'\\') + 1);
  if (disposition == CREATE_NEW && last.rfind(L".kestrelle", 0) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name, access, share, security, disposition, flags, templateFile);
}

// The two reasons to rewrite a file where it is: other names for it, and a folder that takes no
// new file. Either way both names keep sharing the new bytes and no backup is left.
TEST_F(WindowsHost, FileIsRewrittenWhereItIsForOtherNamesOrAFolderThatTakesNoNewFile) {
  const std::wstring name = inFolder(L"config.json");
  const std::wstring other = inFolder(L"other-name.json");
  for (const bool refusingFolder : {false, true}) {
    SCOPED_TRACE(refusingFolder ? "folder takes no new file" : "a second name");
    ASSERT_TRUE(writeBytes(name, "{\"much\": \"longer than what follows\"}"));
    if (!refusingFolder) {
      ASSERT_TRUE(CreateHardLinkW(other.c_str(), name.c_str(), nullptr));
    } else {
      windows::systemCalls().createFile = &createRefusingNewFilesBesideTheTarget;
    }
    const auto before = fileInformation(name);
    ASSERT_TRUE(before);
    const std::set<std::wstring> backupsBefore = backupsInUserTemporaryFolder();
    Result<void> written = rewrite("config.json", "{\"a\": 1}");
    windows::systemCalls() = windows::realSystemCalls();
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(readBytes(name), "{\"a\": 1}");
    const auto after = fileInformation(name);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->nFileIndexLow, before->nFileIndexLow);
    EXPECT_EQ(after->nFileIndexHigh, before->nFileIndexHigh);
    EXPECT_EQ(after->nNumberOfLinks, refusingFolder ? 1u : 2u);
    if (!refusingFolder) {
      EXPECT_EQ(readBytes(other), "{\"a\": 1}");
    }
    EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
    EXPECT_EQ(backupsInUserTemporaryFolder(), backupsBefore);
    DeleteFileW(other.c_str());
  }
}

// A write that fails in the middle of the overwrite: the old bytes are put back from the backup,
// or, where they cannot be, the backup stays with them (beside the file, or in the user's
// temporary folder when the file's folder takes no new file).
TEST_F(WindowsHost, FailedOverwriteRestoresTheOldBytesOrKeepsThemInTheBackup) {
  const std::wstring name = inFolder(L"config.json");
  const std::wstring other = inFolder(L"other-name.json");
  const std::string old = "{\"old\": \"" + std::string(5000, 'o') + "\"}";
  const std::string made = "{\"new\": \"" + std::string(9000, 'n') + "\"}";
  for (const bool refusingFolder : {false, true}) {
    for (const bool writesKeepFailing : {false, true}) {
      SCOPED_TRACE(std::string(refusingFolder ? "folder takes no new file" : "a second name") +
                   (writesKeepFailing ? ", the disk stays full" : ", the disk has room again"));
      ASSERT_TRUE(writeBytes(name, old));
      if (!refusingFolder) {
        ASSERT_TRUE(CreateHardLinkW(other.c_str(), name.c_str(), nullptr));
      }
      const std::set<std::wstring> backupsBefore = backupsInUserTemporaryFolder();
      fakes = Fakes{};
      fakes.failWith = ERROR_DISK_FULL;
      fakes.writesKeepFailing = writesKeepFailing;
      windows::systemCalls().writeFile = &writeFailingMidway;
      if (refusingFolder) {
        windows::systemCalls().createFile = &createRefusingNewFilesBesideTheTarget;
      }
      Result<void> written = rewrite("config.json", made);
      windows::systemCalls() = windows::realSystemCalls();
      ASSERT_FALSE(written);
      const std::string expected = failureText("write", "config.json", ERROR_DISK_FULL);
      EXPECT_EQ(written.failure().substr(0, expected.size()), expected);

      std::vector<std::wstring> backups;
      std::wstring backupFolder;
      if (refusingFolder) {
        backupFolder = userTemporaryFolder();
        for (const std::wstring& backup : backupsInUserTemporaryFolder()) {
          if (backupsBefore.count(backup) == 0) backups.push_back(backup);
        }
        EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
      } else {
        backupFolder = folder_ + L"\\";
        backups = temporaryFilesIn(folder_);
      }
      if (writesKeepFailing) {
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_EQ(
            backups[0].rfind(refusingFolder ? L"kestrelle-backup." : L".kestrelle-backup.", 0), 0u);
        EXPECT_EQ(readBytes(backupFolder + backups[0]), old);
        // The file holds part of each, which is why the backup stays, and the line names it.
        EXPECT_NE(readBytes(name), old);
        const std::string named = " (the old contents are kept in ";
        EXPECT_EQ(written.failure().substr(expected.size(), named.size()), named);
        EXPECT_TRUE(written.failure().ends_with("\\" + toUtf8(backups[0]) + ")"))
            << written.failure();
        DeleteFileW((backupFolder + backups[0]).c_str());
      } else {
        EXPECT_EQ(written.failure(), expected);
        EXPECT_EQ(backups, std::vector<std::wstring>{});
        EXPECT_EQ(readBytes(name), old);
      }
      if (!refusingFolder) {
        EXPECT_EQ(readBytes(other), readBytes(name));
        DeleteFileW(other.c_str());
      }
    }
  }
}

// The whole new text is made in memory before a file is rewritten where it is; when there is no
// memory for it, the file is as it was.
TEST_F(WindowsHost, NoMemoryForTheNewTextLeavesTheFileAsItWas) {
  const std::wstring name = inFolder(L"config.json");
  ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
  ASSERT_TRUE(CreateHardLinkW(inFolder(L"other-name.json").c_str(), name.c_str(), nullptr));
  Result<ConfigFile> file = openConfigFile("config.json");
  ASSERT_TRUE(file) << file.failure();
  // More than a process can address: the memory is asked for before any of these bytes would be
  // read, and refused at once.
  static const char piece[1] = {'x'};
  auto producer = [](ContentSink sink) -> Result<void> {
    (void)sink(std::string_view(piece, std::size_t{1} << 47));
    return {};
  };
  Result<void> written = failureOf(replaceConfigFile(file.value(), producer));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.failure(), failureText("write", "config.json", ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(readBytes(name), "{\"old\": true}");
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
}

// --- Failures of single steps, through the table of system calls --------------------------------

bool isTemporary(LPCWSTR name) {
  return std::wstring_view(name).find(L".kestrelle.") != std::wstring_view::npos;
}

BOOL WINAPI failingWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
  SetLastError(fakes.failWith);
  return FALSE;
}
BOOL WINAPI failingFlush(HANDLE) {
  SetLastError(fakes.failWith);
  return FALSE;
}
BOOL WINAPI failingClose(HANDLE handle) {
  CloseHandle(handle);
  SetLastError(fakes.failWith);
  return FALSE;
}
BOOL WINAPI failingReplace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                           LPVOID exclude, LPVOID reserved) {
  ++fakes.replaceCalls;
  if (fakes.replaceFailures != 0) {
    if (fakes.replaceFailures > 0) --fakes.replaceFailures;
    SetLastError(fakes.failWith);
    return FALSE;
  }
  return ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
}
// What the system's swap reports when it removed the target and could not move the new file in.
BOOL WINAPI replaceThatLosesTheTarget(LPCWSTR replaced, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID) {
  DeleteFileW(replaced);
  SetLastError(ERROR_UNABLE_TO_MOVE_REPLACEMENT);
  return FALSE;
}
BOOL WINAPI failingMove(LPCWSTR, LPCWSTR, DWORD) {
  SetLastError(fakes.failWith);
  return FALSE;
}
HANDLE WINAPI createFailingForTemporaryFiles(LPCWSTR name, DWORD access, DWORD share,
                                             LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                             DWORD flags, HANDLE templateFile) {
  if (isTemporary(name)) {
    SetLastError(fakes.failWith);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(name, access, share, security, disposition, flags, templateFile);
}
void WINAPI fakeSleep(DWORD milliseconds) {
  ++fakes.sleeps;
  fakes.slept += milliseconds;
  fakes.now += milliseconds;
}
ULONGLONG WINAPI fakeTickCount() {
  return fakes.now;
}

void useFakeClock() {
  windows::systemCalls().sleep = &fakeSleep;
  windows::systemCalls().tickCount = &fakeTickCount;
}

TEST_F(WindowsHost, FailedReplaceStepsReportTheirOperationAndLeaveTheFileAsItWas) {
  using Install = void (*)();
  const struct {
    const char* what;
    Install install;
    DWORD code;
    std::string_view operation;
    bool targetKept;
  } rows[] = {
      {"full disk at the write", [] { windows::systemCalls().writeFile = &failingWrite; },
       ERROR_DISK_FULL, "write", true},
      {"device error at the flush", [] { windows::systemCalls().flushFileBuffers = &failingFlush; },
       ERROR_IO_DEVICE, "write", true},
      {"failed close", [] { windows::systemCalls().closeHandle = &failingClose; }, ERROR_DISK_FULL,
       "close", true},
      {"no temporary file for another reason than the folder's rights",
       [] { windows::systemCalls().createFile = &createFailingForTemporaryFiles; }, ERROR_DISK_FULL,
       "write", true},
      {"swap refused for good",
       [] {
         fakes.replaceFailures = -1;
         windows::systemCalls().replaceFile = &failingReplace;
       },
       ERROR_NOT_SAME_DEVICE, "write", true},
      {"target lost and the new file cannot take its name",
       [] {
         windows::systemCalls().replaceFile = &replaceThatLosesTheTarget;
         windows::systemCalls().moveFileEx = &failingMove;
       },
       ERROR_ACCESS_DENIED, "write", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::wstring name = inFolder(L"config.json");
    ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
    fakes = Fakes{};
    fakes.failWith = row.code;
    useFakeClock();
    Result<ConfigFile> file = openConfigFile("config.json");
    ASSERT_TRUE(file) << file.failure();
    row.install();
    Result<void> written = replaceConfigFile(file.value(), "{}");
    windows::systemCalls() = windows::realSystemCalls();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure(), failureText(row.operation, "config.json", row.code));
    if (row.targetKept) {
      EXPECT_EQ(readBytes(name), "{\"old\": true}");
    }
    EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
    DeleteFileW(name.c_str());
  }
}

TEST_F(WindowsHost, SwapWaitsAboutASecondForScannersAndIndexers) {
  const std::wstring name = inFolder(L"config.json");
  for (const DWORD code : {ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION,
                           ERROR_UNABLE_TO_REMOVE_REPLACED}) {
    SCOPED_TRACE(code);
    // A hold that passes: the third try goes through.
    ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
    fakes = Fakes{};
    fakes.failWith = code;
    fakes.replaceFailures = 2;
    useFakeClock();
    windows::systemCalls().replaceFile = &failingReplace;
    Result<void> written = rewrite("config.json", "{}");
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(fakes.replaceCalls, 3);
    EXPECT_EQ(readBytes(name), "{}");

    // A hold that lasts: the swap gives up after about a second.
    ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
    fakes = Fakes{};
    fakes.failWith = code;
    fakes.replaceFailures = -1;
    written = rewrite("config.json", "{}");
    windows::systemCalls() = windows::realSystemCalls();
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure(), failureText("write", "config.json", code));
    EXPECT_GE(fakes.slept, 900u);
    EXPECT_LE(fakes.slept, 1000u);
    EXPECT_LT(fakes.replaceCalls, 20);
    EXPECT_EQ(readBytes(name), "{\"old\": true}");
    EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
  }
  // Any other failure is final at once.
  fakes = Fakes{};
  fakes.failWith = ERROR_NOT_SAME_DEVICE;
  fakes.replaceFailures = -1;
  useFakeClock();
  windows::systemCalls().replaceFile = &failingReplace;
  Result<void> written = rewrite("config.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(fakes.replaceCalls, 1);
  EXPECT_EQ(fakes.sleeps, 0);
}

TEST_F(WindowsHost, TargetLostDuringTheSwapIsWrittenByMovingTheNewFileIn) {
  const std::wstring name = inFolder(L"config.json");
  ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
  windows::systemCalls().replaceFile = &replaceThatLosesTheTarget;
  Result<void> written = rewrite("config.json", "{}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(name), "{}");
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
}

// --- The process, seen from a child process ------------------------------------------------------

// The child's part is chosen by this variable; main() below plays it before any test runs.
constexpr wchar_t kChildVariable[] = L"KESTRELLE_HOST_TEST_CHILD";
constexpr std::string_view kPrintedText = "caf\xC3\xA9 \xE2\x82\xAC\nsecond line\n";

// How the system ends a process on Ctrl+C.
constexpr DWORD kInterruptedStatus = 0xC000013A;

struct ChildRun {
  DWORD status = 0;
  std::string output;
};

// Runs this program as a child with the command line as given. Its standard output is `output`,
// or a pipe whose contents are returned when `output` is null; its standard input is `input` (null
// for none), or a pipe that carries `inputBytes` when they are given. `flags` go to CreateProcessW.
// `whileRunning`, when given, is called with the child's process handle once it has written its
// first line, and the child's standard input (a pipe then) is closed after it returns.
struct ChildSetup {
  HANDLE output = nullptr;
  HANDLE input = nullptr;
  std::optional<std::string> inputBytes;
  DWORD flags = 0;
  void (*whileRunning)(HANDLE process, void* context) = nullptr;
  void* context = nullptr;
};

ChildSetup withOutput(HANDLE output) {
  ChildSetup setup;
  setup.output = output;
  return setup;
}
ChildSetup withInput(HANDLE input) {
  ChildSetup setup;
  setup.input = input;
  return setup;
}
ChildSetup withInputBytes(std::string bytes) {
  ChildSetup setup;
  setup.inputBytes = std::move(bytes);
  return setup;
}

std::optional<ChildRun> runChild(const wchar_t* part, std::wstring commandLine,
                                 const ChildSetup& setup = {}) {
  std::wstring program(32768, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  HANDLE output = setup.output;
  if (output == nullptr) {
    if (!CreatePipe(&reader, &writer, &inheritable, 0)) return std::nullopt;
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    output = writer;
  }
  HANDLE inputReader = nullptr;
  HANDLE inputWriter = nullptr;
  HANDLE input = setup.input;
  const bool inputPipe = setup.inputBytes || setup.whileRunning != nullptr;
  if (inputPipe) {
    if (!CreatePipe(&inputReader, &inputWriter, &inheritable, 0)) return std::nullopt;
    SetHandleInformation(inputWriter, HANDLE_FLAG_INHERIT, 0);
    input = inputReader;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  SetEnvironmentVariableW(kChildVariable, part);
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      setup.flags, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  if (writer != nullptr) CloseHandle(writer);
  if (inputReader != nullptr) CloseHandle(inputReader);
  if (!started) {
    if (reader != nullptr) CloseHandle(reader);
    if (inputWriter != nullptr) CloseHandle(inputWriter);
    return std::nullopt;
  }
  std::thread feeder;
  if (setup.inputBytes) {
    feeder = std::thread([&] {
      DWORD written = 0;
      WriteFile(inputWriter, setup.inputBytes->data(), static_cast<DWORD>(setup.inputBytes->size()),
                &written, nullptr);
      CloseHandle(inputWriter);
    });
  }
  ChildRun run;
  if (reader != nullptr) {
    char buffer[4096];
    DWORD got = 0;
    bool calledBack = setup.whileRunning == nullptr;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      run.output.append(buffer, got);
      if (!calledBack && run.output.find('\n') != std::string::npos) {
        setup.whileRunning(process.hProcess, setup.context);
        CloseHandle(inputWriter);
        calledBack = true;
      }
    }
    if (!calledBack) CloseHandle(inputWriter);
    CloseHandle(reader);
  }
  if (feeder.joinable()) feeder.join();
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &run.status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return run;
}

std::vector<std::string> splitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

TEST(WindowsProcess, CommandLineArrivesAsUtf8Arguments) {
  const struct {
    std::wstring commandLine;
    std::vector<std::string> arguments;
  } rows[] = {
      {L"prog a\tb  c", {"prog", "a", "b", "c"}},
      {L"\"C:\\Program Files\\kestrelle.exe\" \"conf\\my client.json\" \"\" x",
       {"C:\\Program Files\\kestrelle.exe", "conf\\my client.json", "", "x"}},
      {L"prog \"a \\\"b\\\" c\" \\\\\\\"", {"prog", "a \"b\" c", "\\\""}},
      {L"prog caf\u00e9 \"\u20ac \U0001F600\"",
       {"prog", "caf\xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80"}},
      {std::wstring(L"prog a") + wchar_t(0xD800) + L"b " + wchar_t(0xDC00),
       {"prog",
        "a\xEF\xBF\xBD"
        "b",
        "\xEF\xBF\xBD"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(toUtf8(row.commandLine));
    const std::optional<ChildRun> run = runChild(L"arguments", row.commandLine);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0u);
    EXPECT_EQ(splitAtNul(run->output), row.arguments);
  }
}

// An argument with an unpaired surrogate is told apart from one that holds U+FFFD itself: both
// read as U+FFFD in UTF-8, but only the first lost a character.
TEST(WindowsProcess, UnpairedSurrogatesAreToldApartFromTheReplacementCharacter) {
  const std::wstring line = std::wstring(L"prog a") + wchar_t(0xD800) + L"b \uFFFD " +
                            wchar_t(0xDC00) + L" \U0001F600 \"x" + wchar_t(0xDBFF) + L"\"";
  const std::optional<ChildRun> run = runChild(L"surrogates", line);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0u);
  EXPECT_EQ(run->output, "010101");
}

// Another process's command line, read from its parameter block as process listings read it.
std::optional<std::wstring> commandLineOf(HANDLE process) {
  using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<Query>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (query == nullptr) return std::nullopt;
  PROCESS_BASIC_INFORMATION basic{};
  ULONG size = 0;
  if (query(process, ProcessBasicInformation, &basic, sizeof basic, &size) != 0) {
    return std::nullopt;
  }
  PEB block{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &block, sizeof block, nullptr) ||
      !ReadProcessMemory(process, block.ProcessParameters, &parameters, sizeof parameters,
                         nullptr)) {
    return std::nullopt;
  }
  std::wstring line(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, line.data(),
                         parameters.CommandLine.Length, nullptr)) {
    return std::nullopt;
  }
  return line;
}

// The secret's argument (the fourth after the program) is overwritten where other programs read
// the command line; the rest of it stays as it was.
TEST(WindowsProcess, ConcealedArgumentLeavesTheCommandLineThatOthersSee) {
  const struct {
    std::wstring commandLine;
    std::wstring seen;
  } rows[] = {
      {L"prog config.json https://h id Zq8vN3xR7tK2", L"prog config.json https://h id *"},
      {L"prog c h id \"secret with spaces\" after", L"prog c h id * after"},
      {L"\"C:\\Program Files\\prog.exe\" c h id a\"b c\"d\\\"e\t\t\"x y\"",
       L"\"C:\\Program Files\\prog.exe\" c h id *\t\t\"x y\""},
      {L"prog c h id caf\u00e9\U0001F600", L"prog c h id *"},
      {L"prog c h id \"\"", L"prog c h id *"},
      {L"prog c h id", L"prog c h id"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(toUtf8(row.commandLine));
    std::optional<std::wstring> seen;
    ChildSetup setup;
    setup.whileRunning = [](HANDLE process, void* context) {
      *static_cast<std::optional<std::wstring>*>(context) = commandLineOf(process);
    };
    setup.context = &seen;
    const std::optional<ChildRun> run = runChild(L"conceal", row.commandLine, setup);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, 0u);
    ASSERT_TRUE(seen) << "the child's command line could not be read";
    EXPECT_EQ(*seen, row.seen);
    // The child's own copy, as it reads it itself.
    EXPECT_EQ(run->output, toUtf8(row.seen) + "\n");
  }
}

// The secret given on standard input: all of it, less one line end.
TEST(WindowsProcess, SecretFromAPipeOrAFileLosesOneLineEnd) {
  const std::string large(200000, 's');
  const struct {
    std::string input;
    std::string secret;
  } rows[] = {
      {"Zq8vN3xR\r\n", "Zq8vN3xR"},
      {"Zq8vN3xR\n", "Zq8vN3xR"},
      {"Zq8vN3xR", "Zq8vN3xR"},
      {"", ""},
      {"\n", ""},
      {"\r\n", ""},
      {"two lines\r\nsecond\r\n\r\n", "two lines\r\nsecond\r\n"},
      {"ends in a return\r", "ends in a return\r"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80\n", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {large + "\n", large},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input.substr(0, 40));
    const std::optional<ChildRun> piped = runChild(L"secret", L"prog", withInputBytes(row.input));
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->status, 0u);
    EXPECT_TRUE(piped->output == "secret:" + row.secret) << piped->output.substr(0, 80);
  }
}

TEST_F(WindowsHost, SecretFromAFileAndFailuresToRead) {
  const std::wstring name = inFolder(L"secret.txt");
  ASSERT_TRUE(writeBytes(name, "from a file\r\n"));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::optional<ChildRun> run = runChild(L"secret", L"prog", withInput(file));
  CloseHandle(file);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "secret:from a file");

  // A handle that cannot be read from.
  file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0,
                     nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  run = runChild(L"secret", L"prog", withInput(file));
  CloseHandle(file);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->output, "failed:read standard input: " + systemText(ERROR_ACCESS_DENIED));
}

TEST_F(WindowsHost, OutputToPipesAndFilesIsTheUtf8BytesUnchanged) {
  const std::optional<ChildRun> piped = runChild(L"print", L"prog");
  ASSERT_TRUE(piped);
  EXPECT_EQ(piped->status, 0u);
  EXPECT_EQ(piped->output, std::string(kPrintedText) + std::string(kPrintedText));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring name = inFolder(L"output.txt");
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                            CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const std::optional<ChildRun> redirected = runChild(L"print", L"prog", withOutput(file));
  CloseHandle(file);
  ASSERT_TRUE(redirected);
  EXPECT_EQ(redirected->status, 0u);
  EXPECT_EQ(readBytes(name), std::string(kPrintedText) + std::string(kPrintedText));
}

TEST_F(WindowsHost, MissingOrRefusingOutputLosesTheTextAndTheRunGoesOn) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring name = inFolder(L"read-only-handle.txt");
  ASSERT_TRUE(writeBytes(name, ""));
  HANDLE readOnly = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inheritable, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(readOnly, INVALID_HANDLE_VALUE);
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  ASSERT_TRUE(CreatePipe(&reader, &writer, &inheritable, 0));
  CloseHandle(reader);  // nobody will read: every write to the pipe fails
  const struct {
    const char* what;
    HANDLE output;
  } rows[] = {
      {"a handle that refuses writes", readOnly},
      {"a pipe without a reader", writer},
      {"no handle at all", INVALID_HANDLE_VALUE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::optional<ChildRun> run = runChild(L"print", L"prog", withOutput(row.output));
    ASSERT_TRUE(run);
    // The child returns 0 only after both of its writes came back.
    EXPECT_EQ(run->status, 0u);
  }
  CloseHandle(readOnly);
  CloseHandle(writer);
  EXPECT_EQ(readBytes(name), "");
}

// Ctrl+C, Ctrl+Break or a closing console in the middle of a replacement, in a child on a console
// of its own: the process ends as Ctrl+C ends it, with the file old or new, never part of each, and
// nothing of the run left behind. While the file is overwritten where it is, the interrupt waits
// for the overwrite to end.
TEST_F(WindowsHost, InterruptLeavesTheFileOldOrNewAndNothingBehind) {
  const std::wstring name = inFolder(L"config.json");
  const std::wstring other = inFolder(L"other-name.json");
  const std::string old = "{\"old\": true}";
  const struct {
    const wchar_t* part;
    bool hardLink;
    std::string after;
  } rows[] = {
      {L"interrupt-while-writing-the-new-file", false, old},
      {L"interrupt-while-copying-the-old-bytes", true, old},
      {L"interrupt-while-overwriting", true, "{\"new\": true}"},
  };
  for (const wchar_t* event : {L"c", L"break", L"close"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(toUtf8(row.part) + ", " + toUtf8(event));
      ASSERT_TRUE(writeBytes(name, old));
      if (row.hardLink) {
        ASSERT_TRUE(CreateHardLinkW(other.c_str(), name.c_str(), nullptr));
      }
      ChildSetup setup;
      setup.flags = CREATE_NEW_CONSOLE;
      const std::optional<ChildRun> run = runChild(row.part, std::wstring(L"prog ") + event, setup);
      ASSERT_TRUE(run);
      EXPECT_EQ(run->status, kInterruptedStatus) << run->output;
      EXPECT_EQ(readBytes(name), row.after);
      if (row.hardLink) {
        EXPECT_EQ(readBytes(other), row.after);
      }
      EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
      DeleteFileW(other.c_str());
    }
  }
}

// --- The child's parts ---------------------------------------------------------------------------

// Ctrl+C as the system sends it to every process on this console. Wine sends no other event, so
// Ctrl+Break and a closing console reach the handler as the system would call it: on a thread of
// its own.
DWORD interruptEvent = CTRL_C_EVENT;
void interrupt() {
  if (interruptEvent == CTRL_C_EVENT) {
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
      writeToStandardOutput("the system sent no interrupt\n");
      ExitProcess(4);
    }
    return;
  }
  auto handle = [](void* event) -> DWORD {
    return windows::consoleControlHandler(
        static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(event)));
  };
  HANDLE thread = CreateThread(nullptr, 0, handle,
                               reinterpret_cast<void*>(std::uintptr_t{interruptEvent}), 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

// Interrupts at the first write to the backup or to the file itself, and lets the handler run
// before the write goes on.
bool interruptAtBackup = false;
BOOL WINAPI writeInterrupted(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written,
                             LPOVERLAPPED overlapped) {
  static bool sent = false;
  if (!sent && isBackup(file) == interruptAtBackup) {
    sent = true;
    interrupt();
    Sleep(500);
  }
  return WriteFile(file, buffer, size, written, overlapped);
}

int playInterruptedReplacement(std::wstring_view which) {
  const std::wstring_view event = std::wstring_view(GetCommandLineW())
                                      .substr(std::wstring_view(GetCommandLineW()).rfind(L' ') + 1);
  interruptEvent = event == L"break"   ? CTRL_BREAK_EVENT
                   : event == L"close" ? CTRL_CLOSE_EVENT
                                       : CTRL_C_EVENT;
  prepareProcess();
  Result<ConfigFile> file = openConfigFile("config.json");
  if (!file) {
    writeToStandardOutput(file.failure() + "\n");
    return 5;
  }
  if (which == L"interrupt-while-writing-the-new-file") {
    auto producer = [](ContentSink sink) -> Result<void> {
      if (!sink("{\"new\": ")) return {};
      interrupt();
      Sleep(5000);
      (void)sink("true}");
      return {};
    };
    (void)replaceConfigFile(file.value(), producer);
  } else {
    interruptAtBackup = which == L"interrupt-while-copying-the-old-bytes";
    windows::systemCalls().writeFile = &writeInterrupted;
    (void)replaceConfigFile(file.value(), "{\"new\": true}");
    // Only the handler may end the process now.
    Sleep(5000);
  }
  writeToStandardOutput("the interrupt did not end the process\n");
  return 6;
}

// The child's parts: "arguments" writes each argument that the host layer finds followed by a NUL;
// "print" writes a text twice through the host layer's standard output; "conceal" conceals the
// fourth argument, writes what its own command line is then, and waits for its input to end;
// "secret" writes the secret read from its standard input; the "interrupt-" parts are interrupted
// in the middle of replacing config.json.
int playChild() {
  wchar_t part[64];
  const DWORD length = GetEnvironmentVariableW(kChildVariable, part, 64);
  if (length == 0 || length >= 64) return -1;
  const std::wstring_view which(part, length);
  if (which == L"arguments") {
    std::string all;
    for (const std::string& argument : commandLineArguments(0, nullptr)) {
      all += argument;
      all.push_back('\0');
    }
    writeToStandardOutput(all);
    return 0;
  }
  if (which == L"surrogates") {
    std::string marks;
    const std::size_t count = commandLineArguments(0, nullptr).size();
    for (std::size_t index = 0; index < count; ++index) {
      marks.push_back(argumentHasUnpairedSurrogate(index) ? '1' : '0');
    }
    writeToStandardOutput(marks);
    return 0;
  }
  if (which == L"print") {
    writeToStandardOutput(kPrintedText);
    writeToStandardOutput(kPrintedText);
    return 0;
  }
  if (which == L"conceal") {
    concealArgument(0, nullptr, 4);
    writeToStandardOutput(toUtf8(GetCommandLineW()) + "\n");
    char byte = 0;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &got, nullptr) && got > 0) {
    }
    return 0;
  }
  if (which == L"secret") {
    Result<std::string> secret = readSecretFromStandardInput();
    writeToStandardOutput(secret ? "secret:" + secret.value() : "failed:" + secret.failure());
    return 0;
  }
  if (which.rfind(L"interrupt-", 0) == 0) return playInterruptedReplacement(which);
  return 3;
}

}  // namespace
}  // namespace kestrelle::host

int main(int argc, char** argv) {
  if (const int status = kestrelle::host::playChild(); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
