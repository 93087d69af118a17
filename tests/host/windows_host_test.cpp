// The Windows host layer on real files in a fresh folder, with the system calls that cannot be made
// to fail on purpose (a full disk, a scanner holding the file) swapped through the layer's table.
// Expected failure texts are built from what the system's message table says at test time, since
// the texts differ between systems.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.h"
#include "host/windows_detail.h"

namespace kestrelle::host {
namespace {

using windows::systemText;
using windows::toUtf8;
using windows::toWide;

std::string failureText(std::string_view operation, std::string_view path, DWORD code) {
  return std::string(operation) + " " + std::string(path) + ": " + systemText(code);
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

std::vector<std::wstring> temporaryFilesIn(const std::wstring& folder) {
  std::vector<std::wstring> found;
  for (const std::wstring& name : namesIn(folder)) {
    if (name.rfind(L".kestrelle", 0) == 0) found.push_back(name);
  }
  return found;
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

// Each test works in a fresh folder that is also the working directory, so that bare names and
// relative paths resolve inside it.
class WindowsHost : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temporary[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temporary);
    ASSERT_GT(length, 0u);
    static int counter = 0;
    folder_ = L"\\\\?\\" + std::wstring(temporary, length) + L"kestrelle-host-" +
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

// --- Whole-file read ---------------------------------------------------------------------------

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
      Result<FileContents> read = readWholeFile(file.path);
      ASSERT_TRUE(read) << read.failure();
      EXPECT_EQ(read.value().view(), bytes);
    }
  }
  // Large enough for the buffer that comes straight from the system.
  std::string large(3 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>(i % 251);
  ASSERT_TRUE(writeBytes(inFolder(L"large.json"), large));
  Result<FileContents> read = readWholeFile("large.json");
  ASSERT_TRUE(read) << read.failure();
  EXPECT_TRUE(read.value().view() == large);
}

TEST_F(WindowsHost, ReadFailuresNameTheOperationAndThePath) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"adir").c_str(), nullptr));
  const struct {
    std::string path;
    std::string_view operation;
    DWORD code;
  } rows[] = {
      {"missing.json", "open", ERROR_FILE_NOT_FOUND},
      {"", "open", ERROR_FILE_NOT_FOUND},
      {"no-such-folder\\config.json", "open", ERROR_PATH_NOT_FOUND},
      {"caf\xC3\xA9.json", "open", ERROR_FILE_NOT_FOUND},
      // A directory opens, and its first read fails.
      {"adir", "read", ERROR_INVALID_FUNCTION},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Result<FileContents> read = readWholeFile(row.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.failure(), failureText(row.operation, row.path, row.code));
  }
}

// --- Rewrite -----------------------------------------------------------------------------------

TEST_F(WindowsHost, RewriteLeavesExactlyTheNewBytes) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"sub").c_str(), nullptr));
  const struct {
    std::string path;
    std::wstring name;
    std::optional<std::string> before;
    std::string after;
  } rows[] = {
      {"config.json", L"config.json", "{\"much\": \"longer than what follows\"}", "{}"},
      {".\\config.json", L"config.json", "{}", "{\n  \"a\": 1\n}"},
      {"sub\\new.json", L"sub\\new.json", std::nullopt, "null"},
      {"sub/empty.json", L"sub\\empty.json", "old", ""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80.json", L"caf\u00e9 \U0001F600.json", "{}",
       "{\"\xC3\xA9\": 1}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    if (row.before) {
      ASSERT_TRUE(writeBytes(inFolder(row.name), *row.before));
    }
    Result<void> written = replaceFileContents(row.path, row.after);
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(readBytes(inFolder(row.name)), row.after);
  }
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
  EXPECT_EQ(temporaryFilesIn(inFolder(L"sub")), std::vector<std::wstring>{});
}

