// The one check every manifest reader runs: the signature, then every rule of
// the manifest's format and its runtime contract.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager {

// Checks the signature over the exact `raw` bytes with the key the manifest
// names, then every rule of the manifest's format; returns the decoded record.
Result<Manifest> VerifyManifest(std::string_view raw, std::string_view signature, const SigningKeys& keys,
                                std::string_view projectId, std::string_view profileId);

// The runtime contract rules of managed and compiled-module manifests.
Status validateContract(const Manifest& m);

}  // namespace pexo::manager
