// Test support: a step run in a separate process that reports whether it
// succeeded and then keeps whatever it opened until it is killed.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <utility>

namespace pexo::win::testing {

// Leaks `taken` so that a holder process keeps it open until it ends.
template <class T>
bool Keep(T taken) {
  const bool ok = taken.ok();
  new T(std::move(taken));
  return ok;
}

class Child {
 public:
  // Forks; the child runs `step`, writes '1' (true) or '0' and pauses.
  explicit Child(const std::function<bool()>& step) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const char c = step() ? '1' : '0';
      (void)!write(fds[1], &c, 1);
      while (true) pause();
    }
    close(fds[1]);
    char c = 0;
    if (read(fds[0], &c, 1) == 1) result_ = c == '1';
    close(fds[0]);
  }
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool result() const { return result_; }
  // SIGKILL: the child ends without any cleanup of its own.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool result_ = false;
};

}  // namespace pexo::win::testing
