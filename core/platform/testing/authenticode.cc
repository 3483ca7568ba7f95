/*
 * Signs content with the certificates of one generated test authority, and publishes that
 * authority's trust and revocation data to the current emulated host.
 */
#include "core/platform/testing/authenticode.h"

#include "core/platform/emulated/host.h"

namespace pexo::win::testing {

Result<TestSigning> TestSigning::Make(std::string_view name) {
  TestSigning s;
  PEXO_ASSIGN_OR_RETURN(s.a_, emulated::MakeTestAuthority(name));
  return s;
}

Status TestSigning::Trust() const {
  PEXO_ASSIGN_OR_RETURN(std::string root, emulated::HostRoot());
  PEXO_RETURN_IF_ERROR(emulated::TrustRoot(root, a_.rootPem));
  // The empty list is needed: with a trusted root but no list, a revocation check ends as offline
  // instead of success.
  return emulated::PublishRevocations(root, a_.rootPem, a_.rootKeyPem, {});
}

Status TestSigning::RevokeSigner() const {
  PEXO_ASSIGN_OR_RETURN(std::string root, emulated::HostRoot());
  return emulated::PublishRevocations(root, a_.rootPem, a_.rootKeyPem, {a_.signerPem});
}

Result<std::string> TestSigning::Sign(std::string_view content, Signer signer) const {
  switch (signer) {
    case Signer::kWrongUsage:
      return emulated::SignContent(content, a_.wrongUsagePem, a_.wrongUsageKeyPem, {});
    case Signer::kExpired:
      return emulated::SignContent(content, a_.expiredPem, a_.expiredKeyPem, {});
    case Signer::kCodeSigning:
      // The ordinary signer leaves the switch for the final return, so the function returns on
      // every path.
      break;
  }
  return emulated::SignContent(content, a_.signerPem, a_.signerKeyPem, {});
}

}  // namespace pexo::win::testing
