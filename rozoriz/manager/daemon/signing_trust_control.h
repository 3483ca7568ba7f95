// Package-signing trust over the control channel: the status clients review
// (the effective keys and their revision) and the guarded addition of one
// reviewed key to the device's trust list.
#pragma once

#include "core/base/status.h"
#include "core/managerwire/software.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/activation/manager.h"

namespace pexo::daemon {

inline constexpr std::string_view kSigningTrustFeature = "project-signing-trust-v1";

// The effective keys sorted by identifier, and the SHA-256 of their compact
// JSON object as the revision.
Result<managerwire::SigningTrustStatus> signingTrustStatus(const manager::config::Config& config);

// Adds the reviewed key of an "add" request under the activation lock; the
// status after the call. The same key again succeeds without a write.
Result<managerwire::SigningTrustStatus> addSigningKey(const manager::activation::Manager& m,
                                                      const managerwire::ManagerSigningTrust& request);

}  // namespace pexo::daemon
