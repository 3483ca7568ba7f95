/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 and NT failures into Status values. Both
 * converters ask for the size in a first call and fill the buffer in a second, and malformed text
 * is refused instead of being replaced. LastError reads per-thread state, so it must run before
 * another Win32 call overwrites that state. NtError maps the NT code first, and neither of them
 * passes on 0 as an error code.
 */
#include "core/platform/windows/native.h"

#include <limits>

namespace pexo::win::native {
namespace {
constexpr uint32_t kNoUnicodeTranslation = 1113;
}  // namespace

Result<std::wstring> Wide(std::string_view text) {
  // A length of 0 makes the Win32 converter fail, so empty text is answered before the call.
  if (text.empty()) return std::wstring();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Win32Error(win32::kInvalidParameter, "MultiByteToWideChar");
  }
  const int in = static_cast<int>(text.size());
  // The length is explicit, so n counts no terminator: the three UTF-8 bytes of the euro sign give
  // n = 1.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, nullptr, 0);
  if (n <= 0) return Win32Error(kNoUnicodeTranslation, "MultiByteToWideChar");
  std::wstring out(static_cast<size_t>(n), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), in, out.data(), n) != n) {
    return LastError("MultiByteToWideChar");
  }
  return out;
}

Result<std::string> Utf8(std::wstring_view text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Win32Error(win32::kInvalidParameter, "WideCharToMultiByte");
  }
  const int in = static_cast<int>(text.size());
  int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return Win32Error(kNoUnicodeTranslation, "WideCharToMultiByte");
  std::string out(static_cast<size_t>(n), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), in, out.data(), n, nullptr, nullptr) != n) {
    return LastError("WideCharToMultiByte");
  }
  return out;
}

Status LastError(std::string_view op) {
  DWORD code = GetLastError();
  // A failing call that left no error still failed.
  return Win32Error(code != 0 ? code : win32::kInvalidParameter, op);
}

Status NtError(long status, std::string_view op) {
  constexpr long kReparsePointEncountered = static_cast<long>(0xC000050B);
  if (status == kReparsePointEncountered) return Win32Error(win32::kCantAccessFile, op);
  ULONG code = RtlNtStatusToDosError(static_cast<NTSTATUS>(status));
  return Win32Error(code != 0 ? code : win32::kInvalidParameter, op);
}

Status Unimplemented(std::string_view call) { return NotImplementedOnThisPlatform(call); }

Result<HANDLE> HandleOf(const File& f, std::string_view op) {
  if (!f.valid() || f.impl()->handle == INVALID_HANDLE_VALUE) return Win32Error(win32::kInvalidHandle, op);
  return f.impl()->handle;
}

}  // namespace pexo::win::native
