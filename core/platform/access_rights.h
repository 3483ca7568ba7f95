// Access rights of the platform seam: the standard and generic rights of
// every object and the specific rights of files and directories (pipes and
// mutexes use those of files).
#pragma once

#include <cstdint>

namespace pexo::win {

inline constexpr uint32_t kFileReadData = 0x0001;  // also FILE_LIST_DIRECTORY
inline constexpr uint32_t kFileListDirectory = 0x0001;
inline constexpr uint32_t kFileWriteData = 0x0002;  // also FILE_ADD_FILE
inline constexpr uint32_t kFileAddFile = 0x0002;
inline constexpr uint32_t kFileAppendData = 0x0004;  // also FILE_ADD_SUBDIRECTORY
inline constexpr uint32_t kFileAddSubdirectory = 0x0004;
inline constexpr uint32_t kFileReadEa = 0x0008;
inline constexpr uint32_t kFileWriteEa = 0x0010;
inline constexpr uint32_t kFileExecute = 0x0020;  // also FILE_TRAVERSE
inline constexpr uint32_t kFileTraverse = 0x0020;
inline constexpr uint32_t kFileDeleteChild = 0x0040;
inline constexpr uint32_t kFileReadAttributes = 0x0080;
inline constexpr uint32_t kFileWriteAttributes = 0x0100;
inline constexpr uint32_t kDelete = 0x00010000;
inline constexpr uint32_t kReadControl = 0x00020000;
inline constexpr uint32_t kWriteDac = 0x00040000;
inline constexpr uint32_t kWriteOwner = 0x00080000;
inline constexpr uint32_t kStandardRightsRequired = 0x000F0000;
inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kAccessSystemSecurity = 0x01000000;
inline constexpr uint32_t kMaximumAllowed = 0x02000000;
inline constexpr uint32_t kGenericAll = 0x10000000;
inline constexpr uint32_t kGenericExecute = 0x20000000;
inline constexpr uint32_t kGenericWrite = 0x40000000;
inline constexpr uint32_t kGenericRead = 0x80000000;
inline constexpr uint32_t kFileAllAccess = 0x001F01FF;
inline constexpr uint32_t kFileGenericRead = 0x00120089;
inline constexpr uint32_t kFileGenericWrite = 0x00120116;
inline constexpr uint32_t kFileGenericExecute = 0x001200A0;
}  // namespace pexo::win
