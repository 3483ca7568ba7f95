// Volumes, known folders, DOS devices, the environment and the image path
// on Win32.
#include <cstdio>
#include <memory>

#include "core/platform/process_image.h"
#include "core/platform/system.h"

#include "core/platform/windows/native.h"

// After native.h: its windows.h comes after winsock2.h, and shlobj.h names
// none of the seam's calls.
#include <shlobj.h>

namespace pexo::win {

using native::LastError;
using native::Utf8;
using native::Wide;

namespace {

// A string a call fills into a buffer it sizes: `call(buffer, size)`
// returns the characters written, or the size needed when the buffer is too
// small, or 0 on failure.
template <typename Call>
Result<std::string> Filled(std::string_view op, Call call) {
  // Room for a usual path and its NUL, 261 characters, so that most calls succeed on the first
  // try.
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (int tries = 0; tries < 8; ++tries) {
    DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError(op);
    // Success returns the length without the NUL, which is below the buffer size, while a short
    // buffer returns the size needed. If 300 is needed, 300 is not below 261, so the buffer grows
    // to 301 and the next call returns 299.
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8(buf);
    }
    buf.assign(static_cast<size_t>(n) + 1, L'\0');
  }
  // The value can grow between two calls, so the loop gives up after eight tries instead of
  // running on.
  return Win32Error(win32::kInsufficientBuffer, op);
}

const GUID* FolderId(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kWindows: return &FOLDERID_Windows;
    case KnownFolder::kSystem: return &FOLDERID_System;
    case KnownFolder::kProgramFiles: return &FOLDERID_ProgramFiles;
    case KnownFolder::kProgramFilesX64: return &FOLDERID_ProgramFilesX64;
    case KnownFolder::kProgramFilesX86: return &FOLDERID_ProgramFilesX86;
    case KnownFolder::kProgramData: return &FOLDERID_ProgramData;
    case KnownFolder::kUserProfiles: return &FOLDERID_UserProfiles;
    case KnownFolder::kProfile: return &FOLDERID_Profile;
    case KnownFolder::kLocalAppData: return &FOLDERID_LocalAppData;
    case KnownFolder::kRoamingAppData: return &FOLDERID_RoamingAppData;
  }
  // Reached for a number outside the enum; GetKnownFolderPath turns the null into an invalid
  // parameter error.
  return nullptr;
}

}  // namespace

Result<DiskFreeSpace> GetDiskFreeSpaceEx(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(path));
  ULARGE_INTEGER available{}, total{}, free{};
  if (!::GetDiskFreeSpaceExW(w.c_str(), &available, &total, &free)) {
    return LastError("GetDiskFreeSpaceEx " + std::string(path));
  }
  DiskFreeSpace out;
  // This is what the calling user may use, which a disk quota can make smaller than
  // total_free_bytes.
  out.free_bytes_available = available.QuadPart;
  out.total_bytes = total.QuadPart;
  out.total_free_bytes = free.QuadPart;
  return out;
}

Result<VolumeInformation> GetVolumeInformation(std::string_view root) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(root));
  wchar_t name[MAX_PATH + 1] = {};
  wchar_t fs[MAX_PATH + 1] = {};
  DWORD serial = 0;
  // `root` must be a volume root with its trailing backslash, such as C:\. The two nulls skip the
  // name length limit and the file system flags.
  if (!::GetVolumeInformationW(w.c_str(), name, MAX_PATH + 1, &serial, nullptr, nullptr, fs, MAX_PATH + 1)) {
    return LastError("GetVolumeInformation " + std::string(root));
  }
  VolumeInformation out;
  PEXO_ASSIGN_OR_RETURN(out.name, Utf8(name));
  PEXO_ASSIGN_OR_RETURN(out.file_system, Utf8(fs));
  out.serial = serial;
  return out;
}

Result<std::string> GetKnownFolderPath(KnownFolder folder) {
  const GUID* id = FolderId(folder);
  if (id == nullptr) return Win32Error(win32::kInvalidParameter, "SHGetKnownFolderPath");
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(*id, KF_FLAG_DEFAULT, nullptr, &path);
  if (FAILED(hr)) {
    // The shell asks callers to free the path whether or not the call worked, and freeing null
    // does nothing.
    CoTaskMemFree(path);
    // An HRESULT that wraps a Win32 error gives that error back: 0x80070005 has facility 7 and
    // code 5, access denied. Any other failure is reported as file not found.
    return Win32Error(HRESULT_FACILITY(hr) == FACILITY_WIN32 ? HRESULT_CODE(hr) : win32::kFileNotFound,
                      "SHGetKnownFolderPath");
  }
  // The UTF-8 copy is made before the path is freed, and a failed conversion still passes through
  // the free.
  Result<std::string> out = Utf8(path);
  CoTaskMemFree(path);
  return out;
}

