// Conversion between security descriptors and their SDDL text:
//   O:<sid> G:<sid> D:<flags><aces> S:<flags><aces>
// flags P, AR, AI and NO_ACCESS_CONTROL (a null list); ACEs
// "(type;flags;rights;;;sid)" with types A, D, AU and ML, flags OI CI NP IO
// ID SA FA, rights as codes (GA GR GW GX RC SD WD WO CC DC LC SW RP WP DT LO
// CR FA FR FW FX KA KR KW KX, and NW NR NX for labels) or a number (0x hex,
// leading-zero octal or decimal), SIDs as "S-1-..." or two-letter aliases.
// Object and conditional ACEs are not supported (error 1338).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/security.h"
#include "core/platform/sid.h"

namespace pexo::win {

// ConvertStringSecurityDescriptorToSecurityDescriptor. Error 1338 for bad
// text (1337 inside for a bad SID); at most 64 KiB of text.
Result<SecurityDescriptor> SddlToSecurityDescriptor(std::string_view sddl);

// ConvertSecurityDescriptorToStringSecurityDescriptor for the parts `info`
// names (secinfo bits; the default writes owner, group, DACL and SACL).
// Known SIDs are written as aliases, rights as codes when a code or a set of
// codes says exactly the mask, otherwise as lower-case hexadecimal.
std::string SecurityDescriptorToSddl(const SecurityDescriptor& sd,
                                     uint32_t info = secinfo::kOwner | secinfo::kGroup | secinfo::kDacl |
                                                     secinfo::kSacl);

// ConvertStringSidToSid: "S-1-..." or a two-letter alias ("SY", "BA", ...).
Result<Sid> SidFromSddl(std::string_view text);
// The alias of a SID, if it has one.
std::optional<std::string> SidAlias(const Sid& sid);
// Alias or "S-1-..." text.
std::string SidToSddl(const Sid& sid);

// The rights part of an ACE.
std::string AccessMaskToSddl(uint32_t mask, AceType type = AceType::kAccessAllowed);
Result<uint32_t> AccessMaskFromSddl(std::string_view text, AceType type = AceType::kAccessAllowed);

}  // namespace pexo::win
