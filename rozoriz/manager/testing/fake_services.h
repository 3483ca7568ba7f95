// Test doubles of the process services and of release verification. The
// backend's owner record lives in a file on the emulated host, so a second
// process sees what the first one started; with `realProcess` StartFenced
// runs a real child process as the backend and FenceAndStop kills it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/status.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/format/release_record.h"
#include "rozoriz/manager/services/services.h"

namespace pexo::manager::testing {

// A development enrollment under C:\ProgramData\Pexo.
config::Config FakeDeviceConfig();
// Path rules that trust everything (development tests).
std::shared_ptr<const config::PathRules> TrustingPathRules();

// Release names the tests share.
inline constexpr char kR1[] = "b1-0000000000000001";
inline constexpr char kR2[] = "b2-0000000000000002";
inline constexpr char kOther[] = "b3-0000000000000003";

// The code of the operation error in `st`; empty when it has none.
inline std::string CodeOf(const Status& st) {
  const OperationErrorNode* op = FindOperationError(st);
  return op ? op->code() : std::string();
}

// A release record as verification would return it.
format::Release FakeRelease(const std::string& name, const std::string& projectId = "plant-1",
                            const std::string& profileId = "line.a", char digest = 'a');

class FakeServices : public services::Services {
 public:
  FakeServices(std::string recordPath, bool realProcess);

  // A failure to return from the named call ("FenceAndStop", "StartFenced",
  // "Ready", "Enable"); `failAfter[op]` lets that many calls succeed first.
  std::map<std::string, Status> fail;
  std::map<std::string, int> failAfter;
  // When set for an op, only that many calls fail (after failAfter).
  std::map<std::string, int> failTimes;
  // Replaces the evidence of a successful FenceAndStop.
  std::optional<services::StopEvidence> evidence;
  // "Op:release" per call ("-" for none).
  std::vector<std::string> calls;
  // Called first in every call; a call on an ended context fails with its error.
  std::function<void(const std::string& op)> onCall;

  // The release named by the owner record, and whether it was enabled.
  std::optional<std::string> Running() const;
  bool Enabled() const;
  pid_t Pid() const;

  Result<services::StopEvidence> FenceAndStop(const Context& ctx, const format::Release* expected) override;
  Status StartFenced(const Context& ctx, const format::Release& release) override;
  Status Ready(const Context& ctx, const format::Release& release) override;
  Status Enable(const Context& ctx, const format::Release& release) override;

 private:
  struct Record {
    std::string name;
    pid_t pid = 0;
    bool enabled = false;
  };
  Status injected(const Context& ctx, const std::string& op, const std::string& release);
  std::optional<Record> load() const;
  Status store(const Record& r) const;

  std::string recordPath_;
  bool realProcess_;
};

}  // namespace pexo::manager::testing
