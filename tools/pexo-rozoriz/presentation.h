// The stand-in's loopback presentation control: the presentation it shows
// (from PEXO_PRESENTATION_DIRECTORY, PEXO_PRESENTATION_MANIFEST_SHA256 and
// PEXO_PRESENTATION_GENERATION, else the legacy presentation of its own
// release), and the four actions "status", "prepare", "commit", "rollback".
// Every confirmed change is appended to "standin-presentation.log" in the
// data directory, one compact status a line, so tests can wait on it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/status.h"
#include "core/managerwire/presentation_control.h"
#include "tools/pexo-rozoriz/faults.h"

namespace pexo::standin {

inline constexpr std::string_view kPresentationFeature = "compiled-presentation-v1";
inline constexpr std::string_view kPresentationLog = "standin-presentation.log";

class Presentation {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    bool exit = false;    // end the process now, without an answer
    bool silent = false;  // never answer
  };

  // The shown presentation from the environment; `releaseDir` is the
  // stand-in's own release, `dataDir` where the log goes.
  static Result<std::unique_ptr<Presentation>> FromEnvironment(const std::string& releaseDir,
                                                               const std::string& dataDir,
                                                               std::string controlContractId);

  Reply Handle(std::string_view action, std::string_view body, const PresentationFaults& faults);

 private:
  managerwire::PresentationBackendStatus statusLocked(const PresentationFaults& faults) const;
  Reply answerLocked(int status, const PresentationFaults& faults) const;
  void logLocked(std::string_view event) const;

  mutable std::mutex mu_;
  std::string dataDir_;
  std::string controlContractId_;
  managerwire::PresentationBase base_;
  bool fenced_ = false;
  std::string operationId_;
  uint64_t highest_ = 0;  // the highest generation ever shown
};

}  // namespace pexo::standin
