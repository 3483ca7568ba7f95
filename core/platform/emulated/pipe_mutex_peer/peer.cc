// pexo_pipe_mutex_peer mutex-hold <name> <report-file> [<sddl>]
//   creates the mutex (with the descriptor when given), waits on it without
//   waiting, reports "<last error> <wait result>" and then sleeps until killed
// pexo_pipe_mutex_peer pipe-client <pipe> <report-file>
//   opens the pipe for reading and writing, sends "hello", reads the answer
//   and reports "ok <server pid> <answer>" or "error <Win32 number>"
// pexo_pipe_mutex_peer pipe-serve <pipe> <report-file>
//   creates the pipe, reports "ready", waits for a client, reports
//   "connected <client pid>" to <report-file>.connected and then sleeps
//   until killed
// Results go to <report-file> through a rename, so a reader never sees half
// a report. The exit code is the Win32 number of a failure (0 on success).
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/sddl.h"

using namespace pexo;

namespace {

int Code(const Status& s) {
  auto code = Win32Code(s);
  return code ? static_cast<int>(*code & 0xff) : 99;
}

bool Report(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = fputs(text.c_str(), f) >= 0;
  ok = (fclose(f) == 0) && ok;
  return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

int MutexHold(const std::string& name, const std::string& report, const char* sddl) {
  win::SecurityDescriptor sd;
  win::SecurityAttributes sa;
  if (sddl) {
    auto parsed = win::SddlToSecurityDescriptor(sddl);
    if (!parsed.ok()) return Code(parsed.status());
    sd = *parsed;
    sa.descriptor = &sd;
  }
  auto created = win::CreateMutex(name, false, sddl ? &sa : nullptr);
  if (!created.ok()) {
    Report(report, "error " + std::to_string(Code(created.status())) + "\n");
    return Code(created.status());
  }
  auto waited = win::WaitForSingleObject(created->handle, 0);
  if (!waited.ok()) return Code(waited.status());
  if (!Report(report, std::to_string(created->last_error) + " " + std::to_string(*waited) + "\n")) return 98;
  for (;;) pause();
}

int PipeClient(const std::string& name, const std::string& report) {
  auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
  auto pipe = win::OpenPipe(name, win::kGenericRead | win::kGenericWrite, ctx);
  if (!pipe.ok()) {
    Report(report, "error " + std::to_string(Code(pipe.status())) + "\n");
    return Code(pipe.status());
  }
  auto server = win::GetNamedPipeServerProcessId(*pipe);
  if (!server.ok()) return Code(server.status());
  const std::string hello = "hello";
  auto wrote = win::WriteFile(*pipe, hello.data(), hello.size(), ctx);
  if (!wrote.ok()) return Code(wrote.status());
  auto answer = win::ReadMessage(*pipe, 4096, ctx);
  if (!answer.ok()) return Code(answer.status());
  if (!Report(report, "ok " + std::to_string(*server) + " " + *answer + "\n")) return 98;
  return 0;
}

int PipeServe(const std::string& name, const std::string& report) {
  auto pipe = win::CreateNamedPipe(name, win::kPipeAccessDuplex, win::kPipeTypeMessage | win::kPipeReadmodeMessage,
                                   1, 65536, 65536, 0, nullptr);
  if (!pipe.ok()) return Code(pipe.status());
  if (!Report(report, "ready\n")) return 98;
  Status connected = win::ConnectNamedPipe(*pipe, Context::Background());
  if (!connected.ok()) return Code(connected);
  auto client = win::GetNamedPipeClientProcessId(*pipe);
  if (!client.ok()) return Code(client.status());
  if (!Report(report + ".connected", "connected " + std::to_string(*client) + "\n")) return 98;
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string cmd = argv[1];
  if (cmd == "mutex-hold" && (argc == 4 || argc == 5)) return MutexHold(argv[2], argv[3], argc == 5 ? argv[4] : nullptr);
  if (cmd == "pipe-client" && argc == 4) return PipeClient(argv[2], argv[3]);
  if (cmd == "pipe-serve" && argc == 4) return PipeServe(argv[2], argv[3]);
  return 2;
}
