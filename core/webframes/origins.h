// Frame-origin lists: the one parser and canonicalizer of the origins that may
// embed the Rozoriz's Web pages in frames.
//
// Input: origins separated by white space. Output: canonical origins
// ("scheme://host[:port]", lower case, default ports dropped, IPv6 in
// brackets in compressed form) in input order, each once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::webframes {

inline constexpr size_t kMaxPolicyBytes = 8192;
inline constexpr size_t kMaxEntries = 32;
inline constexpr size_t kMaxEntryBytes = 512;
inline constexpr size_t kMaxHostnameBytes = 253;

inline constexpr char kPolicyTooLong[] = "frame origin policy exceeds its bound";
inline constexpr char kTooManyOrigins[] = "too many frame origins";
inline constexpr char kExactOriginRequired[] = "exact HTTP or HTTPS frame origins required";
inline constexpr char kScopedAddress[] = "scoped frame IP addresses are not permitted";
inline constexpr char kInvalidIpv6[] = "invalid IPv6 frame origin";
inline constexpr char kHostnameTooLong[] = "frame hostname exceeds its bound";
inline constexpr char kInvalidHostname[] = "invalid frame hostname";
inline constexpr char kAmbiguousAddress[] = "ambiguous frame IP address";
inline constexpr char kInvalidPort[] = "invalid frame origin port";

// Parses a white-space separated origin list. The first refused entry ends
// the parse with its error; no partial list is returned.
Result<std::vector<std::string>> Parse(std::string_view text);

// Unicode white space (the runes Go's unicode.IsSpace accepts).
bool IsSpace(char32_t r);
// Whether `s` holds any Unicode white space rune.
bool ContainsSpace(std::string_view s);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace pexo::webframes
