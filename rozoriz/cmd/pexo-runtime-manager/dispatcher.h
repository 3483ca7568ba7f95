// The command line: one command word per run with its own options, time
// limit and result. runWithContext selects the word, parses its options,
// runs it and writes its result on standard output; a failure is returned
// for the caller to write as the error document.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/context.h"
#include "core/base/status.h"
#include "rozoriz/manager/commands/neighbours.h"

namespace pexo::cli {

// The neighbours the dispatcher calls.
using manager::commands::Json;
using manager::commands::ManagerControl;
using manager::commands::Neighbours;
using manager::commands::PackageFile;
using manager::commands::RecordOutcome;
using manager::commands::RemoteWebSetup;
using manager::commands::StateOptions;
using manager::commands::VerifiedPackage;
using manager::config::Config;
using manager::config::PrivateSettings;

inline constexpr std::string_view kProductName = "Pexo Rozoriz Manager";
// The running version (version.cc); a test build of the next version links
// its own definition in place of this one.
extern const std::string_view kManagerVersion;
// Operating system and processor of this build, for feature projection.
inline constexpr std::string_view kBuildOS = "windows";
inline constexpr std::string_view kBuildArch = "amd64";

// The code of every failure that carries no operator code of its own.
inline constexpr std::string_view kDefaultErrorCode = "rozoriz_manager_operation_failed";

struct Invocation {
  // The program's arguments, the program name first.
  std::vector<std::string> args;
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Readiness of a service role; empty in a console run.
  std::function<void()> serviceReady;
  // The start arguments the service control manager passed after the
  // service name; none in a console run.
  std::optional<std::vector<std::string>> serviceArguments;
};

Status runWithContext(const Context& ctx, const Invocation& invocation, const Neighbours& neighbours);

// The error document of a failure: {"error":{"code":..,"message":..}} in one
// compact line (no line feed). The code is the first operator code in the
// failure's chain, else kDefaultErrorCode.
std::string ErrorDocument(const Status& failure);

}  // namespace pexo::cli
