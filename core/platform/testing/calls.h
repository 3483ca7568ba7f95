// Test support: acting at a chosen seam call of a run on the emulated host.
// The host reports its file calls once they return (CreateFile, NtCreateFile,
// WriteFile, FlushFileBuffers, CloseHandle, GetFileInformationByHandle,
// Fchmod, Chmod, SetFileAttributes, CreateDirectory, MoveFileEx (the
// target's path), DeleteFile, RemoveDirectory, Lstat, ReadDirectory) and
// the SCM's ChangeServiceConfig (the service's name), so a
// test names the platform call that makes a step of the product happen
// instead of the product naming its steps:
//
//   // In a forked child: die right after the record's publishing move.
//   win::testing::KillAfter({{"MoveFileEx", "journal.json"}});
//   // In-process: change a file once the reader has queried it.
//   win::testing::AtCalls grow({{"GetFileInformationByHandle", "x.json"}}, [&] { ... });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::win::testing {

// A call named `call` on a path that contains `path_part` (letter case
// ignored; empty matches any path), in its last element when
// `in_last_element`; the `nth` such call counted from the previous point of a
// sequence.
struct CallPoint {
  std::string call;
  std::string path_part;
  int nth = 1;
  bool in_last_element = false;

  bool Matches(std::string_view name, std::string_view path) const;
};

// Observes every reported call of this process while it lives (one observer
// at a time); the calls the observer makes itself are not reported.
class CallObserver {
 public:
  explicit CallObserver(std::function<void(std::string_view call, std::string_view path)> observe);
  ~CallObserver();
  CallObserver(const CallObserver&) = delete;
  CallObserver& operator=(const CallObserver&) = delete;
};

// Runs `act` once, right after the last of `points` was reached, each in
// turn, in this process; does nothing more after that.
class AtCalls {
 public:
  AtCalls(std::vector<CallPoint> points, std::function<void()> act);

 private:
  CallObserver observer_;
};

// For a forked or spawned child about to run the operation under test: it
// SIGKILLs (KillAfter) or SIGSTOPs (StopAfter) itself right after the last
// of `points`. The observer stays until the process ends.
void KillAfter(std::vector<CallPoint> points);
void StopAfter(std::vector<CallPoint> points);

// Host-wide, for a process the product starts on its own: a process of the
// current host whose arguments include `argument` stops itself (SIGSTOP)
// right after `point` (its path part, not only the last element), counted
// in that process. HeldOnHost lists the pids stopped so; the test kills or
// continues them and clears the holds.
Status HoldOnHost(const std::string& argument, const CallPoint& point);
Status ClearHostHolds();
std::vector<uint32_t> HeldOnHost();

}  // namespace pexo::win::testing
