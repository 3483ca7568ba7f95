// The start proof "backend-start-proof.json" beside the owner record: for the
// newest backend starts, the boot of the host each was made in and the
// processes it made, each by id and creation time. Written before a start
// and completed before the owner record names the process, it lets a later
// Manager prove that a lost backend cannot run any more: it belonged to an
// earlier boot, or each of its processes is gone (no such process, or one
// made at another time).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/json/json.h"
#include "core/platform/process.h"
#include "rozoriz/manager/config/config.h"

namespace pexo::manager::process {

inline constexpr std::string_view kStartProofFile = "backend-start-proof.json";
inline constexpr uint64_t kStartProofLimit = 16384;
// The newest starts kept; older entries are dropped by the next start.
inline constexpr size_t kStartProofEntries = 4;
inline constexpr std::string_view kStartProofInvalid = "backend start proof invalid";

// One process of a start.
struct ProvenProcess {
  int64_t processId = 0;
  // FILETIME of the process's creation (100 ns units since 1601).
  int64_t creationTime = 0;

  static constexpr auto kJsonFields = json::Fields(json::Field("processId", &ProvenProcess::processId),
                                                   json::Field("creationTime", &ProvenProcess::creationTime));
};

struct StartProofEntry {
  // The owner record's startupOperationId of this start.
  std::string startupOperationId;
  std::string hostBootId;
  // Set once the start made its process; the service host in production.
  std::optional<ProvenProcess> backend;
  std::optional<ProvenProcess> serviceHost;

  using E = StartProofEntry;
  static constexpr auto kJsonFields = json::Fields(
      json::Field("startupOperationId", &E::startupOperationId), json::Field("hostBootId", &E::hostBootId),
      json::Field("backend", &E::backend, json::kOmitEmpty),
      json::Field("serviceHost", &E::serviceHost, json::kOmitEmpty));
};

struct StartProof {
  int64_t formatVersion = 1;
  std::vector<StartProofEntry> starts;  // oldest first

  static constexpr auto kJsonFields = json::Fields(json::Field("formatVersion", &StartProof::formatVersion),
                                                   json::Field("starts", &StartProof::starts));

  // Format 1; 1 to kStartProofEntries entries with distinct UUID operation
  // ids and UUID boot ids; process ids 1..2^32-1 with positive creation
  // times; the service host never the backend; a service host only beside a
  // backend. Else kStartProofInvalid.
  Status Validate() const;
  // The entry of `startupOperationId` (any UUID form); none when absent.
  const StartProofEntry* find(std::string_view startupOperationId) const;
};

// Strict decoding followed by Validate.
Result<StartProof> decodeStartProof(std::string_view bytes);

// <stateRoot>\data\backend-start-proof.json
std::string StartProofPath(const config::Config& config);

// The proof at `path` (bounded strict read); none when there is no file.
Result<std::optional<StartProof>> loadStartProof(std::string_view path);

// Before a start: its entry (operation id, current boot) made durable; the
// oldest entries go beyond kStartProofEntries. An unreadable proof is
// replaced by one holding only this start.
Status recordStartIntent(const config::Config& config, std::string_view startupOperationId,
                         std::string_view hostBootId);
// Once the start made its processes, before the owner record names them.
Status recordStartProcesses(const config::Config& config, std::string_view startupOperationId,
                            const ProvenProcess& backend, const std::optional<ProvenProcess>& serviceHost);

// The id and creation time of the process behind `process`.
Result<ProvenProcess> provenProcess(const win::ProcessHandle& process, uint32_t processId);

// Whether the process of `recorded` is gone: no such process, one made at
// another time, or one that has ended. Errors when it cannot be told.
Result<bool> processGone(const ProvenProcess& recorded);

}  // namespace pexo::manager::process
