// The inside of the Windows host layer that its own tests reach: the text conversions, the
// system's text for an error code, where the arguments stand in a command line, the console's
// control handler, and the table of system calls that a test can replace to make
// one of them fail. Nothing outside the host layer and its tests includes this.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrelle::host::windows {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view text);

// UTF-8 to UTF-16; a byte that starts no well-formed sequence becomes U+FFFD.
std::wstring toWide(std::string_view text);

// The system's message for an error code: US English if the system has it, else its default
// language; trailing CR and LF removed; "winapi error #N" when there is none.
std::string systemText(DWORD code);

// Where a command line's argument stands in it: from its first character to the one after its
// last, quotes and escapes included.
struct ArgumentSpan {
  std::size_t begin;
  std::size_t end;
};

// The arguments of a command line as splitCommandLine cuts them, as places in the line.
std::vector<ArgumentSpan> argumentSpans(std::wstring_view commandLine);

// What tells one file from another on the same system: the volume and the file's number on it
// (128 bits where the file system gives that many, as ReFS does).
struct FileIdentity {
  ULONGLONG volume;
  unsigned char number[16];
  bool operator==(const FileIdentity&) const = default;
};

// The handler that prepareProcess installs for Ctrl+C, Ctrl+Break and a closing console. A test
// calls it on a thread of its own, as the system does, where it cannot make the system send one.
BOOL WINAPI consoleControlHandler(DWORD event);

// The calls through which the rewrite of a file reaches the system. Tests swap single entries to
// reproduce what cannot be caused on purpose (a full disk, a virus scanner holding the file).
struct SystemCalls {
  HANDLE(WINAPI* createFile)
  (LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD flags, HANDLE templateFile);
  BOOL(WINAPI* writeFile)
  (HANDLE file, LPCVOID buffer, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
  BOOL(WINAPI* flushFileBuffers)(HANDLE file);
  BOOL(WINAPI* closeHandle)(HANDLE handle);
  BOOL(WINAPI* replaceFile)
  (LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
   LPVOID reserved);
  BOOL(WINAPI* moveFileEx)(LPCWSTR from, LPCWSTR to, DWORD flags);
  void(WINAPI* sleep)(DWORD milliseconds);
  ULONGLONG(WINAPI* tickCount)();
};

// The table in use; it starts with the real calls.
SystemCalls& systemCalls();

// The real calls, for a test to put back.
SystemCalls realSystemCalls();

}  // namespace kestrelle::host::windows
