// A helper process for the cross-process tests of the emulated host. It uses
// the host named by PEXO_WINHOST_ROOT, runs one operation, prints "ok" or
// "err <win32>", then keeps its handles until its standard input closes.
//
//   open <path> <access-hex> <share> <disposition> <flags-hex>
//   delete <path>
//   move <from> <to> <flags>
//   lock <path> <offset> <length> <exclusive 0|1>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/platform/files.h"

namespace {

uint32_t Num(const char* s, int base) { return static_cast<uint32_t>(std::strtoul(s, nullptr, base)); }

void Report(const pexo::Status& st) {
  if (st.ok()) {
    std::printf("ok\n");
  } else {
    std::printf("err %u\n", pexo::Win32Code(st).value_or(0));
  }
  std::fflush(stdout);
}

void WaitForEof() {
  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pexo::win;  // NOLINT
  std::vector<std::string> a(argv + 1, argv + argc);
  File held;
  if (a.size() == 6 && a[0] == "open") {
    auto f = CreateFile(a[1], Num(a[2].c_str(), 16), Num(a[3].c_str(), 10), nullptr, Num(a[4].c_str(), 10),
                        Num(a[5].c_str(), 16));
    Report(f.status());
    if (f.ok()) held = std::move(f).value();
  } else if (a.size() == 2 && a[0] == "delete") {
    Report(DeleteFile(a[1]));
  } else if (a.size() == 4 && a[0] == "move") {
    Report(MoveFileEx(a[1], a[2], Num(a[3].c_str(), 10)));
  } else if (a.size() == 5 && a[0] == "lock") {
    auto f = CreateFile(a[1], kGenericRead | kGenericWrite, kFileShareRead | kFileShareWrite | kFileShareDelete,
                        nullptr, kOpenExisting, 0);
    if (!f.ok()) {
      Report(f.status());
    } else {
      uint32_t flags = kLockfileFailImmediately | (a[4] == "1" ? kLockfileExclusiveLock : 0);
      Report(LockFileEx(*f, flags, std::strtoull(a[2].c_str(), nullptr, 10), std::strtoull(a[3].c_str(), nullptr, 10)));
      held = std::move(f).value();
    }
  } else {
    std::fprintf(stderr, "usage: winhost_child open|delete|move|lock ...\n");
    return 2;
  }
  WaitForEof();
  return 0;
}