TEST_F(WindowsHost, RewriteRefusalsLeaveEverythingAsItWas) {
  ASSERT_TRUE(CreateDirectoryW(inFolder(L"adir").c_str(), nullptr));
  const struct {
    std::string path;
    std::string failure;
  } rows[] = {
      {"adir", "open adir: is a directory"},
      {"", failureText("open", "", ERROR_FILE_NOT_FOUND)},
      {"no-such-folder\\config.json",
       failureText("open", "no-such-folder\\config.json", ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    Result<void> written = replaceFileContents(row.path, "{}");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.failure(), row.failure);
  }
  EXPECT_EQ(namesIn(folder_), std::vector<std::wstring>{L"adir"});
  EXPECT_EQ(namesIn(inFolder(L"adir")), std::vector<std::wstring>{});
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
  Result<void> written = replaceFileContents("locked.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.failure(), failureText("open", "locked.json", ERROR_ACCESS_DENIED));
  EXPECT_EQ(readBytes(name), "{\"old\": true}");
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
}

TEST_F(WindowsHost, RewriteKeepsTheTargetsAttributes) {
  const std::wstring name = inFolder(L"hidden.json");
  ASSERT_TRUE(writeBytes(name, "{}"));
  ASSERT_TRUE(SetFileAttributesW(name.c_str(), FILE_ATTRIBUTE_HIDDEN));
  Result<void> written = replaceFileContents("hidden.json", "{\"a\": 1}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(name), "{\"a\": 1}");
  EXPECT_NE(GetFileAttributesW(name.c_str()) & FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(WindowsHost, HardLinkedFileIsRewrittenWhereItIs) {
  const std::wstring name = inFolder(L"config.json");
  const std::wstring other = inFolder(L"other-name.json");
  ASSERT_TRUE(writeBytes(name, "{}"));
  ASSERT_TRUE(CreateHardLinkW(other.c_str(), name.c_str(), nullptr));
  Result<void> written = replaceFileContents("config.json", "{\"a\": 1}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(other), "{\"a\": 1}");
  const auto information = fileInformation(name);
  ASSERT_TRUE(information);
  EXPECT_EQ(information->nNumberOfLinks, 2u);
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
    Result<FileContents> read = readWholeFile(toUtf8(path));
    ASSERT_TRUE(read) << read.failure();
    EXPECT_EQ(read.value().view(), "{}");
    Result<void> written = replaceFileContents(toUtf8(path), "{\"a\": 1}");
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(readBytes(inFolder(relative + L"config.json")), "{\"a\": 1}");
    EXPECT_EQ(temporaryFilesIn(inFolder(relative)), std::vector<std::wstring>{});
  }
}

// --- Rewrite failures, through the table of system calls ---------------------------------------

// What the replaced calls do; reset before each use.
struct Fakes {
  DWORD failWith = 0;
  int replaceFailures = 0;
  int replaceCalls = 0;
  int sleeps = 0;
  ULONGLONG now = 0;
  ULONGLONG slept = 0;
};
Fakes fakes;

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
HANDLE WINAPI createRefusingTemporaryFiles(LPCWSTR name, DWORD access, DWORD share,
                                           LPSECURITY_ATTRIBUTES security, DWORD disposition,
                                           DWORD flags, HANDLE templateFile) {
  if (isTemporary(name)) {
    SetLastError(ERROR_ACCESS_DENIED);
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

TEST_F(WindowsHost, FailedRewriteStepsReportTheirOperationAndLeaveTheFileAsItWas) {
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
    for (const bool existed : {true, false}) {
      SCOPED_TRACE(std::string(row.what) + (existed ? ", file existed" : ", file was missing"));
      const std::wstring name = inFolder(L"config.json");
      if (existed) {
        ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
      }
      fakes = Fakes{};
      fakes.failWith = row.code;
      useFakeClock();
      row.install();
      Result<void> written = replaceFileContents("config.json", "{}");
      windows::systemCalls() = windows::realSystemCalls();
      ASSERT_FALSE(written);
      EXPECT_EQ(written.failure(), failureText(row.operation, "config.json", row.code));
      if (!existed) {
        EXPECT_EQ(readBytes(name), std::nullopt);
      } else if (row.targetKept) {
        EXPECT_EQ(readBytes(name), "{\"old\": true}");
      }
      EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
      DeleteFileW(name.c_str());
    }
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
    Result<void> written = replaceFileContents("config.json", "{}");
    ASSERT_TRUE(written) << written.failure();
    EXPECT_EQ(fakes.replaceCalls, 3);
    EXPECT_EQ(readBytes(name), "{}");

    // A hold that lasts: the swap gives up after about a second.
    ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
    fakes = Fakes{};
    fakes.failWith = code;
    fakes.replaceFailures = -1;
    written = replaceFileContents("config.json", "{}");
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
  Result<void> written = replaceFileContents("config.json", "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(fakes.replaceCalls, 1);
  EXPECT_EQ(fakes.sleeps, 0);
}

TEST_F(WindowsHost, TargetLostDuringTheSwapIsWrittenByMovingTheNewFileIn) {
  const std::wstring name = inFolder(L"config.json");
  ASSERT_TRUE(writeBytes(name, "{\"old\": true}"));
  windows::systemCalls().replaceFile = &replaceThatLosesTheTarget;
  Result<void> written = replaceFileContents("config.json", "{}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(name), "{}");
  EXPECT_EQ(temporaryFilesIn(folder_), std::vector<std::wstring>{});
}

TEST_F(WindowsHost, FolderRefusingNewFilesGetsTheFileRewrittenWhereItIs) {
  const std::wstring name = inFolder(L"config.json");
  ASSERT_TRUE(writeBytes(name, "{\"much\": \"longer than what follows\"}"));
  const auto before = fileInformation(name);
  ASSERT_TRUE(before);
  windows::systemCalls().createFile = &createRefusingTemporaryFiles;
  Result<void> written = replaceFileContents("config.json", "{}");
  ASSERT_TRUE(written) << written.failure();
  EXPECT_EQ(readBytes(name), "{}");
  const auto after = fileInformation(name);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->nFileIndexLow, before->nFileIndexLow);
  EXPECT_EQ(after->nFileIndexHigh, before->nFileIndexHigh);
}

// --- The process's command line and standard output, seen from a child process -----------------

// The child's part is chosen by this variable; main() below plays it before any test runs.
constexpr wchar_t kChildVariable[] = L"KESTRELLE_HOST_TEST_CHILD";
constexpr std::string_view kPrintedText = "caf\xC3\xA9 \xE2\x82\xAC\nsecond line\n";

struct ChildRun {
  DWORD status = 0;
  std::string output;
};

// Starts this program as a child with the command line as given and the standard output given,
// or a pipe whose contents are returned when `output` is null.
std::optional<ChildRun> runChild(const wchar_t* part, std::wstring commandLine,
                                 HANDLE output = nullptr) {
  std::wstring program(32768, L'\0');
  program.resize(GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE reader = nullptr;
  HANDLE writer = nullptr;
  if (output == nullptr) {
    if (!CreatePipe(&reader, &writer, &inheritable, 0)) return std::nullopt;
    SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    output = writer;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = output;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  SetEnvironmentVariableW(kChildVariable, part);
  const bool started = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                      0, nullptr, nullptr, &startup, &process);
  SetEnvironmentVariableW(kChildVariable, nullptr);
  if (writer != nullptr) CloseHandle(writer);
  if (!started) {
    if (reader != nullptr) CloseHandle(reader);
    return std::nullopt;
  }
  ChildRun run;
  if (reader != nullptr) {
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(reader, buffer, sizeof buffer, &got, nullptr) && got > 0) {
      run.output.append(buffer, got);
    }
    CloseHandle(reader);
  }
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
  const std::optional<ChildRun> redirected = runChild(L"print", L"prog", file);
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
    const std::optional<ChildRun> run = runChild(L"print", L"prog", row.output);
    ASSERT_TRUE(run);
    // The child returns 0 only after both of its writes came back.
    EXPECT_EQ(run->status, 0u);
  }
  CloseHandle(readOnly);
  CloseHandle(writer);
  EXPECT_EQ(readBytes(name), "");
}

// The child's parts: "arguments" writes each argument that the host layer finds followed by a NUL;
// "print" writes a text twice through the host layer's standard output.
int playChild() {
  wchar_t part[32];
  const DWORD length = GetEnvironmentVariableW(kChildVariable, part, 32);
  if (length == 0 || length >= 32) return -1;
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
  if (which == L"print") {
    writeToStandardOutput(kPrintedText);
    writeToStandardOutput(kPrintedText);
    return 0;
  }
  return 3;
}

}  // namespace
}  // namespace kestrelle::host

int main(int argc, char** argv) {
  if (const int status = kestrelle::host::playChild(); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
