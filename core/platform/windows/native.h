// Shared pieces of the native Win32 implementation of the seam: the one
// place where UTF-8 meets UTF-16, Win32 errors as Status values, and the
// handle behind a File. Include it after the seam's headers: it removes the
// A/W macros that would rename the seam's calls (a system header included
// after it must bring none of them back).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <softpub.h>
#include <userenv.h>
#include <winioctl.h>
#include <winsvc.h>
#include <winternl.h>
#include <wintrust.h>

// The seam's calls carry the Win32 names; the headers' A/W macros of the
// same names go, and this implementation calls the W forms by name.
#undef ChangeServiceConfig
#undef ChangeServiceConfig2
#undef CreateDirectory
#undef CreateFile
#undef CreateHardLink
#undef CreateMutex
#undef CreateNamedPipe
#undef CreateProcess
#undef CreateService
#undef CreateSymbolicLink
#undef DeleteFile
#undef GetCommandLine
#undef GetComputerName
#undef GetCurrentDirectory
#undef GetDiskFreeSpaceEx
#undef GetEnvironmentVariable
#undef GetFileAttributes
#undef GetFinalPathNameByHandle
#undef GetFullPathName
#undef GetMessage
#undef GetModuleFileName
#undef GetNamedSecurityInfo
#undef GetTempPath
#undef GetVolumeInformation
#undef GetWindowText
#undef LookupAccountName
#undef LookupAccountSid
#undef MoveFileEx
#undef OpenMutex
#undef OpenSCManager
#undef OpenService
#undef PostMessage
#undef QUERY_SERVICE_CONFIG
#undef SERVICE_DESCRIPTION
#undef SERVICE_FAILURE_ACTIONS
#undef QueryDosDevice
#undef QueryFullProcessImageName
#undef QueryServiceConfig
#undef QueryServiceConfig2
#undef RegisterServiceCtrlHandlerEx
#undef RemoveDirectory
#undef SetCurrentDirectory
#undef SetFileAttributes
#undef SetNamedSecurityInfo
#undef StartService
#undef StartServiceCtrlDispatcher
#undef WaitNamedPipe

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/files.h"
#include "core/platform/token.h"

namespace pexo::win::native {

// UTF-8 to UTF-16 and back; text that does not convert fails with 1113
// (ERROR_NO_UNICODE_TRANSLATION).
Result<std::wstring> Wide(std::string_view text);
Result<std::string> Utf8(std::wstring_view text);

// The calling thread's last Win32 error as a Status of `op`.
Status LastError(std::string_view op);

// FILETIME as one 64-bit count.
inline FileTime FileTimeOf(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A call of the seam this build does not implement natively yet.
Status Unimplemented(std::string_view call);

}  // namespace pexo::win::native

namespace pexo::win {

struct File::Impl {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::string path;
  uint32_t access = 0;
};

namespace native {
// The handle of an open File, or 6 (invalid handle) naming `op`.
Result<HANDLE> HandleOf(const File& f, std::string_view op);
// The path a handle names ("C:\dir\name", names in their on-disk case).
Result<std::string> FinalPath(HANDLE h, std::string_view op);
// BY_HANDLE_FILE_INFORMATION with the reparse tag.
Result<FileInformation> InformationOf(HANDLE h, std::string_view op);
// What a status query reports of an object, named `name`.
FileStat StatOf(const FileInformation& info, std::string name, bool device);
// The contents of an open token (TOKEN_QUERY).
Result<Token> TokenOf(HANDLE token);
// An NTSTATUS failure as its Win32 error; a reparse point met where none
// may be is 1920 (ERROR_CANT_ACCESS_FILE).
Status NtError(long status, std::string_view op);
}  // namespace native

}  // namespace pexo::win
