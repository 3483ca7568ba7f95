// Test wiring of the Manager: a Manager with some of its parts replaced, and
// neighbours that answer through a function.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "rozoriz/manager/activation/manager.h"

namespace pexo::manager::testing {

using ReleaseFn = std::function<Result<format::Release>(const Context&, std::string_view name, const config::Config&)>;

// `m` with `change` applied to its parts.
inline activation::Manager Changed(const activation::Manager& m,
                                   const std::function<void(activation::ManagerParts&)>& change) {
  activation::ManagerParts p = m.parts();
  change(p);
  return activation::Manager(std::move(p));
}

// A release verifier that answers with `fn`.
inline std::shared_ptr<const services::ReleaseVerifier> ReleasesFrom(ReleaseFn fn) {
  class Verifier final : public services::ReleaseVerifier {
   public:
    explicit Verifier(ReleaseFn fn) : fn_(std::move(fn)) {}
    Result<format::Release> validateRelease(const Context& ctx, std::string_view name,
                                            const config::Config& config) const override {
      return fn_(ctx, name, config);
    }

   private:
    ReleaseFn fn_;
  };
  return std::make_shared<Verifier>(std::move(fn));
}

// `m` whose releases are verified by `fn`.
inline activation::Manager WithReleases(const activation::Manager& m, ReleaseFn fn) {
  return Changed(m, [&](activation::ManagerParts& p) { p.releases = ReleasesFrom(std::move(fn)); });
}

// A recovery service whose gate answers with `fn`.
inline std::shared_ptr<const services::RecoveryService> RecoveryFrom(
    std::function<Status(const Context&, const config::Config&, const format::Release&)> fn) {
  class Gate final : public services::RecoveryService {
   public:
    explicit Gate(std::function<Status(const Context&, const config::Config&, const format::Release&)> fn)
        : fn_(std::move(fn)) {}
    Status checkReleaseRecovery(const Context& ctx, const config::Config& config,
                                const format::Release& release) const override {
      return fn_(ctx, config, release);
    }

   private:
    std::function<Status(const Context&, const config::Config&, const format::Release&)> fn_;
  };
  return std::make_shared<Gate>(std::move(fn));
}

}  // namespace pexo::manager::testing
