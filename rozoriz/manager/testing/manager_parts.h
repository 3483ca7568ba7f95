// Test wiring of the Manager: a Manager with some of its parts replaced, and
// neighbours that answer through a function.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::testing {

using ReleaseFn = std::function<Result<Release>(const Context&, std::string_view name, const Config&)>;

// `m` with `change` applied to its parts.
inline Manager Changed(const Manager& m, const std::function<void(ManagerParts&)>& change) {
  ManagerParts p = m.parts();
  change(p);
  return Manager(std::move(p));
}

// A release verifier that answers with `fn`.
inline std::shared_ptr<const ReleaseVerifier> ReleasesFrom(ReleaseFn fn) {
  class Verifier final : public ReleaseVerifier {
   public:
    explicit Verifier(ReleaseFn fn) : fn_(std::move(fn)) {}
    Result<Release> validateRelease(const Context& ctx, std::string_view name, const Config& config) const override {
      return fn_(ctx, name, config);
    }

   private:
    ReleaseFn fn_;
  };
  return std::make_shared<Verifier>(std::move(fn));
}

// `m` whose releases are verified by `fn`.
inline Manager WithReleases(const Manager& m, ReleaseFn fn) {
  return Changed(m, [&](ManagerParts& p) { p.releases = ReleasesFrom(std::move(fn)); });
}

// A recovery service whose gate answers with `fn`.
inline std::shared_ptr<const RecoveryService> RecoveryFrom(
    std::function<Status(const Context&, const Config&, const Release&)> fn) {
  class Gate final : public RecoveryService {
   public:
    explicit Gate(std::function<Status(const Context&, const Config&, const Release&)> fn) : fn_(std::move(fn)) {}
    Status checkReleaseRecovery(const Context& ctx, const Config& config, const Release& release) const override {
      return fn_(ctx, config, release);
    }

   private:
    std::function<Status(const Context&, const Config&, const Release&)> fn_;
  };
  return std::make_shared<Gate>(std::move(fn));
}

}  // namespace pexo::manager::testing
