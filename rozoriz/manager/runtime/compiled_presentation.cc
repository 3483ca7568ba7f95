#include "rozoriz/manager/runtime/compiled_presentation.h"

#include "rozoriz/manager/compat/compat.h"
#include "rozoriz/manager/compiled/presentation.h"

namespace pexo::manager::runtime {

Status CompiledPresentationRequests::request(const activation::Manager& m, const Context& ctx,
                                             const control::ControlRequest& request,
                                             control::ControlResponse& answer) const {
  if (!request.presentation || !request.scope) return Error("compiled presentation request required");
  const config::Config config = m.config();
  compiled::PresentationAnswer a = compiled::Presentation(
      ctx, m, [&config](const format::Manifest& manifest) { return compat::Compatible(config, manifest); },
      request.requestId, request.scope->projectId, request.scope->profileId, *request.presentation, layers_.get());
  if (a.status.formatVersion != 0) {
    Result<std::string> bytes = json::EncodeCompact(a.status);
    if (!bytes.ok()) return bytes.status();
    answer.presentation.bytes = std::move(*bytes);
  }
  return a.error;
}

}  // namespace pexo::manager::runtime
