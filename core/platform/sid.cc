/*
 * Converts security identifiers between text, binary bytes and one in-memory value, and derives
 * service identifiers from names. Parse and FromBinary check the limits as they read and then call
 * the private constructor; Append, the well-known identifiers and ServiceSid go through Make,
 * which checks them there. ToBinary relies on those limits, since it writes the count into one
 * byte and the authority into six. Malformed SIDs are reported through InvalidSid, whereas a bad
 * service name gives an invalid-parameter error.
 */
#include "core/platform/sid.h"

#include <openssl/evp.h>

#include <charconv>

#include "core/base/text.h"

namespace pexo::win {
namespace {

Status InvalidSid(std::string_view what) { return Annotate(what, Win32Error(win32::kInvalidSid, "parse SID")); }

// One unsigned number of a SID text part; decimal, or hexadecimal after "0x"
// when `allow_hex`. Leading zeros are read as Windows reads them.
std::optional<uint64_t> ParsePart(std::string_view part, uint64_t max, bool allow_hex) {
  int base = 10;
  // A bare "0x" fails the size test, stays decimal and is then refused, because the number ends at
  // the 'x'.
  if (allow_hex && part.size() > 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    base = 16;
  }
  // The length limit counts leading zeros but not the "0x" prefix; 20 digits are enough for the
  // largest 64-bit decimal number.
  if (part.empty() || part.size() > 20) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v, base);
  // The end-pointer test refuses text such as "18x", which from_chars would otherwise read as 18.
  // It accepts no leading '+' or space, and a value over 64 bits comes back in ec.
  if (ec != std::errc() || p != part.data() + part.size() || v > max) return std::nullopt;
  return v;
}

}  // namespace

Result<Sid> Sid::Make(uint64_t authority, std::vector<uint32_t> sub_authorities) {
  if (authority > kMaxAuthority) return InvalidSid("identifier authority exceeds 48 bits");
  if (sub_authorities.size() > kMaxSubAuthorities) return InvalidSid("more than 15 sub-authorities");
  return Sid(authority, std::move(sub_authorities));
}

Result<Sid> Sid::Parse(std::string_view text) {
  // The size test comes first so that the indexing and substr stay in range. "S-1-" alone passes
  // here and fails later on its empty authority.
  if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text.substr(1, 3) != "-1-") {
    return InvalidSid("SID text must begin with S-1-");
  }
  std::string_view rest = text.substr(4);
  std::vector<std::string_view> parts;
  while (true) {
    size_t dash = rest.find('-');
    // Without another dash, substr(0, npos) takes the whole remainder. A trailing dash therefore
    // leaves an empty last part: "5-18-" gives "5", "18" and "", and ParsePart refuses the last.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // The first part is the authority, hence the extra one.
  if (parts.size() > 1 + kMaxSubAuthorities) return InvalidSid("more than 15 sub-authorities");
  auto authority = ParsePart(parts[0], kMaxAuthority, true);
  if (!authority) return InvalidSid("bad identifier authority");
  std::vector<uint32_t> subs;
  for (size_t i = 1; i < parts.size(); i++) {
    auto v = ParsePart(parts[i], UINT32_MAX, false);
    if (!v) return InvalidSid("bad sub-authority");
    subs.push_back(static_cast<uint32_t>(*v));
  }
  return Sid(*authority, std::move(subs));
}

Result<Sid> Sid::FromBinary(std::string_view b, size_t* consumed) {
  if (b.size() < 8) return InvalidSid("binary SID shorter than 8 bytes");
  if (static_cast<uint8_t>(b[0]) != 1) return InvalidSid("binary SID revision must be 1");
  size_t count = static_cast<uint8_t>(b[1]);
  if (count > kMaxSubAuthorities) return InvalidSid("more than 15 sub-authorities");
  // The count is at most 15 by now, so the length needed is at most 68 bytes.
  if (b.size() < 8 + 4 * count) return InvalidSid("binary SID truncated");
  uint64_t authority = 0;
  for (int i = 2; i < 8; i++) authority = (authority << 8) | static_cast<uint8_t>(b[i]);
  std::vector<uint32_t> subs(count);
  for (size_t i = 0; i < count; i++) {
    // Bytes are read as unsigned, because a plain char of 0x80 or more could sign-extend and spoil
    // the higher bits.
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + 8 + 4 * i);
    subs[i] = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  }
  // Written on success only; bytes after the SID are ignored, so a caller can step on to what
  // follows.
  if (consumed) *consumed = 8 + 4 * count;
  return Sid(authority, std::move(subs));
}

std::string Sid::ToString() const {
  std::string out = "S-1-";
  // Authorities of 2^32 and above print as 12 hexadecimal digits: 281474976710655 becomes
  // 0xFFFFFFFFFFFF, which Parse reads back.
  if (authority_ >= (uint64_t{1} << 32)) {
    char buf[24];
    snprintf(buf, sizeof buf, "0x%012llX", static_cast<unsigned long long>(authority_));
    out += buf;
  } else {
    out += std::to_string(authority_);
  }
  for (uint32_t s : subs_) {
    out += '-';
    out += std::to_string(s);
  }
  return out;
}

