// Security identifiers: value type, text form ("S-1-5-18"), binary form
// (revision, count, 48-bit big-endian authority, little-endian 32-bit
// sub-authorities), the well-known identifiers and virtual service SIDs.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win {

class Sid {
 public:
  static constexpr size_t kMaxSubAuthorities = 15;
  static constexpr uint64_t kMaxAuthority = (uint64_t{1} << 48) - 1;

  // S-1-0 (null authority, no sub-authorities).
  Sid() = default;

  // Error 1337 when the authority exceeds 48 bits or there are more than 15
  // sub-authorities.
  static Result<Sid> Make(uint64_t authority, std::vector<uint32_t> sub_authorities);

  // The "S-1-<authority>-<sub>..." form as ConvertStringSidToSid reads it:
  // decimal parts (a hexadecimal "0x" authority is accepted too), at most 15
  // sub-authorities. Aliases such as "SY" are not read here (see sddl.h).
  static Result<Sid> Parse(std::string_view text);

  // Reads one binary SID at the front of `bytes`; `consumed` gets its length.
  static Result<Sid> FromBinary(std::string_view bytes, size_t* consumed = nullptr);

  std::string ToString() const;
  std::string ToBinary() const;
  // Length of the binary form: 8 + 4 per sub-authority.
  size_t Length() const { return 8 + 4 * subs_.size(); }

  uint64_t authority() const { return authority_; }
  const std::vector<uint32_t>& sub_authorities() const { return subs_; }
  // The last sub-authority, or 0 when there is none.
  uint32_t Rid() const { return subs_.empty() ? 0 : subs_.back(); }
  // This SID with one more sub-authority (a domain SID plus a RID).
  Result<Sid> Append(uint32_t rid) const;
  // Whether this SID is `domain` followed by exactly one more sub-authority.
  bool IsInDomain(const Sid& domain) const;

  friend bool operator==(const Sid&, const Sid&) = default;
  friend std::strong_ordering operator<=>(const Sid& a, const Sid& b) {
    if (auto c = a.authority_ <=> b.authority_; c != 0) return c;
    return a.subs_ <=> b.subs_;
  }

 private:
  Sid(uint64_t authority, std::vector<uint32_t> subs) : authority_(authority), subs_(std::move(subs)) {}

  uint64_t authority_ = 0;
  std::vector<uint32_t> subs_;
};

// Well-known identifiers.
namespace sids {
Sid Null();                      // S-1-0-0
Sid Everyone();                  // S-1-1-0 (WD)
Sid Local();                     // S-1-2-0
Sid CreatorOwner();              // S-1-3-0 (CO)
Sid CreatorGroup();              // S-1-3-1 (CG)
Sid OwnerRights();               // S-1-3-4 (OW)
Sid Network();                   // S-1-5-2 (NU)
Sid Interactive();               // S-1-5-4 (IU)
Sid Service();                   // S-1-5-6 (SU)
Sid Anonymous();                 // S-1-5-7 (AN)
Sid PrincipalSelf();             // S-1-5-10 (PS)
Sid AuthenticatedUsers();        // S-1-5-11 (AU)
Sid Restricted();                // S-1-5-12 (RC)
Sid WriteRestricted();           // S-1-5-33 (WR)
Sid LocalSystem();               // S-1-5-18 (SY)
Sid LocalService();              // S-1-5-19 (LS)
Sid NetworkService();            // S-1-5-20 (NS)
Sid Administrators();            // S-1-5-32-544 (BA)
Sid Users();                     // S-1-5-32-545 (BU)
Sid Guests();                    // S-1-5-32-546 (BG)
Sid PowerUsers();                // S-1-5-32-547 (PU)
Sid BackupOperators();           // S-1-5-32-551 (BO)
Sid AllServices();               // S-1-5-80-0
Sid TrustedInstaller();          // S-1-5-80-956008885-...
Sid AllAppPackages();            // S-1-15-2-1 (AC)
Sid UntrustedIntegrity();        // S-1-16-0
Sid LowIntegrity();              // S-1-16-4096 (LW)
Sid MediumIntegrity();           // S-1-16-8192 (ME)
Sid MediumPlusIntegrity();       // S-1-16-8448 (MP)
Sid HighIntegrity();             // S-1-16-12288 (HI)
Sid SystemIntegrity();           // S-1-16-16384 (SI)
bool IsIntegrityLabel(const Sid& sid);
}  // namespace sids

// The SID of the virtual account "NT SERVICE\<service_name>": S-1-5-80 followed
// by the five little-endian 32-bit words of the SHA-1 of the upper-cased
// UTF-16LE name. Upper-casing covers ASCII letters only. Error 87 for an empty
// name or invalid UTF-8.
Result<Sid> ServiceSid(std::string_view service_name);

}  // namespace pexo::win
