// Authenticode through the platform seam: WinVerifyTrustEx with the generic
// verify action for one file named by its path. The answer is the LONG
// Windows returns: 0 when the file's signature is trusted for code, else one
// of the result codes below.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pexo::win {

// WINTRUST_DATA fields the product sets.
inline constexpr uint32_t kWtdUiNone = 2;
inline constexpr uint32_t kWtdRevokeNone = 0;
inline constexpr uint32_t kWtdRevokeWholeChain = 1;
inline constexpr uint32_t kWtdChoiceFile = 1;
inline constexpr uint32_t kWtdStateActionIgnore = 0;
inline constexpr uint32_t kWtdStateActionVerify = 1;
inline constexpr uint32_t kWtdStateActionClose = 2;
inline constexpr uint32_t kWtdRevocationCheckChainExcludeRoot = 0x80;
inline constexpr uint32_t kWtdDisableMd2Md4 = 0x2000;

// Result codes (HRESULT values as WinVerifyTrust returns them).
inline constexpr int32_t kTrustSuccess = 0;
inline constexpr int32_t kTrustENoSignature = static_cast<int32_t>(0x800B0100);
inline constexpr int32_t kTrustEBadDigest = static_cast<int32_t>(0x80096010);
inline constexpr int32_t kTrustESubjectFormUnknown = static_cast<int32_t>(0x800B0003);
inline constexpr int32_t kTrustEProviderUnknown = static_cast<int32_t>(0x800B0001);
inline constexpr int32_t kCertEExpired = static_cast<int32_t>(0x800B0101);
inline constexpr int32_t kCertEUntrustedRoot = static_cast<int32_t>(0x800B0109);
inline constexpr int32_t kCertEChaining = static_cast<int32_t>(0x800B010A);
inline constexpr int32_t kCertERevoked = static_cast<int32_t>(0x800B010C);
inline constexpr int32_t kCertEWrongUsage = static_cast<int32_t>(0x800B0110);
inline constexpr int32_t kCryptERevocationOffline = static_cast<int32_t>(0x80092013);
inline constexpr int32_t kCryptEFileError = static_cast<int32_t>(0x80092003);
inline constexpr int32_t kErrorInvalidParameter = 87;

enum class TrustAction { kGenericVerifyV2 };

// The WINTRUST_DATA of one file. `state` is the verification state a
// verify call leaves for the close call.
struct WinTrustData {
  uint32_t ui_choice = kWtdUiNone;
  uint32_t revocation_checks = kWtdRevokeNone;
  uint32_t union_choice = kWtdChoiceFile;
  std::string file_path;
  uint32_t state_action = kWtdStateActionIgnore;
  uint32_t provider_flags = 0;
  uint64_t state = 0;
};

// WinVerifyTrustEx with no window (INVALID_HANDLE_VALUE).
int32_t WinVerifyTrustEx(TrustAction action, WinTrustData& data);

// "TRUST_E_NOSIGNATURE (0x800B0100): No signature was present in the subject."
std::string TrustResultText(int32_t code);

}  // namespace pexo::win
