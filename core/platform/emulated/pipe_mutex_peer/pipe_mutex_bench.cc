// Prints the cost of the emulated pipe and mutex calls against raw Linux
// calls on the same bytes in one run: a 1 KiB request/answer round trip and
// a 1 MiB message over a connected pipe against a SOCK_SEQPACKET socket pair
// (raw: 32 KiB packets), and a mutex wait+release against an OFD lock and
// unlock of one byte.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/platform/mutex.h"
#include "core/platform/pipe.h"
#include "core/platform/testing/temp_host.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double Measure(int n, F f) {
  auto t = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / n;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
  }
}

void Print(const char* what, double raw, double seam) {
  std::printf("%-28s raw %9.2f us  seam %9.2f us  ratio %.2f\n", what, raw, seam, seam / raw);
}

// Raw: sends `n` bytes in packets of at most 32 KiB; the reader takes them.
void RawSend(int fd, const std::string& data) {
  size_t off = 0;
  do {
    size_t take = std::min<size_t>(32 * 1024, data.size() - off);
    Check(send(fd, data.data() + off, take, MSG_NOSIGNAL) == static_cast<ssize_t>(take), "raw send");
    off += take;
  } while (off < data.size());
}
void RawReceive(int fd, std::string& buf, size_t total) {
  size_t got = 0;
  do {
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    Check(n >= 0, "raw recv");
    got += static_cast<size_t>(n);
  } while (got < total);
}

}  // namespace

int main() {
  using namespace pexo;       // NOLINT
  using namespace pexo::win;  // NOLINT
  testing::TempHost host;
  const std::string small(1024, 's');
  const std::string large(1 << 20, 'l');
  const int kRounds = 5000, kLarge = 100;
  std::string buf(64 * 1024, '\0');

  // Raw socket pair, answered by a thread.
  int sv[2];
  Check(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  std::thread raw_echo([&] {
    std::string b(64 * 1024, '\0');
    for (int i = 0; i < kRounds; i++) {
      RawReceive(sv[1], b, small.size());
      RawSend(sv[1], small);
    }
    for (int i = 0; i < kLarge; i++) RawReceive(sv[1], b, large.size());
  });
  double raw_rt = Measure(kRounds, [&] {
    RawSend(sv[0], small);
    RawReceive(sv[0], buf, small.size());
  });
  double raw_large = Measure(kLarge, [&] { RawSend(sv[0], large); });
  raw_echo.join();
  close(sv[0]);
  close(sv[1]);

  // The emulated pipe.
  const std::string name = "\\\\.\\pipe\\pexo.bench";
  auto server = CreateNamedPipe(name, kPipeAccessDuplex, kPipeTypeMessage | kPipeReadmodeMessage, 1, 65536, 65536,
                                0, nullptr);
  Check(server.ok(), "CreateNamedPipe");
  std::thread accept([&] { Check(ConnectNamedPipe(*server, Context::Background()).ok(), "connect"); });
  auto client = OpenPipe(name, kGenericRead | kGenericWrite, Context::Background());
  accept.join();
  Check(client.ok(), "OpenPipe");
  std::thread echo([&] {
    for (int i = 0; i < kRounds; i++) {
      auto m = ReadMessage(*server, small.size());
      Check(m.ok() && WriteFile(*server, m->data(), m->size()).ok(), "echo");
    }
    for (int i = 0; i < kLarge; i++) Check(ReadMessage(*server, large.size()).ok(), "large read");
  });
  double seam_rt = Measure(kRounds, [&] {
    Check(WriteFile(*client, small.data(), small.size()).ok(), "write");
    Check(ReadFile(*client, buf.data(), buf.size()).ok(), "read");
  });
  double seam_large = Measure(kLarge, [&] { Check(WriteFile(*client, large.data(), large.size()).ok(), "write"); });
  echo.join();

  // Mutex against a raw lock of one byte.
  std::string lock_path = host.root() + "/bench-lock";
  int lfd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  Check(lfd >= 0, "open lock");
  double raw_lock = Measure(kRounds, [&] {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    Check(fcntl(lfd, F_OFD_SETLK, &fl) == 0, "lock");
    fl.l_type = F_UNLCK;
    Check(fcntl(lfd, F_OFD_SETLK, &fl) == 0, "unlock");
  });
  close(lfd);
  auto m = CreateMutex("Global\\pexo.bench", false, nullptr);
  Check(m.ok(), "CreateMutex");
  double seam_lock = Measure(kRounds, [&] {
    Check(WaitForSingleObject(m->handle, 0).value() == wait::kObject0, "wait");
    Check(ReleaseMutex(m->handle).ok(), "release");
  });

  Print("1 KiB round trip", raw_rt, seam_rt);
  Print("1 MiB message", raw_large, seam_large);
  Print("mutex wait+release", raw_lock, seam_lock);
  return 0;
}