std::string Sid::ToBinary() const {
  std::string out;
  out.reserve(Length());
  out.push_back(1);
  out.push_back(static_cast<char>(subs_.size()));
  // Starting at shift 40 writes the highest of the six bytes first, so authority 5 becomes 00 00
  // 00 00 00 05.
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<char>((authority_ >> shift) & 0xff));
  for (uint32_t s : subs_) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((s >> (8 * i)) & 0xff));
  }
  return out;
}

// Works on a copy and leaves this SID unchanged; Make refuses a sixteenth sub-authority.
Result<Sid> Sid::Append(uint32_t rid) const {
  std::vector<uint32_t> subs = subs_;
  subs.push_back(rid);
  return Make(authority_, std::move(subs));
}

bool Sid::IsInDomain(const Sid& domain) const {
  // The size test also keeps std::equal in range, since it reads as many elements of subs_ as the
  // domain has.
  if (authority_ != domain.authority_ || subs_.size() != domain.subs_.size() + 1) return false;
  return std::equal(domain.subs_.begin(), domain.subs_.end(), subs_.begin());
}

namespace sids {
namespace {
// Callers pass constants within the limits of Make, so the result holds a value.
Sid Known(uint64_t authority, std::vector<uint32_t> subs) { return Sid::Make(authority, std::move(subs)).value(); }
}  // namespace

Sid Null() { return Known(0, {0}); }
Sid Everyone() { return Known(1, {0}); }
Sid Local() { return Known(2, {0}); }
Sid CreatorOwner() { return Known(3, {0}); }
Sid CreatorGroup() { return Known(3, {1}); }
Sid OwnerRights() { return Known(3, {4}); }
Sid Network() { return Known(5, {2}); }
Sid Interactive() { return Known(5, {4}); }
Sid Service() { return Known(5, {6}); }
Sid Anonymous() { return Known(5, {7}); }
Sid PrincipalSelf() { return Known(5, {10}); }
Sid AuthenticatedUsers() { return Known(5, {11}); }
Sid Restricted() { return Known(5, {12}); }
Sid WriteRestricted() { return Known(5, {33}); }
Sid LocalSystem() { return Known(5, {18}); }
Sid LocalService() { return Known(5, {19}); }
Sid NetworkService() { return Known(5, {20}); }
Sid Administrators() { return Known(5, {32, 544}); }
Sid Users() { return Known(5, {32, 545}); }
Sid Guests() { return Known(5, {32, 546}); }
Sid PowerUsers() { return Known(5, {32, 547}); }
Sid BackupOperators() { return Known(5, {32, 551}); }
Sid AllServices() { return Known(5, {80, 0}); }
Sid TrustedInstaller() {
  return Known(5, {80, 956008885u, 3418522649u, 1831038044u, 1853292631u, 2271478464u});
}
Sid AllAppPackages() { return Known(15, {2, 1}); }
Sid UntrustedIntegrity() { return Known(16, {0}); }
Sid LowIntegrity() { return Known(16, {4096}); }
Sid MediumIntegrity() { return Known(16, {8192}); }
Sid MediumPlusIntegrity() { return Known(16, {8448}); }
Sid HighIntegrity() { return Known(16, {12288}); }
Sid SystemIntegrity() { return Known(16, {16384}); }
// Only the shape is tested, not the level, so S-1-16-5 counts as a label too.
bool IsIntegrityLabel(const Sid& sid) { return sid.authority() == 16 && sid.sub_authorities().size() == 1; }
}  // namespace sids

Result<Sid> ServiceSid(std::string_view service_name) {
  if (service_name.empty()) return Win32Error(win32::kInvalidParameter, "service SID: empty service name");
  if (!ValidUtf8(service_name)) return Win32Error(win32::kInvalidParameter, "service SID: name is not UTF-8");
  std::string utf16;
  for (size_t i = 0; i < service_name.size();) {
    Rune r = DecodeRune(service_name, i);
    i += r.length;
    char32_t c = r.value;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    // Writes the low byte first by hand, so the hashed bytes don't depend on the machine's byte
    // order.
    auto put = [&](uint16_t u) {
      utf16.push_back(static_cast<char>(u & 0xff));
      utf16.push_back(static_cast<char>(u >> 8));
    };
    // Code points above the 16-bit range become a surrogate pair: U+1F600 leaves 0xF600, which
    // gives D83D and DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (c >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (c & 0x3ff)));
    } else {
      put(static_cast<uint16_t>(c));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The length check guards the loop below, which reads exactly 20 digest bytes as five words.
  if (EVP_Digest(utf16.data(), utf16.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    return Error("service SID: SHA-1 failed");
  }
  std::vector<uint32_t> subs{80};
  for (int i = 0; i < 5; i++) {
    const unsigned char* p = digest + 4 * i;
    subs.push_back(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
  }
  return Sid::Make(5, std::move(subs));
}

}  // namespace pexo::win
