/*
 * Converts security descriptors to and from SDDL text, with one set of code tables serving both
 * directions so that they agree. Reading goes through Parser, which walks the text once from left
 * to right, fills a descriptor section by section and stops at the first error. Writing joins the
 * requested parts, with WriteAcl producing each list. The SID and rights helpers are shared by
 * these paths and can also be called on their own.
 */
#include "core/platform/sddl.h"

#include <array>
#include <charconv>

namespace pexo::win {
namespace {

// Checked before parsing starts; the binary size of the lists has a separate limit at the end of
// Run.
constexpr size_t kMaxSddl = 64 * 1024;

// Wraps the reason around kInvalidSecurityDescr, so callers can test one code for malformed text
// whatever the detail says.
Status BadSddl(std::string_view why) {
  return Annotate(std::string("SDDL: ") + std::string(why),
                  Win32Error(win32::kInvalidSecurityDescr, "ConvertStringSecurityDescriptorToSecurityDescriptor"));
}

// Holds a function instead of a Sid, so the SID is made only when an entry is looked up or
// compared.
struct AliasEntry {
  const char* alias;
  Sid (*sid)();
};

// Built on the first call and shared afterwards. SidFromSddl searches it by alias and SidAlias by
// SID, so one row serves both; where two rows gave the same SID, the earlier would be written. The
// array size must follow the number of rows: a spare row would hold null pointers.
const std::array<AliasEntry, 32>& Aliases() {
  static const std::array<AliasEntry, 32> table = {{
      {"SY", sids::LocalSystem},         {"BA", sids::Administrators},    {"BU", sids::Users},
      {"BG", sids::Guests},              {"PU", sids::PowerUsers},        {"BO", sids::BackupOperators},
      {"AU", sids::AuthenticatedUsers},  {"LS", sids::LocalService},      {"NS", sids::NetworkService},
      {"WD", sids::Everyone},            {"CO", sids::CreatorOwner},      {"CG", sids::CreatorGroup},
      {"OW", sids::OwnerRights},         {"NU", sids::Network},           {"IU", sids::Interactive},
      {"SU", sids::Service},             {"AN", sids::Anonymous},         {"PS", sids::PrincipalSelf},
      {"RC", sids::Restricted},          {"WR", sids::WriteRestricted},   {"AC", sids::AllAppPackages},
      {"LW", sids::LowIntegrity},        {"ME", sids::MediumIntegrity},   {"MP", sids::MediumPlusIntegrity},
      {"HI", sids::HighIntegrity},       {"SI", sids::SystemIntegrity},   {"AO", [] { return Sid::Make(5, {32, 548}).value(); }},
      {"SO", [] { return Sid::Make(5, {32, 549}).value(); }},             {"PO", [] { return Sid::Make(5, {32, 550}).value(); }},
      {"RE", [] { return Sid::Make(5, {32, 552}).value(); }},             {"RD", [] { return Sid::Make(5, {32, 555}).value(); }},
      {"NO", [] { return Sid::Make(5, {32, 556}).value(); }},
  }};
  return table;
}

struct RightCode {
  const char* code;
  uint32_t mask;
};

// Single-bit codes in ascending bit order, as Windows writes them.
constexpr RightCode kBitCodes[] = {
    {"CC", 0x1},        {"DC", 0x2},        {"LC", 0x4},        {"SW", 0x8},        {"RP", 0x10},
    {"WP", 0x20},       {"DT", 0x40},       {"LO", 0x80},       {"CR", 0x100},      {"SD", kDelete},
    {"RC", kReadControl},           {"WD", kWriteDac},              {"WO", kWriteOwner},
    {"GA", kGenericAll},            {"GX", kGenericExecute},        {"GW", kGenericWrite},
    {"GR", kGenericRead},
};
// Whole-mask aliases, preferred when the mask equals one exactly.
constexpr RightCode kAliasCodes[] = {
    {"FA", kFileAllAccess}, {"FR", kFileGenericRead}, {"FW", kFileGenericWrite},
    {"FX", kFileGenericExecute}, {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
};
// Labels need their own table because their policy bits share low mask values with ordinary
// rights: bit 0x1 is NW in a label but CC elsewhere.
constexpr RightCode kLabelCodes[] = {
    {"NW", label_policy::kNoWriteUp}, {"NR", label_policy::kNoReadUp}, {"NX", label_policy::kNoExecuteUp}};

struct FlagCode {
  const char* code;
  uint8_t flag;
};
// WriteAcl emits flags in this order, while the parser takes them in any order. FA and SA here are
// audit flags; FA in the rights field is a different code, looked up in a different table.
constexpr FlagCode kAceFlagCodes[] = {
    {"OI", ace_flags::kObjectInherit}, {"CI", ace_flags::kContainerInherit}, {"NP", ace_flags::kNoPropagateInherit},
    {"IO", ace_flags::kInheritOnly},   {"ID", ace_flags::kInherited},         {"SA", ace_flags::kSuccessfulAccess},
    {"FA", ace_flags::kFailedAccess},
};

struct TypeCode {
  const char* code;
  AceType type;
};
// ReadAce compares the whole field with these codes, so "A" does not match the start of "AU".
constexpr TypeCode kTypeCodes[] = {
    {"A", AceType::kAccessAllowed},
    {"D", AceType::kAccessDenied},
    {"AU", AceType::kSystemAudit},
    {"ML", AceType::kMandatoryLabel},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Adds context but keeps the SID's own status inside, so a bad SID stays distinguishable from
// other bad text.
Result<Sid> ParseSidPart(std::string_view text) {
  auto r = SidFromSddl(text);
  if (!r.ok()) return Annotate("SDDL", r.status());
  return r;
}

// A single-use cursor over text it does not own: s_ must stay valid until Run returns. pos_ only
// moves forward, and each reader leaves it just past what it consumed.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Sections may come in any order, each at most once, and all are optional, so empty text gives a
  // descriptor with nothing set. For "O:SYD:P(A;;FA;;;SY)" the first pass reads the owner, and the
  // second reads flag P and one entry.
  Result<SecurityDescriptor> Run() {
    SecurityDescriptor sd;
    uint8_t seen = 0;
    while (pos_ < s_.size()) {
      if (pos_ + 1 >= s_.size() || s_[pos_ + 1] != ':') return BadSddl("expected O:, G:, D: or S:");
      char section = s_[pos_];
      pos_ += 2;
      // One bit per section: after "O:" and "D:" `seen` is 1 | 4 = 5, and a second "D:" is refused
      // because 5 & 4 is not 0.
      uint8_t bit = section == 'O' ? 1 : section == 'G' ? 2 : section == 'D' ? 4 : section == 'S' ? 8 : 0;
      if (bit == 0) return BadSddl("unknown section");
      if (seen & bit) return BadSddl("repeated section");
      seen |= bit;
      if (section == 'O' || section == 'G') {
        PEXO_ASSIGN_OR_RETURN(Sid sid, ReadSid());
        (section == 'O' ? sd.owner : sd.group) = sid;
        continue;
      }
      bool dacl = section == 'D';
      uint16_t control = 0;
      bool null_list = false;
      // The NextSection test lets an empty list end here: in "D:S:" the S opens a new section and
      // is not an unknown flag.
      while (pos_ < s_.size() && s_[pos_] != '(' && !NextSection()) {
        if (Take("NO_ACCESS_CONTROL")) {
          null_list = true;
        } else if (Take("P")) {
          control |= dacl ? sd_control::kDaclProtected : sd_control::kSaclProtected;
        } else if (Take("AI")) {
          control |= dacl ? sd_control::kDaclAutoInherited : sd_control::kSaclAutoInherited;
        } else if (Take("AR")) {
          control |= dacl ? sd_control::kDaclAutoInheritReq : sd_control::kSaclAutoInheritReq;
        } else {
          return BadSddl("unknown list flag");
        }
      }
      Acl acl;
      while (pos_ < s_.size() && s_[pos_] == '(') {
        PEXO_ASSIGN_OR_RETURN(Ace ace, ReadAce(dacl));
        acl.push_back(std::move(ace));
      }
      // A null list and an empty list are opposites in a DACL: null grants everyone access, empty
      // grants none. Text that claims null and still has entries is therefore refused.
      if (null_list && !acl.empty()) return BadSddl("NO_ACCESS_CONTROL with entries");
      sd.control |= control;
      if (dacl) {
        // "D:" alone gives a present list without entries, while "D:NO_ACCESS_CONTROL" gives a
        // present list without a value.
        sd.SetDacl(null_list ? std::nullopt : std::optional<Acl>(std::move(acl)));
      } else {
        sd.SetSacl(null_list ? std::nullopt : std::optional<Acl>(std::move(acl)));
      }
      // Catches flags placed after the entries, as in "D:(A;;FA;;;SY)P".
      if (pos_ < s_.size() && !NextSection()) return BadSddl("unexpected text after list");
    }
    // An ACL header keeps its size in 16 bits, so a larger list has no binary form. Missing and
    // null lists are measured as empty.
    if (AclToBinary(sd.dacl.value_or(Acl{})).size() > 0xFFFF || AclToBinary(sd.sacl.value_or(Acl{})).size() > 0xFFFF) {
      return BadSddl("list larger than 64 KiB");
    }
    return sd;
  }

 private:
  // Looks ahead without moving pos_. The colon is what separates a section letter from the same
  // letter inside other text.
  bool NextSection() const {
    return pos_ + 1 < s_.size() && s_[pos_ + 1] == ':' &&
           (s_[pos_] == 'O' || s_[pos_] == 'G' || s_[pos_] == 'D' || s_[pos_] == 'S');
  }
  // Moves only on a full match, so the caller can try the next word at the same place.
  bool Take(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An owner or group: "S-1-..." up to the next section, or a two-letter alias.
  Result<Sid> ReadSid() {
    if (s_.substr(pos_, 2) == "S-") {
      size_t end = pos_ + 2;
      while (end < s_.size() && (IsDigit(s_[end]) || s_[end] == '-' || s_[end] == 'x' || s_[end] == 'X' ||
                                 (s_[end] >= 'a' && s_[end] <= 'f') || (s_[end] >= 'A' && s_[end] <= 'F'))) {
        // "D:" after a SID: stop before the section letter.
        if (s_[end] == 'D' && end + 1 < s_.size() && s_[end + 1] == ':') break;
        end++;
      }
      auto r = ParseSidPart(s_.substr(pos_, end - pos_));
      pos_ = end;
      return r;
    }
    // Exactly two characters are taken, so in "O:BAG:SY" the owner is BA and the next section
    // starts at G.
    auto r = ParseSidPart(s_.substr(pos_, 2));
    pos_ += 2;
    return r;
  }

  // Expects pos_ on the opening parenthesis and moves it past the closing one before the fields
  // are checked. `dacl` tells which list the entry is in, since that decides the types it may
  // have.
  Result<Ace> ReadAce(bool dacl) {
    size_t close = s_.find(')', pos_);
    if (close == std::string_view::npos) return BadSddl("unterminated entry");
    std::string_view body = s_.substr(pos_ + 1, close - pos_ - 1);
    pos_ = close + 1;
    std::vector<std::string_view> f;
    // Empty fields are kept: "A;OICI;FA;;;SY" splits into six, with the fourth and fifth empty.
    // substr clamps the npos length, so the last field runs to the end.
    while (true) {
      size_t semi = body.find(';');
      f.push_back(body.substr(0, semi));
      if (semi == std::string_view::npos) break;
      body.remove_prefix(semi + 1);
    }
    if (f.size() != 6) return BadSddl("an entry has six fields");
    Ace ace;
    bool known = false;
    for (const auto& t : kTypeCodes) {
      if (f[0] == t.code) {
        ace.type = t.type;
        known = true;
      }
    }
    if (!known) return BadSddl("unsupported entry type");
    bool audit_like = ace.type == AceType::kSystemAudit || ace.type == AceType::kMandatoryLabel;
    // Audit and label entries belong in S:, allow and deny entries in D:. The two booleans are
    // equal exactly when an entry is in the wrong list.
    if (audit_like == dacl) return BadSddl("entry type does not belong to this list");
    std::string_view flags = f[1];
    // Takes two characters per round, so "OICI" becomes OI and CI. A lone last letter matches no
    // code and is refused.
    while (!flags.empty()) {
      bool ok = false;
      for (const auto& fc : kAceFlagCodes) {
        if (flags.substr(0, 2) == fc.code) {
          if (ace.flags & fc.flag) return BadSddl("repeated entry flag");
          ace.flags |= fc.flag;
          flags.remove_prefix(2);
          ok = true;
          break;
        }
      }
      if (!ok) return BadSddl("unknown entry flag");
    }
    // Needs ace.type to be set already, because the type picks the rights table.
    auto mask = AccessMaskFromSddl(f[2], ace.type);
    if (!mask.ok()) return mask.status();
    ace.mask = *mask;
    if (!f[3].empty() || !f[4].empty()) return BadSddl("object entries are not supported");
    if (f[5].empty()) return BadSddl("entry without SID");
    PEXO_ASSIGN_OR_RETURN(ace.sid, ParseSidPart(f[5]));
    if (ace.type == AceType::kMandatoryLabel && !sids::IsIntegrityLabel(ace.sid)) {
      return BadSddl("mandatory label entry must name an integrity level");
    }
    return ace;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// The inverse of Run's list branch: flags first, then either NO_ACCESS_CONTROL or the entries. An
// empty list writes no entries, which keeps it distinct from a null one when read back.
std::string WriteAcl(uint16_t control, bool dacl, const std::optional<Acl>& acl) {
  std::string out = dacl ? "D:" : "S:";
  if (control & (dacl ? sd_control::kDaclProtected : sd_control::kSaclProtected)) out += "P";
  if (control & (dacl ? sd_control::kDaclAutoInheritReq : sd_control::kSaclAutoInheritReq)) out += "AR";
  if (control & (dacl ? sd_control::kDaclAutoInherited : sd_control::kSaclAutoInherited)) out += "AI";
  if (!acl) {
    out += "NO_ACCESS_CONTROL";
    return out;
  }
  for (const Ace& ace : *acl) {
    out += '(';
    for (const auto& t : kTypeCodes) {
      if (t.type == ace.type) out += t.code;
    }
    out += ';';
    for (const auto& fc : kAceFlagCodes) {
      if (ace.flags & fc.flag) out += fc.code;
    }
    out += ';';
    out += AccessMaskToSddl(ace.mask, ace.type);
    out += ";;;";
    out += SidToSddl(ace.sid);
    out += ')';
  }
  return out;
}

}  // namespace

// Two characters are always treated as an alias, matched in upper case only; other lengths go to
// Sid::Parse.
Result<Sid> SidFromSddl(std::string_view text) {
  if (text.size() == 2) {
    for (const auto& a : Aliases()) {
      if (text == a.alias) return a.sid();
    }
    return Annotate("unknown SID alias " + std::string(text), Win32Error(win32::kInvalidSid, "ConvertStringSidToSid"));
  }
  return Sid::Parse(text);
}

std::optional<std::string> SidAlias(const Sid& sid) {
  for (const auto& a : Aliases()) {
    if (a.sid() == sid) return std::string(a.alias);
  }
  return std::nullopt;
}

std::string SidToSddl(const Sid& sid) {
  auto alias = SidAlias(sid);
  return alias ? *alias : sid.ToString();
}

// Codes are used only if together they cover the whole mask. 0x3 becomes "CCDC", but 0x100001
// becomes "0x100001", since no single-bit code has 0x100000. 0x20019 becomes "KR" because exact
// aliases are tried first. Mask 0 matches nothing and gives "0x0".
std::string AccessMaskToSddl(uint32_t mask, AceType type) {
  if (type == AceType::kMandatoryLabel) {
    std::string out;
    uint32_t left = mask;
    for (const auto& c : kLabelCodes) {
      if (mask & c.mask) {
        out += c.code;
        left &= ~c.mask;
      }
    }
    if (left == 0 && !out.empty()) return out;
  } else {
    for (const auto& c : kAliasCodes) {
      if (mask == c.mask) return c.code;
    }
    std::string out;
    uint32_t left = mask;
    for (const auto& c : kBitCodes) {
      if (mask & c.mask) {
        out += c.code;
        left &= ~c.mask;
      }
    }
    if (left == 0 && !out.empty()) return out;
  }
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", mask);
  return buf;
}

// A leading digit selects the numeric form; anything else is read as two-letter codes whose masks
// are combined, so "CCDC" gives 0x1 | 0x2 = 0x3.
Result<uint32_t> AccessMaskFromSddl(std::string_view text, AceType type) {
  if (text.empty()) return BadSddl("empty rights");
  if (IsDigit(text[0])) {
    int base = 10;
    std::string_view digits = text;
    // "0x1F" is 31, "010" is 8 and "10" is 10. The length tests leave "0" as decimal zero and send
    // a bare "0x" to the octal branch, where the x is refused.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      base = 16;
      digits.remove_prefix(2);
    } else if (digits.size() > 1 && digits[0] == '0') {
      base = 8;
      digits.remove_prefix(1);
    }
    uint32_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    // The end pointer must reach the end of the text, which rejects trailing characters such as
    // "12z"; ec reports values beyond 32 bits.
    if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return BadSddl("bad numeric rights");
    return v;
  }
  if (text.size() % 2 != 0) return BadSddl("bad rights");
  uint32_t mask = 0;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view code = text.substr(i, 2);
    bool ok = false;
    auto try_table = [&](const auto& table) {
      for (const auto& c : table) {
        if (code == c.code) {
          mask |= c.mask;
          ok = true;
          return;
        }
      }
    };
    if (type == AceType::kMandatoryLabel) {
      try_table(kLabelCodes);
    } else {
      try_table(kAliasCodes);
      if (!ok) try_table(kBitCodes);
    }
    if (!ok) return BadSddl("unknown rights code");
  }
  return mask;
}

Result<SecurityDescriptor> SddlToSecurityDescriptor(std::string_view sddl) {
  if (sddl.size() > kMaxSddl) return BadSddl("text longer than 64 KiB");
  return Parser(sddl).Run();
}

// A part is written only if `info` asks for it and the descriptor has it, so absent parts leave no
// trace in the text.
std::string SecurityDescriptorToSddl(const SecurityDescriptor& sd, uint32_t info) {
  std::string out;
  if ((info & secinfo::kOwner) && sd.owner) out += "O:" + SidToSddl(*sd.owner);
  if ((info & secinfo::kGroup) && sd.group) out += "G:" + SidToSddl(*sd.group);
  if ((info & secinfo::kDacl) && sd.dacl_present()) out += WriteAcl(sd.control, true, sd.dacl);
  if ((info & (secinfo::kSacl | secinfo::kLabel)) && sd.sacl_present()) {
    std::optional<Acl> sacl = sd.sacl;
    // When the label is asked for without the full SACL, other entries are removed from a copy and
    // `sd` stays as it was. The list flags are still written.
    if (sacl && !(info & secinfo::kSacl)) {
      std::erase_if(*sacl, [](const Ace& a) { return a.type != AceType::kMandatoryLabel; });
    }
    out += WriteAcl(sd.control, false, sacl);
  }
  return out;
}

}  // namespace pexo::win
