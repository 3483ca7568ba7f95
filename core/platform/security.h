// Security descriptors: access masks, entries (ACEs), lists (ACLs), the
// descriptor with owner, group, DACL and SACL, their binary self-relative
// form, the access check, Windows inheritance at creation and on change,
// and SetEntriesInAcl-style merging. Pure values; no host involved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/platform/access_rights.h"
#include "core/platform/sid.h"

namespace pexo::win {

struct Token;

// Mandatory label policy bits.
namespace label_policy {
inline constexpr uint32_t kNoWriteUp = 0x1;
inline constexpr uint32_t kNoReadUp = 0x2;
inline constexpr uint32_t kNoExecuteUp = 0x4;
}  // namespace label_policy

struct GenericMapping {
  uint32_t read;
  uint32_t write;
  uint32_t execute;
  uint32_t all;
};
// The mapping of files and directories (also used for pipes and mutexes of
// the emulation, whose specific rights are those of files).
GenericMapping FileGenericMapping();
// Replaces generic bits by the specific rights they stand for.
uint32_t MapGenericMask(uint32_t mask, const GenericMapping& mapping);

enum class AceType : uint8_t {
  kAccessAllowed = 0,
  kAccessDenied = 1,
  kSystemAudit = 2,
  kMandatoryLabel = 0x11,
};

namespace ace_flags {
inline constexpr uint8_t kObjectInherit = 0x01;
inline constexpr uint8_t kContainerInherit = 0x02;
inline constexpr uint8_t kNoPropagateInherit = 0x04;
inline constexpr uint8_t kInheritOnly = 0x08;
inline constexpr uint8_t kInherited = 0x10;
inline constexpr uint8_t kSuccessfulAccess = 0x40;
inline constexpr uint8_t kFailedAccess = 0x80;
inline constexpr uint8_t kInheritanceMask = 0x0F;
}  // namespace ace_flags

struct Ace {
  AceType type = AceType::kAccessAllowed;
  uint8_t flags = 0;
  uint32_t mask = 0;
  Sid sid;

  // Size of the entry in the binary layout: header 4, mask 4, SID.
  size_t size() const { return 8 + sid.Length(); }
  bool inherit_only() const { return flags & ace_flags::kInheritOnly; }
  bool inherited() const { return flags & ace_flags::kInherited; }
  friend bool operator==(const Ace&, const Ace&) = default;
};

using Acl = std::vector<Ace>;

namespace sd_control {
inline constexpr uint16_t kOwnerDefaulted = 0x0001;
inline constexpr uint16_t kGroupDefaulted = 0x0002;
inline constexpr uint16_t kDaclPresent = 0x0004;
inline constexpr uint16_t kDaclDefaulted = 0x0008;
inline constexpr uint16_t kSaclPresent = 0x0010;
inline constexpr uint16_t kDaclAutoInheritReq = 0x0100;
inline constexpr uint16_t kSaclAutoInheritReq = 0x0200;
inline constexpr uint16_t kDaclAutoInherited = 0x0400;
inline constexpr uint16_t kSaclAutoInherited = 0x0800;
inline constexpr uint16_t kDaclProtected = 0x1000;
inline constexpr uint16_t kSaclProtected = 0x2000;
inline constexpr uint16_t kSelfRelative = 0x8000;
}  // namespace sd_control

// What GetSecurityInfo/SetSecurityInfo read or write.
namespace secinfo {
inline constexpr uint32_t kOwner = 0x1;
inline constexpr uint32_t kGroup = 0x2;
inline constexpr uint32_t kDacl = 0x4;
inline constexpr uint32_t kSacl = 0x8;
inline constexpr uint32_t kLabel = 0x10;
inline constexpr uint32_t kUnprotectedSacl = 0x10000000;
inline constexpr uint32_t kUnprotectedDacl = 0x20000000;
inline constexpr uint32_t kProtectedSacl = 0x40000000;
inline constexpr uint32_t kProtectedDacl = 0x80000000;
}  // namespace secinfo

struct SecurityDescriptor {
  // sd_control bits. kDaclPresent/kSaclPresent say whether a list is present.
  uint16_t control = 0;
  std::optional<Sid> owner;
  std::optional<Sid> group;
  // With kDaclPresent set, an empty optional is a null DACL (everyone may do
  // everything); an empty list denies everyone.
  std::optional<Acl> dacl;
  // Audit and mandatory label entries.
  std::optional<Acl> sacl;

  bool dacl_present() const { return control & sd_control::kDaclPresent; }
  bool null_dacl() const { return dacl_present() && !dacl.has_value(); }
  bool dacl_protected() const { return control & sd_control::kDaclProtected; }
  bool sacl_present() const { return control & sd_control::kSaclPresent; }

