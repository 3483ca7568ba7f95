/*
 * Turns a WinVerifyTrustEx result code into one line of text, placing the hexadecimal code between
 * the symbolic name and its description. Codes outside the table still give a readable line with
 * their number.
 */
#include "core/platform/authenticode.h"

#include <cstdio>

namespace pexo::win {

std::string TrustResultText(int32_t code) {
  struct Known {
    int32_t code;
    const char* text;
  };
  // Every text needs a colon after its name. Without one, find returns npos and the second substr
  // below throws.
  static constexpr Known kKnown[] = {
      {kTrustENoSignature, "TRUST_E_NOSIGNATURE: No signature was present in the subject."},
      {kTrustEBadDigest, "TRUST_E_BAD_DIGEST: The digital signature of the object did not verify."},
      {kTrustESubjectFormUnknown, "TRUST_E_SUBJECT_FORM_UNKNOWN: The form specified for the subject is not one supported or known by the specified trust provider."},
      {kTrustEProviderUnknown, "TRUST_E_PROVIDER_UNKNOWN: Unknown trust provider."},
      {kCertEExpired, "CERT_E_EXPIRED: A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},
      {kCertEUntrustedRoot, "CERT_E_UNTRUSTEDROOT: A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
      {kCertEChaining, "CERT_E_CHAINING: A certificate chain could not be built to a trusted root authority."},
      {kCertERevoked, "CERT_E_REVOKED: A certificate was explicitly revoked by its issuer."},
      {kCertEWrongUsage, "CERT_E_WRONG_USAGE: The certificate is not valid for the requested usage."},
      {kCryptERevocationOffline, "CRYPT_E_REVOCATION_OFFLINE: The revocation function was unable to check revocation because the revocation server was offline."},
      {kCryptEFileError, "CRYPT_E_FILE_ERROR: An error occurred while reading or writing to a file."},
      {kErrorInvalidParameter, "ERROR_INVALID_PARAMETER: The parameter is incorrect."},
  };
  char hex[16];
  // The unsigned cast prints a negative HRESULT as its eight digits, as in 0x800B0100; 87 becomes
  // 0x00000057. Ten characters and the terminator fit in the buffer.
  std::snprintf(hex, sizeof hex, "0x%08X", static_cast<uint32_t>(code));
  for (const Known& k : kKnown) {
    if (k.code == code) {
      std::string t = k.text;
      size_t colon = t.find(':');
      // The second part starts at the colon itself, so "NAME: text" becomes "NAME (0x...): text".
      return t.substr(0, colon) + " (" + hex + ")" + t.substr(colon);
    }
  }
  // Success is not in the table, so code 0 gives "trust result 0x00000000".
  return std::string("trust result ") + hex;
}

}  // namespace pexo::win
