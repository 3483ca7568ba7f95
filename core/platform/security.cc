/*
 * Works on security descriptors as plain values: converts them to and from the binary
 * self-relative form, decides access for a token, and builds the lists of new or changed objects.
 * Creation and re-inheritance both derive the parent's share in InheritedEntries and join it to
 * the explicit entries in WithInherited. The present bits in the control word and the optional
 * lists together tell an absent list from a null or an empty one, which is why SetDacl and SetSacl
 * change both at once. Descriptors passed in as arguments are not modified; results are new
 * values.
 */
#include "core/platform/security.h"

#include <algorithm>

#include "core/platform/token.h"

namespace pexo::win {
namespace {

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Each byte goes through uint8_t first, because a signed char of 0x80 or more would sign-extend
// and spoil the upper bits. The caller must have checked that at + 1 lies inside b.
uint16_t Get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(std::string_view b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} | uint32_t{static_cast<uint8_t>(b[at + 1])} << 8 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 16 | uint32_t{static_cast<uint8_t>(b[at + 3])} << 24;
}

Status BadAcl(std::string_view why) { return Annotate(why, Win32Error(win32::kInvalidAcl, "read ACL")); }
Status BadSd(std::string_view why) {
  return Annotate(why, Win32Error(win32::kInvalidSecurityDescr, "read security descriptor"));
}

bool IsContainerInherit(const Ace& a) { return a.flags & ace_flags::kContainerInherit; }
bool IsObjectInherit(const Ace& a) { return a.flags & ace_flags::kObjectInherit; }

}  // namespace

GenericMapping FileGenericMapping() {
  return {kFileGenericRead, kFileGenericWrite, kFileGenericExecute, kFileAllAccess};
}

uint32_t MapGenericMask(uint32_t mask, const GenericMapping& m) {
  // Generic bits are cleared before their replacements are added, so mapping a result again
  // changes nothing as long as the mapping itself holds no generic bits. With the file mapping,
  // read plus execute becomes 0x120089 | 0x1200a0 = 0x1200a9.
  uint32_t out = mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
  if (mask & kGenericRead) out |= m.read;
  if (mask & kGenericWrite) out |= m.write;
  if (mask & kGenericExecute) out |= m.execute;
  if (mask & kGenericAll) out |= m.all;
  return out;
}

void SecurityDescriptor::SetDacl(std::optional<Acl> list) {
  // Setting the bit even for nullopt is what makes a null DACL rather than an absent one. The
  // protected and auto-inherited bits keep their values, so callers adjust those themselves.
  control |= sd_control::kDaclPresent;
  dacl = std::move(list);
}

void SecurityDescriptor::SetSacl(std::optional<Acl> list) {
  control |= sd_control::kSaclPresent;
  sacl = std::move(list);
}

const Ace* SecurityDescriptor::MandatoryLabel() const {
  if (!sacl_present() || !sacl) return nullptr;
  for (const Ace& a : *sacl) {
    // Inherit-only labels are meant for children and are skipped; the first remaining one counts.
    // The pointer refers into sacl and must not be used after that list changes.
    if (a.type == AceType::kMandatoryLabel && !a.inherit_only()) return &a;
  }
  return nullptr;
}

// ---- binary forms ----

std::string AclToBinary(const Acl& acl) {
  // Entries are serialized first because the header needs their total length. One entry for
  // LocalSystem takes 20 bytes, so the list size becomes 8 + 20 = 28.
  std::string body;
  for (const Ace& a : acl) {
    body.push_back(static_cast<char>(a.type));
    body.push_back(static_cast<char>(a.flags));
    Put16(body, static_cast<uint16_t>(a.size()));
    Put32(body, a.mask);
    body += a.sid.ToBinary();
  }
  std::string out;
  out.push_back(2);
  out.push_back(0);
  Put16(out, static_cast<uint16_t>(8 + body.size()));
  Put16(out, static_cast<uint16_t>(acl.size()));
  Put16(out, 0);
  return out + body;
}

