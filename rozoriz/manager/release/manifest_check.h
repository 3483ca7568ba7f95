// The one check every manifest reader runs: the signature, then every rule of
// the manifest's format and its runtime contract.
#pragma once

#include <string_view>

#include "core/base/status.h"
#include "rozoriz/manager/format/manifest.h"

namespace pexo::manager::release {

// Checks the signature over the exact `raw` bytes with the key the manifest
// names, then every rule of the manifest's format; returns the decoded record.
Result<format::Manifest> VerifyManifest(std::string_view raw, std::string_view signature,
                                        const format::SigningKeys& keys, std::string_view projectId,
                                        std::string_view profileId);

// The runtime contract rules of managed and compiled-module manifests.
Status validateContract(const format::Manifest& m);

}  // namespace pexo::manager::release
