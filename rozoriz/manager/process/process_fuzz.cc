// The owner and admission record readers and the control channel's answer
// decoders (the presentation answer included) on arbitrary bytes: they refuse
// or accept, never crash, and a refusal code is always one of the
// allow-listed words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/channel.h"
#include "rozoriz/manager/process/owner_record.h"
#include "rozoriz/manager/process/process_services.h"

using namespace pexo::manager::process;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  pexo::Result<ProcessRecord> record = decodeProcessRecord(bytes);
  if (record.ok() && !record->Validate().ok()) std::abort();
  pexo::manager::config::Config config;
  config.projectId = "plant-1";
  config.profileId = "line-a";
  pexo::Result<AdmissionRecord> admission = decodeAdmissionRecord(bytes, config);
  if (admission.ok() && admission->projectId != config.projectId) std::abort();

  BackendStatus status;
  BackendActivationReply activation;
  BackendDrainReply drain;
  BackendShutdownReply shutdown;
  (void)decodeBackendAnswer(bytes, status);
  (void)decodeBackendAnswer(bytes, activation);
  (void)decodeBackendAnswer(bytes, drain);
  (void)decodeBackendAnswer(bytes, shutdown);
  pexo::managerwire::PresentationBackendStatus presentation;
  (void)decodePresentationAnswer(bytes, presentation);

  const std::string code = readBackendControlCode(bytes);
  BackendControlDiagnostic diagnostic("POST", "shutdown", code, 409, pexo::Status());
  if (code != "unrecognized" && diagnostic.Text().find(code) == std::string::npos) std::abort();
  return 0;
}