Result<Acl> AclFromBinary(std::string_view b) {
  if (b.size() < 8) return BadAcl("ACL header truncated");
  uint8_t revision = static_cast<uint8_t>(b[0]);
  if (revision != 2 && revision != 4) return BadAcl("unsupported ACL revision");
  size_t size = Get16(b, 2);
  size_t count = Get16(b, 4);
  // Bytes after the stated size are ignored, which lets the descriptor reader pass everything from
  // the list's offset to the end of its buffer. From here on size is the limit, not b.size().
  if (size < 8 || size > b.size()) return BadAcl("ACL size outside the buffer");
  Acl acl;
  size_t at = 8;
  for (size_t i = 0; i < count; i++) {
    if (at + 8 > size) return BadAcl("ACE header outside the ACL");
    size_t ace_size = Get16(b, at + 2);
    // The minimum of 16 is 4 bytes of header, 4 of mask and 8 for a SID without sub-authorities.
    // It also keeps ace_size - 8 below from wrapping.
    if (ace_size < 8 + 8 || at + ace_size > size || ace_size % 4 != 0) return BadAcl("ACE size outside the ACL");
    Ace ace;
    ace.type = static_cast<AceType>(static_cast<uint8_t>(b[at]));
    if (ace.type != AceType::kAccessAllowed && ace.type != AceType::kAccessDenied &&
        ace.type != AceType::kSystemAudit && ace.type != AceType::kMandatoryLabel) {
      return BadAcl("unsupported ACE type");
    }
    ace.flags = static_cast<uint8_t>(b[at + 1]);
    ace.mask = Get32(b, at + 4);
    size_t sid_len = 0;
    auto sid = Sid::FromBinary(b.substr(at + 8, ace_size - 8), &sid_len);
    if (!sid.ok()) return BadAcl("bad ACE SID");
    ace.sid = std::move(sid).value();
    acl.push_back(std::move(ace));
    at += ace_size;
  }
  return acl;
}

