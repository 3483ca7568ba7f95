/*
 * Builds the standard tokens, answers membership questions about them, and converts a token to and
 * from its line-based text. The builders fill a Token directly, with ServiceLike as the common
 * base of the service accounts and DefaultDacl deriving the access list from the owner.
 * FormatToken writes a version line and then one key per line; ParseToken accepts only that shape
 * and returns an error at the first line that breaks it. A key added to one of the two must be
 * added to the other.
 */
#include "core/platform/token.h"

#include <charconv>

#include "core/platform/sddl.h"

namespace pexo::win {
namespace {

constexpr size_t kMaxTokenText = 64 * 1024;
constexpr size_t kMaxEntries = 256;

// Gives each parse failure the same Win32 error, with the reason in the annotation.
Status BadToken(std::string_view why) {
  return Annotate(std::string("token record: ") + std::string(why),
                  Win32Error(win32::kInvalidSecurityDescr, "read token"));
}

Acl DefaultDacl(const Sid& owner) {
  Acl acl{Ace{AceType::kAccessAllowed, 0, kGenericAll, owner}};
  // SYSTEM gets its own entry only when it is not the owner already, which avoids a duplicate.
  if (owner != sids::LocalSystem()) acl.push_back(Ace{AceType::kAccessAllowed, 0, kGenericAll, sids::LocalSystem()});
  return acl;
}

// Common shape of the service accounts: session 0, system integrity, and the account itself as
// owner and primary group. The elevation fields keep their defaults, kDefault and false.
Token ServiceLike(const Sid& user, std::vector<TokenGroup> extra) {
  Token t;
  t.user = user;
  t.groups = {{sids::Everyone()}, {sids::Users()}, {sids::Service()}, {sids::Local()}, {sids::AuthenticatedUsers()}};
  t.groups.insert(t.groups.end(), extra.begin(), extra.end());
  t.owner = user;
  t.primary_group = user;
  t.default_dacl = DefaultDacl(user);
  t.session_id = 0;
  t.integrity = sids::SystemIntegrity();
  return t;
}

}  // namespace

bool Token::MatchesForAllow(const Sid& sid) const {
  if (sid == user) return true;
  for (const TokenGroup& g : groups) {
    // The search goes on past an entry that is not enabled, so a later enabled entry with the same
    // SID still counts.
    if (g.sid == sid && g.enabled()) return true;
  }
  return false;
}

// Differs from MatchesForAllow only for deny-only groups: with a filtered administrator's token,
// an entry for Administrators can deny but not allow. A group that is neither enabled nor
// deny-only matches in neither method.
bool Token::MatchesForDeny(const Sid& sid) const {
  if (sid == user) return true;
  for (const TokenGroup& g : groups) {
    if (g.sid == sid && (g.enabled() || g.deny_only())) return true;
  }
  return false;
}

bool Token::IsLocalSystem() const { return user == sids::LocalSystem(); }

bool CheckTokenMembership(const Token& token, const Sid& sid) { return token.MatchesForAllow(sid); }

Token LocalSystemToken() {
  Token t;
  t.user = sids::LocalSystem();
  t.groups = {{sids::Administrators(), group_attr::kStandard | group_attr::kOwner},
              {sids::Everyone()},
              {sids::AuthenticatedUsers()}};
  t.owner = sids::LocalSystem();
  t.primary_group = sids::LocalSystem();
  // Unlike DefaultDacl, this list gives Administrators only read and execute on objects created by
  // SYSTEM.
  t.default_dacl = {Ace{AceType::kAccessAllowed, 0, kGenericAll, sids::LocalSystem()},
                    Ace{AceType::kAccessAllowed, 0, kGenericRead | kGenericExecute,
                        sids::Administrators()}};
  t.elevated = true;
  t.session_id = 0;
  t.integrity = sids::SystemIntegrity();
  return t;
}

Token LocalServiceToken() { return ServiceLike(sids::LocalService(), {}); }
Token NetworkServiceToken() { return ServiceLike(sids::NetworkService(), {}); }

Token ServiceAccountToken(const Sid& service_sid) {
  return ServiceLike(service_sid, {{sids::AllServices()}});
}

Token UserToken(const Sid& user, bool administrator, bool elevated, uint32_t session_id) {
  Token t;
  t.user = user;
  t.groups = {{sids::Everyone()}, {sids::Local()}, {sids::Users()}, {sids::Interactive()}, {sids::AuthenticatedUsers()}};
  // Both flags are needed. With elevated but not administrator the result is a plain
  // medium-integrity token whose elevation type stays kDefault.
  bool full = administrator && elevated;
  if (administrator) {
    t.groups.push_back({sids::Administrators(), full ? (group_attr::kStandard | group_attr::kOwner)
                                                     : group_attr::kUseForDenyOnly});
    t.elevation_type = full ? ElevationType::kFull : ElevationType::kLimited;
  }
  t.elevated = full;
  t.owner = full ? sids::Administrators() : user;
  // Local accounts belong to the machine's "None" group.
  t.primary_group = user;
  // Only SIDs of the form S-1-5-21-a-b-c-rid qualify; other users keep their own SID as primary
  // group. For example, S-1-5-21-1-2-3-1001 gets the group S-1-5-21-1-2-3-513.
  if (user.authority() == 5 && !user.sub_authorities().empty() && user.sub_authorities()[0] == 21 &&
      user.sub_authorities().size() == 5) {
    std::vector<uint32_t> subs = user.sub_authorities();
    subs.back() = 513;
    t.primary_group = Sid::Make(5, subs).value();
  }
  // Must follow the choice of owner: a full token grants access to Administrators and SYSTEM,
  // without an entry for the user.
  t.default_dacl = DefaultDacl(t.owner);
  t.session_id = session_id;
  t.integrity = full ? sids::HighIntegrity() : sids::MediumIntegrity();
  return t;
}

std::string FormatToken(const Token& t) {
  std::string out = "token 1\n";
  out += "user " + t.user.ToString() + "\n";
  out += "owner " + t.owner.ToString() + "\n";
  out += "primary-group " + t.primary_group.ToString() + "\n";
  for (const TokenGroup& g : t.groups) {
    char attr[16];
    // The width is fixed because ParseToken insists on ten characters; kStandard (1 | 2 | 4) is
    // written as 0x00000007.
    snprintf(attr, sizeof attr, "0x%08x", g.attributes);
    out += "group " + g.sid.ToString() + " " + attr + "\n";
  }
  SecurityDescriptor sd;
  // Only the DACL is set and written, since ParseToken refuses a descriptor that also carries an
  // owner, group or SACL.
  sd.SetDacl(t.default_dacl);
  out += "default-dacl " + SecurityDescriptorToSddl(sd, secinfo::kDacl) + "\n";
  out += "elevation-type " + std::to_string(static_cast<int>(t.elevation_type)) + "\n";
  out += std::string("elevated ") + (t.elevated ? "1" : "0") + "\n";
  out += "session " + std::to_string(t.session_id) + "\n";
  out += "integrity " + t.integrity.ToString() + "\n";
  if (t.app_container) out += "app-container " + t.app_container->ToString() + "\n";
  for (const Sid& c : t.capabilities) out += "capability " + c.ToString() + "\n";
  return out;
}

// Keys may come in any order. The single-valued ones are tracked in a bit mask, while group and
// capability lines may repeat up to kMaxEntries each.
Result<Token> ParseToken(std::string_view text) {
  if (text.size() > kMaxTokenText) return BadToken("longer than 64 KiB");
  if (text.substr(0, 8) != "token 1\n") return BadToken("missing header");
  text.remove_prefix(8);
  Token t;
  uint32_t seen = 0;
  enum : uint32_t {
    kUser = 1, kOwner = 2, kGroup = 4, kDacl = 8, kElevType = 16, kElevated = 32, kSession = 64,
    kIntegrity = 128, kApp = 256,
  };
  auto once = [&](uint32_t bit) -> Status {
    if (seen & bit) return BadToken("repeated key");
    seen |= bit;
    return Status::Ok();
  };
  auto sid_of = [](std::string_view v) -> Result<Sid> {
    auto s = Sid::Parse(v);
    if (!s.ok()) return BadToken("bad SID");
    return s;
  };
  // Accepts plain decimal digits that fill the whole value: "12x" stops early and is refused, as
  // are a sign, a space, an empty value and a number that overflows 32 bits.
  auto number = [](std::string_view v, uint32_t max) -> Result<uint32_t> {
    uint32_t n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n > max) return BadToken("bad number");
    return n;
  };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // Demanding a newline after the last line too means that text cut off in the middle of a line
    // is refused.
    if (nl == std::string_view::npos) return BadToken("last line not terminated");
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // Only the first space separates key from value, so the value may hold further spaces, as in a
    // group line.
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return BadToken("line without value");
    std::string_view key = line.substr(0, sp), value = line.substr(sp + 1);
    if (key == "user") {
      PEXO_RETURN_IF_ERROR(once(kUser));
      PEXO_ASSIGN_OR_RETURN(t.user, sid_of(value));
    } else if (key == "owner") {
      PEXO_RETURN_IF_ERROR(once(kOwner));
      PEXO_ASSIGN_OR_RETURN(t.owner, sid_of(value));
    } else if (key == "primary-group") {
      // The kGroup bit stands for primary-group; the repeatable group lines below set no bit.
      PEXO_RETURN_IF_ERROR(once(kGroup));
      PEXO_ASSIGN_OR_RETURN(t.primary_group, sid_of(value));
    } else if (key == "group") {
      // Checked before the append, so 256 groups pass and the 257th is refused.
      if (t.groups.size() >= kMaxEntries) return BadToken("too many groups");
      size_t gsp = value.find(' ');
      if (gsp == std::string_view::npos) return BadToken("group without attributes");
      std::string_view attr = value.substr(gsp + 1);
      if (attr.size() != 10 || attr.substr(0, 2) != "0x") return BadToken("bad group attributes");
      uint32_t a = 0;
      // std::from_chars does not take a 0x prefix in base 16, so parsing starts two characters in;
      // the end check refuses non-hex characters among the eight digits.
      auto [p, ec] = std::from_chars(attr.data() + 2, attr.data() + attr.size(), a, 16);
      if (ec != std::errc() || p != attr.data() + attr.size()) return BadToken("bad group attributes");
      PEXO_ASSIGN_OR_RETURN(Sid g, sid_of(value.substr(0, gsp)));
      t.groups.push_back({std::move(g), a});
    } else if (key == "default-dacl") {
      PEXO_RETURN_IF_ERROR(once(kDacl));
      auto sd = SddlToSecurityDescriptor(value);
      // The control word must equal kDaclPresent exactly, so a DACL with further control flags,
      // such as a protected one, is refused too.
      if (!sd.ok() || !sd->dacl || sd->owner || sd->group || sd->sacl_present() || sd->control != sd_control::kDaclPresent) {
        return BadToken("bad default DACL");
      }
      t.default_dacl = *sd->dacl;
    } else if (key == "elevation-type") {
      PEXO_RETURN_IF_ERROR(once(kElevType));
      PEXO_ASSIGN_OR_RETURN(uint32_t v, number(value, 3));
      // With the upper bound of 3 passed to number, refusing 0 keeps the cast below within the
      // declared ElevationType values 1 to 3.
      if (v == 0) return BadToken("bad elevation type");
      t.elevation_type = static_cast<ElevationType>(v);
    } else if (key == "elevated") {
      PEXO_RETURN_IF_ERROR(once(kElevated));
      if (value != "0" && value != "1") return BadToken("bad elevated flag");
      t.elevated = value == "1";
    } else if (key == "session") {
      PEXO_RETURN_IF_ERROR(once(kSession));
      PEXO_ASSIGN_OR_RETURN(t.session_id, number(value, UINT32_MAX));
    } else if (key == "integrity") {
      PEXO_RETURN_IF_ERROR(once(kIntegrity));
      PEXO_ASSIGN_OR_RETURN(t.integrity, sid_of(value));
      if (!sids::IsIntegrityLabel(t.integrity)) return BadToken("integrity is not a label");
    } else if (key == "app-container") {
      PEXO_RETURN_IF_ERROR(once(kApp));
      PEXO_ASSIGN_OR_RETURN(Sid s, sid_of(value));
      t.app_container = std::move(s);
    } else if (key == "capability") {
      if (t.capabilities.size() >= kMaxEntries) return BadToken("too many capabilities");
      PEXO_ASSIGN_OR_RETURN(Sid s, sid_of(value));
      t.capabilities.push_back(std::move(s));
    } else {
      return BadToken("unknown key");
    }
  }
  // The eight required bits add up to 255; kApp is left out because app-container is optional. A
  // text without group or capability lines is accepted with empty lists.
  constexpr uint32_t kRequired = kUser | kOwner | kGroup | kDacl | kElevType | kElevated | kSession | kIntegrity;
  if ((seen & kRequired) != kRequired) return BadToken("missing key");
  return t;
}

}  // namespace pexo::win
