/*
 * Makes new files under random names, and builds the security attributes that can restrict such a
 * file to the current user. A caller checks that the attributes report no error, then passes them
 * to the creation loop, which draws a fresh tail for each attempt. Every name is registered with
 * the interrupt state before the file exists, and ownership passes to the RunFile only on success.
 */
#include "host/windows_run_file.h"

#include <cstdint>
#include <string_view>
#include <utility>

namespace kestrelle::host::windows {
namespace {

std::wstring randomTail(int attempt) {
  constexpr std::wstring_view alphabet = L"0123456789abcdefghijklmnopqrstuvwxyz";
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  std::uint64_t state = static_cast<std::uint64_t>(counter.QuadPart) ^
                        (std::uint64_t{GetCurrentProcessId()} << 32) ^
                        (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15u);
  // splitmix64: every bit of the seed reaches every character.
  state += 0x9E3779B97F4A7C15u;
  state = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9u;
  state = (state ^ (state >> 27)) * 0x94D049BB133111EBu;
  state ^= state >> 31;
  std::wstring tail;
  // Each step takes one base-36 digit, lowest first: a state of 71 gives 'z' (35), then '1'.
  for (std::size_t i = 0; i < kTemporaryNameRandomLength; ++i) {
    tail.push_back(alphabet[state % alphabet.size()]);
    state /= alphabet.size();
  }
  return tail;
}

// A file that this run made and that goes away again unless it is kept: an interrupt removes it

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error_ = GetLastError();
    return;
  }
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_.resize(size);
  const bool haveUser =
      size > 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  if (!haveUser) error_ = GetLastError();
  CloseHandle(token);
  if (!haveUser) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  // The entry's size already counts the SID's first four bytes, so this is slightly roomy: 8 + 12
  // + 28 = 48 bytes for a 28-byte SID.
  acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
  auto* acl = reinterpret_cast<ACL*>(acl_.data());
  if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) ||
      !InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
      !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = GetLastError();
    return;
  }
  attributes_.nLength = sizeof(attributes_);
  // The attributes point to the descriptor and that to acl_, so this object must outlive every use
  // of them.
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  error_ = 0;
}

DWORD RunFile::createNamed(const std::wstring& prefix, SECURITY_ATTRIBUTES* security) {
  SystemCalls& calls = systemCalls();
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    std::wstring name = longFormIfNeeded(prefix + randomTail(attempt));
    // Held for one attempt only, so a waiting interrupt gets its turn between attempts.
    const InterruptHold hold;
    rememberForInterrupt(name);
    // Shared for deletion, so that an interrupt can remove it while it is open.
    const HANDLE file =
        calls.createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, security,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      handle_.reset(file);
      name_ = std::move(name);
      state_ = State::named;
      return 0;
    }
    // Read first, because forgetting the name makes system calls that could replace the error.
    const DWORD error = GetLastError();
    forgetForInterrupt();
    // Only a name collision is worth another tail; other errors would just repeat.
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
  }
  return ERROR_FILE_EXISTS;
}

}  // namespace kestrelle::host::windows
