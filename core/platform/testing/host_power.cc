/*
 * Drives crash tests through the emulated host's power, write cache and capacity controls. Most
 * functions forward directly; RunUntilDurableStep arms a stop, forks the operation and kills the
 * child if it stopped.
 */
#include "core/platform/testing/host_power.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/platform/emulated/boot.h"
#include "core/platform/emulated/host.h"
#include "core/platform/emulated/write_cache.h"

namespace pexo::win::testing {

Status SetWriteCache(bool on) { return emulated::SetWriteCache(on); }

Status PowerLoss(bool lossy) {
  emulated::ShutdownOptions o;
  o.power_loss = true;
  o.lossy = lossy;
  return emulated::ShutdownHost(o);
}

// For an operation with two durable steps, n = 1 and n = 2 return false and n = 3 returns true, so
// a test can raise n until it gets true.
Result<bool> RunUntilDurableStep(uint32_t n, const std::function<void()>& op) {
  PEXO_RETURN_IF_ERROR(emulated::StopAtDurableStep(n));
  pid_t pid = fork();
  if (pid < 0) return Error("fork failed");
  if (pid == 0) {
    op();
    _exit(0);
  }
  int status = 0;
  // A signal can interrupt the wait; only EINTR is retried.
  while (waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  const bool finished = !WIFSTOPPED(status);
  if (!finished) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  PEXO_RETURN_IF_ERROR(emulated::StopAtDurableStep(0));
  return finished;
}

Status StopAtDurableStep(uint32_t n) { return emulated::StopAtDurableStep(n); }

Status StopAtCreation(uint32_t n) { return emulated::StopAtCreation(n); }

Status SetCapacity(char drive, std::optional<uint64_t> bytes) { return emulated::SetCapacity(drive, bytes); }

}  // namespace pexo::win::testing