Result<std::vector<std::string>> QueryDosDevice(std::string_view drive) {
  PEXO_ASSIGN_OR_RETURN(std::wstring w, Wide(drive));
  std::wstring buf(4096, L'\0');
  DWORD n = ::QueryDosDeviceW(w.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0) return LastError("QueryDosDevice " + std::string(drive));
  std::vector<std::string> out;
  // The answer is a list of strings, each with its NUL, and an extra NUL at the end. For ab, NUL,
  // c, NUL, NUL the loop reads 0 to 2, then 3 to 4, and stops at 5.
  for (size_t at = 0; at < n && buf[at] != L'\0';) {
    size_t end = buf.find(L'\0', at);
    PEXO_ASSIGN_OR_RETURN(std::string target, Utf8(std::wstring_view(buf).substr(at, end - at)));
    out.push_back(std::move(target));
    at = end + 1;
  }
  return out;
}

Result<std::vector<std::string>> GetLogicalDriveNames() {
  DWORD mask = ::GetLogicalDrives();
  if (mask == 0) return LastError("GetLogicalDrives");
  std::vector<std::string> out;
  for (int i = 0; i < 26; ++i) {
    // Bit 0 stands for A, so a mask of 12, bits 2 and 3, gives "C" and "D". The names have neither
    // colon nor backslash.
    if (mask & (1u << i)) out.push_back(std::string(1, static_cast<char>('A' + i)));
  }
  return out;
}

Result<std::string> GetTempPath() {
  // GetTempPathW takes the size first and the buffer second, so the lambda swaps what Filled
  // passes.
  return Filled("GetTempPath", [](wchar_t* b, DWORD n) { return ::GetTempPathW(n, b); });
}

Result<std::string> GetComputerName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  // n goes in as the buffer size with the NUL and comes back as the length without it, ready for
  // the view below.
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &n)) return LastError("GetComputerName");
  return Utf8(std::wstring_view(name, n));
}

Result<std::string> QueryBootIdentifier() {
  // SYSTEM_BOOT_ENVIRONMENT_INFORMATION of class 90.
  struct BootEnvironment {
    // The system writes these bytes directly, so field order and sizes must stay: 16 for the GUID,
    // 4 for the type, 4 of padding and 8 for the flags make 32.
    GUID boot_identifier;
    int firmware_type;
    ULONGLONG boot_flags;
  } info{};
  constexpr auto kSystemBootEnvironmentInformation = static_cast<SYSTEM_INFORMATION_CLASS>(90);
  NTSTATUS st = NtQuerySystemInformation(kSystemBootEnvironmentInformation, &info, sizeof info, nullptr);
  // A negative NTSTATUS is an error; it is the return value itself and does not go through
  // GetLastError.
  if (st < 0) return native::NtError(st, "NtQuerySystemInformation (boot environment)");
  const GUID& g = info.boot_identifier;
  // 32 hex digits, 4 hyphens and the NUL make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return std::string(text);
}

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  Result<std::wstring> w = Wide(name);
  if (!w.ok() || w->empty()) return std::nullopt;
  // Clears what an earlier call may have left, so that the test below sees only this call's error.
  SetLastError(NO_ERROR);
  // With no buffer the call returns the size needed, NUL included: "abc" gives 4, and the second
  // call then returns 3.
  DWORD n = ::GetEnvironmentVariableW(w->c_str(), nullptr, 0);
  if (n == 0) {
    // Set but empty leaves no error; unset leaves 203.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring buf(n, L'\0');
  DWORD got = ::GetEnvironmentVariableW(w->c_str(), buf.data(), n);
  if (got == 0 || got >= n) return std::nullopt;
  buf.resize(got);
  Result<std::string> out = Utf8(buf);
  if (!out.ok()) return std::nullopt;
  return std::move(*out);
}

Result<std::string> GetModuleFileName() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    SetLastError(NO_ERROR);
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return LastError("GetModuleFileName");
    // A path that doesn't fit is cut off and the returned count equals the buffer size, so only a
    // smaller count is a whole path.
    if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(n);
      std::wstring_view path(buf);
      // Drops the extended-length prefix, so \\?\C:\a.exe is returned as C:\a.exe.
      if (path.rfind(L"\\\\?\\", 0) == 0) path.remove_prefix(4);
      return Utf8(path);
    }
    // The size doubles from 260 up to 33280, which is past the longest path Windows allows, so a
    // larger buffer would not help.
    if (buf.size() >= 32768) return Win32Error(win32::kInsufficientBuffer, "GetModuleFileName");
    buf.assign(buf.size() * 2, L'\0');
  }
}

}  // namespace pexo::win
