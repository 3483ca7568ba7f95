// The backend's loopback presentation control as the compiled presentation
// uses it: one call per action ("status", "prepare", "commit", "rollback"),
// each under the supervisor's own mutex.
#pragma once

#include <string_view>

#include "core/base/context.h"
#include "core/base/status.h"
#include "core/managerwire/presentation_control.h"
#include "rozoriz/manager/format/release_record.h"

namespace pexo::manager::services {

class PresentationServices {
 public:
  virtual ~PresentationServices() = default;
  // The decoded answer comes with a refusal of the backend (another HTTP
  // status than 200) as well; on every other error it is not to be used.
  virtual Status PresentationControl(const Context& ctx, const format::Release& backend, std::string_view action,
                                     const managerwire::PresentationChange& change,
                                     managerwire::PresentationBackendStatus& answer) = 0;
  // Whether no process of `backend` can be running: its exit is verified.
  // False when that is not proven. A proof is recorded as the verified
  // exit, so the backend can be started again.
  virtual Result<bool> BackendAbsenceProven(const Context& ctx, const format::Release& backend) = 0;
};

}  // namespace pexo::manager::services
