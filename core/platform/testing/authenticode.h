// Test helper: Authenticode signing on the current emulated host with a test
// authority made at test time.
//
//   auto signing = pexo::win::testing::TestSigning::Make().value();
//   ASSERT_TRUE(signing.Trust().ok());            // root trusted, empty revocation list
//   std::string signedExe = signing.Sign(exeBytes).value();
#pragma once

#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/platform/emulated/authenticode_store.h"

namespace pexo::win::testing {

class TestSigning {
 public:
  enum class Signer { kCodeSigning, kWrongUsage, kExpired };

  static Result<TestSigning> Make(std::string_view name = "Pexo Test");
  // Trusts the root on the current host and publishes its empty revocation list.
  Status Trust() const;
  // Publishes a revocation list that names the code-signing certificate.
  Status RevokeSigner() const;
  Result<std::string> Sign(std::string_view content, Signer signer = Signer::kCodeSigning) const;
  const emulated::TestAuthority& authority() const { return a_; }

 private:
  emulated::TestAuthority a_;
};

}  // namespace pexo::win::testing
