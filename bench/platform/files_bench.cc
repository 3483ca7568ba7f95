// Prints the cost of the emulated file calls against raw Linux calls on the
// same files in one run: open+read+close by path (a name in a different
// letter case too), and write+flush+replacing move (neither side flushes the
// directory). The sides alternate call by call, so both see the same load.
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs each of `fs` once per round, in turn, and returns the mean
// microseconds of each.
template <class... F>
std::array<double, sizeof...(F)> Alternate(int n, F... fs) {
  // The braces zero the sums, which the rounds then add to.
  std::array<double, sizeof...(F)> total{};
  for (int i = 0; i < n; ++i) {
    size_t k = 0;
    // Each call adds to the next slot. The comma fold below runs from left to right and k restarts
    // every round, so slot 0 belongs to the first callable, slot 1 to the second and so on.
    auto one = [&](auto& f) {
      auto t = Clock::now();
      f(i);
      total[k++] += std::chrono::duration<double, std::micro>(Clock::now() - t).count();
    };
    (one(fs), ...);
  }
  for (double& v : total) v /= n;
  return total;
}

// Used inside the timed callables too, where success costs one test; a failure ends the run before
// any misleading figure is printed.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark failed: %s\n", what);
    std::exit(1);
  }
}

}  // namespace

int main() {
  using namespace pexo::win;  // NOLINT
  testing::TempHost host;
  const int kFiles = 64, kRounds = 2000;
  const std::string data(16384, 'x');
  Check(CreateDirectory("C:\\ProgramData\\Bench", nullptr).ok(), "mkdir");
  // With the 64 files below, these directories bring the folder to 114 entries, so a name lookup
  // has more than the wanted file to deal with.
  for (int i = 0; i < 50; ++i) Check(CreateDirectory("C:\\ProgramData\\Bench\\pad" + std::to_string(i), nullptr).ok(), "pad");
  for (int i = 0; i < kFiles; ++i) {
    auto f = CreateFile("C:\\ProgramData\\Bench\\File" + std::to_string(i) + ".json", kGenericWrite, 0, nullptr,
                        kCreateNew, 0);
    Check(f.ok() && WriteFile(*f, data.data(), data.size()).ok(), "create");
  }
  // Larger than the 16 KiB files, so a single read returns the whole content.
  char buf[65536];
  // The index wraps over the files: round 70 reads File6. The emulated side uses the same rule, so
  // within one round all callables read the same file.
  auto raw_read = [&](int i) {
    std::string p = host.HostPath("C:\\ProgramData\\Bench\\File" + std::to_string(i % kFiles) + ".json");
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    Check(fd >= 0 && read(fd, buf, sizeof buf) == static_cast<ssize_t>(data.size()), "raw read");
    close(fd);
  };
  auto seam_read = [&](const std::string& dir, int i) {
    auto f = CreateFile(dir + "\\File" + std::to_string(i % kFiles) + ".json", kGenericRead, kFileShareRead, nullptr,
                        kOpenExisting, 0);
    Check(f.ok(), "open");
    auto n = ReadFile(*f, buf, sizeof buf);
    Check(n.ok() && *n == data.size(), "read");
  };
  auto exact_read = [&](int i) { seam_read("C:\\ProgramData\\Bench", i); };
  // Only the directory part changes its letter case; the file name is spelled as it was created.
  auto folded_read = [&](int i) { seam_read("c:\\programdata\\BENCH", i); };
  // The results come back in the order of the arguments, so the names on the left must follow that
  // order.
  const auto [raw, exact, folded] = Alternate(kRounds, raw_read, exact_read, folded_read);
  std::printf("open+read+close 16 KiB: raw %.1f us, emulated %.1f us (ratio %.1f), other case %.1f us (ratio %.1f)\n",
              raw, exact, exact / raw, folded, folded / raw);

  const std::string target_host = host.HostPath("C:\\ProgramData\\Bench\\record.json");
  // One temporary name is enough here, because the rename takes it away at the end of each round.
  auto raw_replace = [&](int i) {
    std::string tmp = target_host + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Check(fd >= 0 && write(fd, data.data(), 1024) == 1024 && fsync(fd) == 0, "raw write");
    close(fd);
    Check(rename(tmp.c_str(), target_host.c_str()) == 0, "raw rename");
  };
  // kCreateNew refuses an existing name, so each round uses its own.
  auto seam_replace = [&](int i) {
    std::string tmp = "C:\\ProgramData\\Bench\\.state-" + std::to_string(i);
    auto f = CreateFile(tmp, kGenericWrite, 0, nullptr, kCreateNew, 0);
    // The chain runs in order and stops at the first failure. Close has to come before the move:
    // the handle was opened with share mode 0, and under Windows sharing rules that blocks
    // renaming the file while it is open.
    Check(f.ok() && WriteFile(*f, data.data(), 1024).ok() && FlushFileBuffers(*f).ok() && f->Close().ok(), "write");
    Check(MoveFileEx(tmp, "C:\\ProgramData\\Bench\\record.json", kMoveFileReplaceExisting).ok(), "move");
  };
  // Both sides replace the same record.json in turn, so apart from the very first move each one
  // replaces an existing file.
  const auto [raw_w, seam_w] = Alternate(200, raw_replace, seam_replace);
  std::printf("write+flush+replace 1 KiB: raw %.1f us, emulated %.1f us (ratio %.1f)\n", raw_w, seam_w, seam_w / raw_w);
  return 0;
}