std::string SecurityDescriptorToBinary(const SecurityDescriptor& sd) {
  // Fixed header: revision at 0, control at 2, then offsets at 4, 8, 12 and 16 for owner, group,
  // SACL and DACL. An offset left at zero means no such part, so a null DACL is the present bit
  // with a zero offset.
  std::string out(20, '\0');
  out[0] = 1;
  uint16_t control = static_cast<uint16_t>(sd.control | sd_control::kSelfRelative);
  out[2] = static_cast<char>(control & 0xff);
  out[3] = static_cast<char>(control >> 8);
  auto set_offset = [&](size_t field, uint32_t value) {
    for (int i = 0; i < 4; i++) out[field + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  if (sd.owner) {
    // The current end of out is where the next part will start, so it is stored before the append.
    // A 12-byte owner starts at 20, and a DACL right after it at 32.
    set_offset(4, static_cast<uint32_t>(out.size()));
    out += sd.owner->ToBinary();
  }
  if (sd.group) {
    set_offset(8, static_cast<uint32_t>(out.size()));
    out += sd.group->ToBinary();
  }
  if (sd.sacl_present() && sd.sacl) {
    set_offset(12, static_cast<uint32_t>(out.size()));
    out += AclToBinary(*sd.sacl);
  }
  if (sd.dacl_present() && sd.dacl) {
    set_offset(16, static_cast<uint32_t>(out.size()));
    out += AclToBinary(*sd.dacl);
  }
  return out;
}

Result<SecurityDescriptor> SecurityDescriptorFromBinary(std::string_view b) {
  if (b.size() < 20) return BadSd("descriptor header truncated");
  if (static_cast<uint8_t>(b[0]) != 1) return BadSd("unsupported descriptor revision");
  uint16_t control = Get16(b, 2);
  if (!(control & sd_control::kSelfRelative)) return BadSd("descriptor is not self-relative");
  SecurityDescriptor sd;
  // Self-relative describes only the byte layout; the bit is dropped so that a value read back
  // equals the one written.
  sd.control = static_cast<uint16_t>(control & ~sd_control::kSelfRelative);
  auto read_sid = [&](size_t field, std::optional<Sid>& into) -> Status {
    uint32_t off = Get32(b, field);
    if (off == 0) return Status::Ok();
    if (off < 20 || off >= b.size()) return BadSd("SID offset outside the descriptor");
    auto sid = Sid::FromBinary(b.substr(off));
    if (!sid.ok()) return BadSd("bad SID in descriptor");
    into = std::move(sid).value();
    return Status::Ok();
  };
  PEXO_RETURN_IF_ERROR(read_sid(4, sd.owner));
  PEXO_RETURN_IF_ERROR(read_sid(8, sd.group));
  auto read_acl = [&](size_t field, bool present, std::optional<Acl>& into) -> Status {
    uint32_t off = Get32(b, field);
    // A zero offset leaves the optional empty: a null list if the present bit is set, an absent
    // one if not.
    if (off == 0) return Status::Ok();
    if (!present) return BadSd("list offset without the present flag");
    if (off < 20 || off >= b.size()) return BadSd("list offset outside the descriptor");
    auto acl = AclFromBinary(b.substr(off));
    if (!acl.ok()) return acl.status();
    into = std::move(acl).value();
    return Status::Ok();
  };
  PEXO_RETURN_IF_ERROR(read_acl(12, sd.sacl_present(), sd.sacl));
  PEXO_RETURN_IF_ERROR(read_acl(16, sd.dacl_present(), sd.dacl));
  return sd;
}

// ---- access check ----

namespace {

bool AceApplies(const Ace& ace, const Token& token, const SecurityDescriptor& sd, bool for_deny) {
  // OWNER RIGHTS stands for whoever owns the object, so the owner SID is matched in its place;
  // with no owner the entry applies to nobody.
  if (ace.sid == sids::OwnerRights()) {
    return sd.owner && (for_deny ? token.MatchesForDeny(*sd.owner) : token.MatchesForAllow(*sd.owner));
  }
  return for_deny ? token.MatchesForDeny(ace.sid) : token.MatchesForAllow(ace.sid);
}

// Rights the DACL grants to the identities `applies` accepts.
template <class Applies>
uint32_t DaclPass(const SecurityDescriptor& sd, const Token& token, const GenericMapping& m, Applies applies) {
  constexpr uint32_t kEverything = kFileAllAccess | kStandardRightsRequired | kSynchronize;
  if (!sd.dacl_present() || sd.null_dacl()) return kEverything | m.all;
  uint32_t granted = 0, denied = 0;
  bool owner_rights = false;
  for (const Ace& a : *sd.dacl) {
    // This scan has to finish before the implicit owner grant is decided: an OWNER RIGHTS entry
    // anywhere in the list, allow or deny, replaces that grant.
    if (!a.inherit_only() && a.sid == sids::OwnerRights()) owner_rights = true;
  }
  if (!owner_rights && sd.owner && applies(Ace{AceType::kAccessAllowed, 0, 0, *sd.owner}, false)) {
    granted |= kReadControl | kWriteDac;
  }
  for (const Ace& a : *sd.dacl) {
    if (a.inherit_only()) continue;
    uint32_t mask = MapGenericMask(a.mask, m);
    if (a.type == AceType::kAccessAllowed && applies(a, false)) {
      // A bit already denied is not granted, and one already granted is not denied later. Allow
      // 0x3 then deny 0x1 gives 0x3; in the reverse order the result is 0x2.
      granted |= mask & ~denied;
    } else if (a.type == AceType::kAccessDenied && applies(a, true)) {
      denied |= mask & ~granted;
    }
  }
  return granted;
}

}  // namespace

Result<uint32_t> AccessCheck(const SecurityDescriptor& sd, const Token& token, uint32_t desired,
                             const GenericMapping& m) {
  // This right depends on the token and not on the DACL, so it is kept out of wanted and added
  // back to the result.
  uint32_t privileged = desired & kAccessSystemSecurity;
  if (privileged && !token.IsLocalSystem() && !token.elevated) {
    return Win32Error(win32::kPrivilegeNotHeld, "AccessCheck: ACCESS_SYSTEM_SECURITY");
  }
  bool maximum = desired & kMaximumAllowed;
  uint32_t wanted = MapGenericMask(desired & ~(kMaximumAllowed | kAccessSystemSecurity), m);

  uint32_t granted = DaclPass(sd, token, m, [&](const Ace& a, bool deny) { return AceApplies(a, token, sd, deny); });

  if (token.app_container) {
    auto package_applies = [&](const Ace& a, bool) {
      return a.sid == *token.app_container || a.sid == sids::AllAppPackages() ||
             std::find(token.capabilities.begin(), token.capabilities.end(), a.sid) != token.capabilities.end();
    };
    // With the owner removed, this pass cannot pick up the implicit READ_CONTROL and WRITE_DAC; in
    // a DACL, the package identities need an entry for them. The two passes are then intersected,
    // so a right needs both.
    SecurityDescriptor no_owner = sd;
    no_owner.owner.reset();
    granted &= DaclPass(no_owner, token, m, package_applies);
  }

  // Mandatory integrity: objects without a label are medium, no-write-up.
  uint32_t object_level = 8192;
  uint32_t policy = label_policy::kNoWriteUp;
  if (const Ace* label = sd.MandatoryLabel()) {
    object_level = label->sid.Rid();
    policy = label->mask;
  }
  if (token.IntegrityLevel() < object_level) {
    // The file read, write and execute rights all include READ_CONTROL and SYNCHRONIZE, so
    // blocking these with the write bits would also fail a plain read. For a low token on an
    // unlabelled file, 0x1F01FF loses 0x0D0156 and leaves 0x1200A9, read and execute.
    constexpr uint32_t kKeep = kReadControl | kSynchronize;
    uint32_t blocked = 0;
    if (policy & label_policy::kNoWriteUp) {
      blocked |= m.write | kDelete | kWriteDac | kWriteOwner | kFileDeleteChild;
    }
    if (policy & label_policy::kNoReadUp) blocked |= m.read;
    if (policy & label_policy::kNoExecuteUp) blocked |= m.execute;
    granted &= ~(blocked & ~kKeep);
  }

  // Specific rights are all or nothing, even next to MAXIMUM_ALLOWED, which itself needs at least
  // one granted bit. A desired mask of 0 passes and returns 0.
  if ((wanted & granted) != wanted || (maximum && granted == 0)) {
    return Win32Error(win32::kAccessDenied, "AccessCheck");
  }
  return (maximum ? granted : wanted) | privileged;
}

// ---- inheritance ----

Acl InheritedEntries(const Acl& parent_acl, bool is_container, const Sid& owner, const Sid& group,
                     const GenericMapping& m) {
  // Each inheritable parent entry yields up to two child entries: one that applies to the child
  // and one that goes on to its descendants. The parent entry's own inherit-only flag is not
  // consulted, since it only says that the entry does not apply to the parent.
  Acl out;
  for (const Ace& p : parent_acl) {
    bool oi = IsObjectInherit(p), ci = IsContainerInherit(p);
    bool np = p.flags & ace_flags::kNoPropagateInherit;
    uint8_t keep_audit = p.flags & (ace_flags::kSuccessfulAccess | ace_flags::kFailedAccess);
    // Files take OI entries only. Directories take CI entries, and OI-only ones just to hand them
    // to files below, which NP rules out.
    if (!is_container) {
      if (!oi) continue;
    } else if (!ci && !(oi && !np)) {
      continue;
    }
    // Flags of the entry as the child holds it.
    bool effective = !is_container || ci;
    uint8_t pass_on = 0;
    if (is_container && !np) pass_on = p.flags & (ace_flags::kObjectInherit | ace_flags::kContainerInherit);
    Sid sid = p.sid;
    if (sid == sids::CreatorOwner()) sid = owner;
    if (sid == sids::CreatorGroup()) sid = group;
    uint32_t mapped = MapGenericMask(p.mask, m);
    // One entry cannot hold both the resolved owner or rights for this object and the unresolved
    // form for later children. On a directory owned by SY, a parent entry OICI GA for CREATOR
    // OWNER becomes ID FA for SY plus OICI IO ID GA for CREATOR OWNER; OICI FA for SY stays one
    // entry.
    bool needs_split = effective && pass_on && (sid != p.sid || mapped != p.mask);
    if (effective && (!pass_on || needs_split)) {
      out.push_back(Ace{p.type, static_cast<uint8_t>(ace_flags::kInherited | keep_audit), mapped, sid});
    }
    if (pass_on) {
      // This copy keeps the original mask and SID, so the owner of each later child is filled in
      // at its own level.
      if (needs_split || !effective) {
        out.push_back(Ace{p.type,
                          static_cast<uint8_t>(pass_on | ace_flags::kInheritOnly | ace_flags::kInherited | keep_audit),
                          p.mask, p.sid});
      } else {
        out.push_back(Ace{p.type, static_cast<uint8_t>(pass_on | ace_flags::kInherited | keep_audit), p.mask, p.sid});
      }
    }
  }
  return out;
}

namespace {

// Explicit entries first (each group keeps its order), then inherited ones.
Acl WithInherited(const Acl& explicit_entries, const Acl& inherited) {
  Acl out;
  for (const Ace& a : explicit_entries) {
    if (!a.inherited()) out.push_back(a);
  }
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

// One list (DACL or SACL) of a new object.
struct ListChoice {
  bool present = false;
  std::optional<Acl> acl;
  bool is_protected = false;
  bool auto_inherited = false;
};

// Picks one list by precedence: the explicit one, then what the parent passes on, then for a DACL
// the creator's default. Both parent and ex may be null.
ListChoice ChooseList(const SecurityDescriptor* parent, const SecurityDescriptor* ex, bool dacl, bool is_container,
                      const Sid& owner, const Sid& group, const Token& creator, const GenericMapping& m) {
  auto present = [dacl](const SecurityDescriptor& sd) { return dacl ? sd.dacl_present() : sd.sacl_present(); };
  auto list = [dacl](const SecurityDescriptor& sd) -> const std::optional<Acl>& { return dacl ? sd.dacl : sd.sacl; };
  uint16_t protected_bit = dacl ? sd_control::kDaclProtected : sd_control::kSaclProtected;
  Acl inherited;
  if (parent && present(*parent) && list(*parent)) {
    inherited = InheritedEntries(*list(*parent), is_container, owner, group, m);
  }
  ListChoice c;
  if (ex && present(*ex)) {
    c.present = true;
    c.is_protected = ex->control & protected_bit;
    if (!list(*ex)) return c;  // a null list stays null
    if (c.is_protected) {
      c.acl = list(*ex);
      return c;
    }
    c.acl = WithInherited(*list(*ex), inherited);
    c.auto_inherited = true;
    return c;
  }
  if (!inherited.empty()) {
    c.present = true;
    c.acl = std::move(inherited);
    c.auto_inherited = true;
    return c;
  }
  // A SACL with no source stays absent. A DACL does not, because an absent one would grant
  // everything; an empty default gives an empty list instead.
  if (dacl) {
    c.present = true;
    Acl def;
    for (Ace a : creator.default_dacl) {
      a.mask = MapGenericMask(a.mask, m);
      def.push_back(a);
    }
    c.acl = std::move(def);
  }
  return c;
}

}  // namespace

SecurityDescriptor CreateObjectSecurity(const SecurityDescriptor* parent, const SecurityDescriptor* ex,
                                        const Token& creator, bool is_container, const GenericMapping& m) {
  SecurityDescriptor sd;
  // Owner and group are settled first, since ChooseList puts them in place of CREATOR OWNER and
  // CREATOR GROUP.
  sd.owner = ex && ex->owner ? *ex->owner : creator.owner;
  sd.group = ex && ex->group ? *ex->group : creator.primary_group;
  ListChoice d = ChooseList(parent, ex, true, is_container, *sd.owner, *sd.group, creator, m);
  if (d.present) {
    sd.SetDacl(std::move(d.acl));
    if (d.is_protected) sd.control |= sd_control::kDaclProtected;
    if (d.auto_inherited) sd.control |= sd_control::kDaclAutoInherited;
  }
  ListChoice s = ChooseList(parent, ex, false, is_container, *sd.owner, *sd.group, creator, m);
  if (s.present) {
    sd.SetSacl(std::move(s.acl));
    if (s.is_protected) sd.control |= sd_control::kSaclProtected;
    if (s.auto_inherited) sd.control |= sd_control::kSaclAutoInherited;
  }
  return sd;
}

SecurityDescriptor Reinherit(const SecurityDescriptor& current, const SecurityDescriptor& parent, bool is_container,
                             const GenericMapping& m) {
  SecurityDescriptor sd = current;
  Sid owner = current.owner.value_or(sids::CreatorOwner());
  Sid group = current.group.value_or(sids::CreatorGroup());
  auto redo = [&](bool dacl) {
    bool present = dacl ? sd.dacl_present() : sd.sacl_present();
    uint16_t protected_bit = dacl ? sd_control::kDaclProtected : sd_control::kSaclProtected;
    std::optional<Acl>& list = dacl ? sd.dacl : sd.sacl;
    const std::optional<Acl>& parent_list = dacl ? parent.dacl : parent.sacl;
    bool parent_present = dacl ? parent.dacl_present() : parent.sacl_present();
    if ((sd.control & protected_bit) || (present && !list)) return;
    Acl inherited;
    if (parent_present && parent_list) inherited = InheritedEntries(*parent_list, is_container, owner, group, m);
    // Setting an empty list here would turn an absent DACL, which grants everything, into one that
    // denies everyone. A present list goes on even when nothing is inherited, so that its old ID
    // entries are dropped.
    if (!present && inherited.empty()) return;
    Acl merged = WithInherited(list.value_or(Acl{}), inherited);
    if (dacl) {
      sd.SetDacl(std::move(merged));
      sd.control |= sd_control::kDaclAutoInherited;
    } else {
      sd.SetSacl(std::move(merged));
      sd.control |= sd_control::kSaclAutoInherited;
    }
  };
  redo(true);
  redo(false);
  return sd;
}

Result<SecurityDescriptor> ApplySecurityInfo(const SecurityDescriptor& current, const SecurityDescriptor& update,
                                             uint32_t info, const SecurityDescriptor* parent, bool is_container,
                                             const GenericMapping& m) {
  auto invalid = [](std::string_view what) {
    return Annotate(what, Win32Error(win32::kInvalidParameter, "SetSecurityInfo"));
  };
  if ((info & secinfo::kProtectedDacl) && (info & secinfo::kUnprotectedDacl)) return invalid("DACL both protected and not");
  if ((info & secinfo::kProtectedSacl) && (info & secinfo::kUnprotectedSacl)) return invalid("SACL both protected and not");
  SecurityDescriptor sd = current;
  if (info & secinfo::kOwner) {
    if (!update.owner) return invalid("owner missing");
    sd.owner = update.owner;
  }
  if (info & secinfo::kGroup) {
    if (!update.group) return invalid("group missing");
    sd.group = update.group;
  }
  auto set_list = [&](bool dacl) -> Status {
    const std::optional<Acl>& given = dacl ? update.dacl : update.sacl;
    if (!(dacl ? update.dacl_present() : update.sacl_present())) return invalid("list missing");
    uint16_t prot = dacl ? sd_control::kDaclProtected : sd_control::kSaclProtected;
    uint16_t auto_bit = dacl ? sd_control::kDaclAutoInherited : sd_control::kSaclAutoInherited;
    bool make_protected = info & (dacl ? secinfo::kProtectedDacl : secinfo::kProtectedSacl);
    bool make_unprotected = info & (dacl ? secinfo::kUnprotectedDacl : secinfo::kUnprotectedSacl);
    // An explicit flag decides; with neither, the current bit stays. Entries flagged ID survive
    // only in a protected list, which takes nothing from the parent.
    bool is_protected = make_protected || (!make_unprotected && (sd.control & prot));
    std::optional<Acl> list = given;
    if (list && !is_protected) {
      std::erase_if(*list, [](const Ace& a) { return a.inherited(); });
    }
    if (dacl) {
      sd.SetDacl(std::move(list));
    } else {
      sd.SetSacl(std::move(list));
    }
    sd.control = static_cast<uint16_t>(is_protected ? (sd.control | prot) : (sd.control & ~prot));
    if (!is_protected) sd.control |= auto_bit;
    return Status::Ok();
  };
  if (info & secinfo::kDacl) PEXO_RETURN_IF_ERROR(set_list(true));
  if (info & secinfo::kSacl) {
    PEXO_RETURN_IF_ERROR(set_list(false));
  } else if (info & secinfo::kLabel) {
    // Only the label entries of the SACL are replaced.
    Acl merged;
    if (sd.sacl_present() && sd.sacl) {
      for (const Ace& a : *sd.sacl) {
        if (a.type != AceType::kMandatoryLabel) merged.push_back(a);
      }
    }
    if (update.sacl_present() && update.sacl) {
      for (const Ace& a : *update.sacl) {
        if (a.type == AceType::kMandatoryLabel) merged.push_back(a);
      }
    }
    // If update has no label, the old one is removed and the other entries stay.
    sd.SetSacl(std::move(merged));
  }
  // Runs after the protection bits are settled, because Reinherit skips protected lists. It
  // recomputes both lists, even if info names only one.
  if (parent && (info & (secinfo::kDacl | secinfo::kSacl))) return Reinherit(sd, *parent, is_container, m);
  return sd;
}

// ---- SetEntriesInAcl ----

Result<Acl> SetEntriesInAcl(const std::vector<ExplicitAccess>& entries, const Acl* old_acl) {
  // Explicit entries are edited in two buckets and inherited ones are set aside, so joining the
  // three at the end gives the canonical order. The allow bucket takes every explicit entry that
  // is not a deny, whatever its type. Requests apply in sequence, each seeing the result of those
  // before it.
  Acl deny, allow, inherited;
  if (old_acl) {
    for (const Ace& a : *old_acl) {
      if (a.inherited()) {
        inherited.push_back(a);
      } else if (a.type == AceType::kAccessDenied) {
        deny.push_back(a);
      } else {
        allow.push_back(a);
      }
    }
  }
  for (const ExplicitAccess& e : entries) {
    if (e.inheritance & ~ace_flags::kInheritanceMask) {
      return Annotate("inheritance flags", Win32Error(win32::kInvalidParameter, "SetEntriesInAcl"));
    }
    auto is_trustee = [&](const Ace& a) { return a.sid == e.trustee; };
    switch (e.mode) {
      case AccessMode::kSet:
        // Removal covers all inheritance flags, not just equal ones; with zero permissions nothing
        // is added back.
        std::erase_if(deny, is_trustee);
        std::erase_if(allow, is_trustee);
        if (e.permissions) allow.insert(allow.begin(), Ace{AceType::kAccessAllowed, e.inheritance, e.permissions, e.trustee});
        break;
      case AccessMode::kGrant: {
        for (Ace& a : deny) {
          // Only deny entries with the same inheritance flags lose the bits. Granting 0x1 against
          // a deny of 0x3 leaves a deny of 0x2 next to an allow of 0x1.
          if (is_trustee(a) && a.flags == e.inheritance) a.mask &= ~e.permissions;
        }
        std::erase_if(deny, [](const Ace& a) { return a.mask == 0; });
        bool merged = false;
        for (Ace& a : allow) {
          if (is_trustee(a) && a.flags == e.inheritance && a.type == AceType::kAccessAllowed) {
            a.mask |= e.permissions;
            merged = true;
            break;
          }
        }
        if (!merged && e.permissions) {
          allow.insert(allow.begin(), Ace{AceType::kAccessAllowed, e.inheritance, e.permissions, e.trustee});
        }
        break;
      }
      case AccessMode::kDeny: {
        // The trustee's allow entries stay as they are; explicit deny entries come first in the
        // result, so they decide the shared bits.
        bool merged = false;
        for (Ace& a : deny) {
          if (is_trustee(a) && a.flags == e.inheritance) {
            a.mask |= e.permissions;
            merged = true;
            break;
          }
        }
        if (!merged && e.permissions) {
          deny.insert(deny.begin(), Ace{AceType::kAccessDenied, e.inheritance, e.permissions, e.trustee});
        }
        break;
      }
      case AccessMode::kRevoke:
        // The request's permissions and flags play no part in the match, and the trustee's deny
        // entries stay.
        std::erase_if(allow, is_trustee);
        break;
      default:
        return Annotate("access mode", Win32Error(win32::kInvalidParameter, "SetEntriesInAcl"));
    }
  }
  Acl out = std::move(deny);
  out.insert(out.end(), allow.begin(), allow.end());
  out.insert(out.end(), inherited.begin(), inherited.end());
  return out;
}

}  // namespace pexo::win
