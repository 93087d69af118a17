// The inside of the Windows host layer that its own tests reach: the text conversions, the
// system's text for an error code, and the table of system calls that a test can replace to make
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

namespace kestrelle::host::windows {

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string toUtf8(std::wstring_view text);

// UTF-8 to UTF-16; a byte that starts no well-formed sequence becomes U+FFFD.
std::wstring toWide(std::string_view text);

// The system's message for an error code: US English if the system has it, else its default
// language; trailing CR and LF removed; "winapi error #N" when there is none.
std::string systemText(DWORD code);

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