  // Sets a present DACL (nullopt: a null DACL).
  void SetDacl(std::optional<Acl> list);
  void SetSacl(std::optional<Acl> list);
  // The mandatory label entry of the SACL that applies to the object, if any.
  const Ace* MandatoryLabel() const;

  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

// Binary self-relative form (revision 1, offsets to owner, group, SACL, DACL;
// ACL revision 2). Reading checks every size and offset (error 1338 or 1336).
std::string SecurityDescriptorToBinary(const SecurityDescriptor& sd);
Result<SecurityDescriptor> SecurityDescriptorFromBinary(std::string_view bytes);
std::string AclToBinary(const Acl& acl);
Result<Acl> AclFromBinary(std::string_view bytes);

// The access check of the emulation. `desired` may hold generic bits and
// MAXIMUM_ALLOWED. Rules: the owner implicitly holds READ_CONTROL and
// WRITE_DAC unless an OWNER RIGHTS entry applies; a missing or null DACL
// grants everything; entries are walked in order, inherit-only ones skipped,
// allow entries match the user and enabled groups, deny entries also match
// deny-only groups, and the first entry to decide a bit wins; the mandatory
// label (medium no-write-up when absent) limits a lower-integrity token; an
// AppContainer token must also be granted through its package SID, its
// capabilities or ALL APPLICATION PACKAGES. Returns the granted mask, or
// error 5 when a requested right is not granted. ACCESS_SYSTEM_SECURITY needs
// the security privilege, held by LocalSystem and elevated tokens (1314).
Result<uint32_t> AccessCheck(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                             const GenericMapping& mapping = FileGenericMapping());

// The descriptor of a new object (CreatePrivateObjectSecurityEx with
// automatic inheritance). Owner and group come from `explicit_sd` when it has
// them, else from the creator's token. DACL (the SACL likewise):
//   - explicit DACL, protected: used as given;
//   - explicit DACL, not protected: its entries followed by the entries the
//     parent passes on;
//   - no explicit DACL: the entries the parent passes on, or, when it passes
//     none, the token's default DACL.
// Inheritance: an entry with OI reaches files, with CI directories; on a
// directory an OI-only entry stays inherit-only for its files; NP stops
// further propagation; inherited entries carry ID; CREATOR OWNER/GROUP become
// the new owner/group and generic rights are mapped in entries that apply
// to the object, split from an inherit-only copy that keeps passing them on.
SecurityDescriptor CreateObjectSecurity(const SecurityDescriptor* parent, const SecurityDescriptor* explicit_sd,
                                        const Token& creator, bool is_container,
                                        const GenericMapping& mapping = FileGenericMapping());

// The entries an object inherits from `parent_acl`, already flagged ID.
Acl InheritedEntries(const Acl& parent_acl, bool is_container, const Sid& owner, const Sid& group,
                     const GenericMapping& mapping = FileGenericMapping());

// SetSecurityInfo on an object whose descriptor is `current`: takes from
// `update` the parts `info` names. A DACL that is (or stays) unprotected
// keeps its explicit entries and receives the parent's inheritable entries
// afresh (entries flagged ID in `update` are dropped); PROTECTED_DACL keeps
// exactly the given entries; without either flag the protection state is kept.
// `parent` is null for a volume root. Error 87 for an owner or list that
// `info` names but `update` lacks.
Result<SecurityDescriptor> ApplySecurityInfo(const SecurityDescriptor& current, const SecurityDescriptor& update,
                                             uint32_t info, const SecurityDescriptor* parent, bool is_container,
                                             const GenericMapping& mapping = FileGenericMapping());

// The descriptor of an existing object after its parent changed: explicit
// entries kept, inherited entries recomputed unless the list is protected.
SecurityDescriptor Reinherit(const SecurityDescriptor& current, const SecurityDescriptor& parent, bool is_container,
                             const GenericMapping& mapping = FileGenericMapping());

// SetEntriesInAcl.
enum class AccessMode : uint8_t {
  kGrant = 1,   // GRANT_ACCESS: adds rights; the trustee's deny entries lose them
  kSet = 2,     // SET_ACCESS: replaces the trustee's explicit entries
  kDeny = 3,    // DENY_ACCESS: adds a deny entry
  kRevoke = 4,  // REVOKE_ACCESS: removes the trustee's explicit allow entries
};
struct ExplicitAccess {
  uint32_t permissions = 0;
  AccessMode mode = AccessMode::kGrant;
  uint8_t inheritance = 0;  // ace_flags OI, CI, NP, IO
  Sid trustee;
};
// Merges the entries into `old_acl` (null: an empty list). The result is in
// canonical order: explicit deny, explicit allow, then the inherited entries
// as they were. Error 87 for an unknown mode or inheritance bits outside
// OI|CI|NP|IO.
Result<Acl> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* old_acl);

}  // namespace pexo::win
