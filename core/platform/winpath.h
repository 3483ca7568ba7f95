// Windows path library: lexical operations on Windows paths, portable (no
// file system access). Both '\' and '/' are separators on input; results use
// '\'. Names compare without letter case, as NTFS does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::winpath {

inline constexpr char kSeparator = '\\';

bool IsSeparator(char c);

// The leading volume of `p`: "C:" for a drive path, "\\server\share" for a
// UNC path, "\\?\C:" or "\\.\C:" for a device path naming a drive, the
// device prefix and first element ("\\.\pipe", "\\?\UNC\server\share" keeps
// the share) otherwise; "" when there is none.
std::string_view VolumeName(std::string_view p);

// Absolute: a drive with a root ("C:\x"), a UNC path or a device path.
// "C:x" (drive-relative) and "\x" (rooted, no drive) are not absolute.
bool IsAbs(std::string_view p);

// Whether `p` starts with two separators: UNC ("\\server\share") or a
// device path ("\\?\", "\\.\"). Also true for "\??\" (NT object path).
bool IsUNCOrDevice(std::string_view p);
bool IsUNC(std::string_view p);         // "\\server\share..." (not a device path)
bool IsDevicePath(std::string_view p);  // "\\?\..", "\\.\..", "\??\.."

// Lexical clean: '/' becomes '\', repeated separators collapse, "." elements
// go, ".." removes the element before it (never above the root; kept in a
// relative path that has nothing to remove). "" gives ".". The volume name is
// kept as written. A drive with nothing after it gives "C:.".
std::string Clean(std::string_view p);

// Joins non-empty elements with '\' and cleans the result. A first element
// that is only a drive ("C:") yields a drive-relative path ("C:a").
std::string Join(std::initializer_list<std::string_view> elems);
inline std::string Join(std::string_view a, std::string_view b) { return Join({a, b}); }

// All but the last element, cleaned; "C:\" for "C:\x" and for "C:\"; "." for a
// bare name.
std::string Dir(std::string_view p);
// The last element, trailing separators removed; "\" for a root; "." for "".
std::string Base(std::string_view p);
// The extension of the last element, from its last dot ("" when none).
std::string Ext(std::string_view p);
// The elements after the volume name, without empty, "." or ".." handling.
std::vector<std::string> SplitElements(std::string_view p);

// A path equal to `target` when joined to `base`, comparing names without
// letter case. Fails when the volumes differ, when one is absolute and the
// other not, or when `base` has ".." elements that cannot be matched.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Upper-cases a name the way NTFS compares names (simple Unicode upper case
// for the Latin, Greek and Cyrillic blocks; other runes unchanged). Invalid
// UTF-8 bytes are kept.
std::string FoldCase(std::string_view s);
// Case-insensitive equality of two names or paths (no cleaning).
bool EqualFold(std::string_view a, std::string_view b);
// Whether `p` is `prefix` or lies beneath it: both are cleaned, compared
// without letter case and by whole elements ("C:\ab" is not under "C:\a").
bool HasPrefixFold(std::string_view p, std::string_view prefix);

// A reserved device name: CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with the
// superscript digits ¹²³), CONIN$, CONOUT$, compared without case, with or
// without an extension and trailing spaces ("nul.txt", "COM1 ").
bool IsReservedName(std::string_view name);
// A name ending in '.' or ' ' (Windows strips these from the last element).
bool HasTrailingDotOrSpace(std::string_view name);
// The name with trailing dots and spaces removed ("." and ".." kept).
std::string TrimTrailingDotsAndSpaces(std::string_view name);

// One element a file may be created under: not empty, not "." or "..", no
// control character and none of < > : " / \ | ? *, no trailing dot or space,
// not a reserved device name, at most 255 UTF-16 units, valid UTF-8.
// Fails with Win32 error 123 (invalid name).
Status ValidateName(std::string_view name);

// A canonical local path: absolute on a drive letter ("C:\..."), equal to its
// Clean form, not UNC or device, every element valid by ValidateName.
// The volume root "C:\" passes. Fails with Win32 error 123.
Status ValidateLocalPath(std::string_view p);

// The drive letter of a drive path, upper-cased ('C'), or 0.
char DriveLetter(std::string_view p);

}  // namespace pexo::winpath
