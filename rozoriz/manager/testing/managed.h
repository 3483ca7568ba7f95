// Test support of the managed installation: an emulated host with the real
// Manager executable placed in its fixed release directory, a private
// installation request, and the installation command run as an elevated
// administrator.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/security_api.h"
#include "core/platform/service.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/token.h"
#include "core/platform/emulated/process_table.h"
#include "rozoriz/manager/testing/access.h"
#include "rozoriz/manager/managed/install.h"
#include "rozoriz/manager/managed/services_policy.h"
#include "rozoriz/manager/provision/provision_plan.h"
#include "rozoriz/manager/testing/provision.h"
#include "rozoriz/manager/testing/host_run.h"

namespace pexo::manager::managed::testing {

using manager::testing::BuildBin;
using manager::testing::HostRun;
using manager::testing::Slurp;

inline const std::string kRequestPath = "C:\\ProgramData\\install-request.json";
inline const std::string kProgramFiles = "C:\\Program Files";
inline const std::string kProgramData = "C:\\ProgramData";

struct Outcome {
  int code = -1;
  std::string out, err;
};

class ManagedHost {
 public:
  ManagedHost() {
    setenv("PEXO_SCM_MONITOR", BuildBin("pexo-scm-monitor").c_str(), 1);
    outDir_ = host_.root() + "/test-output";
    std::filesystem::create_directories(outDir_);
  }
  ~ManagedHost() {
    (void)win::testing::StopAtDurableStep(0);
    (void)win::testing::PowerLoss(false);
  }

  // Places the build's executable (or the build program `program`) at its
  // release directory; its plan for `request`.
  Status Place(const provision::WindowsProvisionRequest& request,
               const std::string& program = "pexo-runtime-manager.exe") {
    return PlaceBytes(request, Slurp(BuildBin(program)));
  }
  // The same with the executable's bytes given.
  Status PlaceBytes(const provision::WindowsProvisionRequest& request, const std::string& bytes) {
    if (bytes.empty()) return Error("no built executable");
    sha_ = Sha256Hex(bytes);
    PEXO_ASSIGN_OR_RETURN(version_, BuiltVersion());
    const std::string release = version_ + "-" + sha_.substr(0, 16);
    PEXO_RETURN_IF_ERROR(manager::testing::PlaceManagerExecutable(host_, kProgramFiles, release, bytes).status());
    PEXO_ASSIGN_OR_RETURN(plan_,
                          provision::WindowsProvisionFiles(kProgramFiles, kProgramData, version_, sha_, request));
    return WriteRequest(request);
  }

  // The version the built executable reports: its last word.
  Result<std::string> BuiltVersion() {
    HostRun r = manager::testing::StartOnHost(BuildBin("pexo-runtime-manager.exe"), {"version"}, outDir_ + "/version");
    if (r.Wait() != 0) return Error("version: " + r.Err());
    std::string line = r.Out();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line.substr(line.rfind(' ') + 1);
  }

  // The request file, private to Administrators.
  Status WriteRequest(const provision::WindowsProvisionRequest& request) {
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(request));
    (void)win::DeleteFile(kRequestPath);
    return manager::testing::PlaceObject(host_, kRequestPath, "O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)", false, text);
  }

  // Starts `install-managed-windows` as an elevated administrator.
  HostRun Start() {
    Result<win::Token> own = win::GetCurrentProcessToken();
    EXPECT_TRUE(own.ok());
    const win::Token admin = win::UserToken(own->user, true, true);
    return manager::testing::StartOnHost(host_.HostPath(plan_.managerExecutable),
                                         {"install-managed-windows", "--request", kRequestPath, "--confirm",
                                          "--engineering-unsigned"},
                                         outDir_ + "/" + std::to_string(++runs_), &admin);
  }
  Outcome Install() {
    HostRun r = Start();
    Outcome o;
    o.code = r.Wait();
    o.out = r.Out();
    o.err = r.Err();
    return o;
  }

  // The bytes of the installation's files, read as SYSTEM.
  std::map<std::string, std::string> ConfigFiles() const {
    win::ScopedImpersonation system(win::LocalSystemToken());
    std::map<std::string, std::string> files;
    for (const std::string& name : win::testing::Names(plan_.configDirectory())) {
      files[name] = win::testing::ReadBack(plan_.configDirectory() + "\\" + name);
    }
    return files;
  }

  // What the Manager service wrote to its log.
  std::string ServiceLog() const {
    return Slurp(host_.root() + "/services/logs/" + Sha256Hex(AsciiUpper(kManagerServiceName)) + ".log");
  }

  const provision::WindowsProvisionPlan& plan() const { return plan_; }
  const win::testing::TempHost& host() const { return host_; }

 private:
  win::testing::TempHost host_;
  std::string outDir_;
  std::string sha_;
  std::string version_;
  provision::WindowsProvisionPlan plan_;
  int runs_ = 0;
};

// Whether a process of the host stopped itself (at a durable step).
inline bool AnyHostProcessStopped(const win::testing::TempHost&) {
  Result<std::vector<win::emulated::ProcessRecord>> records = win::emulated::ListRecords();
  if (!records.ok()) return false;
  for (const win::emulated::ProcessRecord& r : *records) {
    const std::string stat = Slurp("/proc/" + std::to_string(r.pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return true;
  }
  return false;
}

inline Result<WindowsProvisionResult> Decoded(const Outcome& o) {
  WindowsProvisionResult r;
  std::string text = o.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  PEXO_RETURN_IF_ERROR(json::strictJSON(text, r));
  return r;
}

// The message of the dispatcher's error document.
inline std::string ErrorMessage(const Outcome& o) {
  const size_t at = o.err.find("\"message\":\"");
  if (at == std::string::npos) return o.out + o.err;
  const size_t start = at + 11;
  return o.err.substr(start, o.err.find('"', start) - start);
}

}  // namespace pexo::manager::managed::testing
