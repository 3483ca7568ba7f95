// Arbitrary bytes through signed package verification on an emulated host.
// Nothing may crash or leak, and nothing may be left or written outside the
// package directory, which must be gone again after every refusal.
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "core/platform/emulated/accounts.h"
#include "core/platform/emulated/token_table.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/release/package.h"

namespace {

// The public half of a key used only to sign this target's seed packages.
constexpr char kSeedKey[] = R"(-----BEGIN PUBLIC KEY-----
MCowBQYDK2VwAyEAMmZQDidgDNehxLHoi3hoUyJ/Zwqbj1xXejemfMY8Uas=
-----END PUBLIC KEY-----
)";

constexpr char kRoot[] = "C:\\ProgramData\\Pexo";
constexpr char kCache[] = "C:\\ProgramData\\Pexo\\cache";

// Built on first use, so it is torn down before the host state it uses.
pexo::win::testing::TempHost& host() {
  static pexo::win::testing::TempHost h;
  return h;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "package fuzz: %s\n", what);
    std::abort();
  }
}

size_t rootEntries = 0, programDataEntries = 0;

size_t entries(const char* dir) {
  auto list = pexo::win::ReadDirectory(dir);
  check(list.ok(), "directory listing failed");
  return list->size();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The host on a memory file system: its flushes cost nothing there.
  if (access("/dev/shm", W_OK) == 0) setenv("TMPDIR", "/dev/shm", 1);
  (void)host();
  // This process's own token entry: access checks find it at once instead
  // of walking up the process tree on every call.
  auto token = pexo::win::emulated::ConsoleToken();
  check(token.ok() && pexo::win::emulated::RecordProcessToken(getpid(), *token).ok(), "recording the token");
  check(pexo::win::CreateDirectory(kRoot, nullptr).ok(), "creating the state root");
  check(pexo::win::CreateDirectory(kCache, nullptr).ok(), "creating the cache");
  rootEntries = entries("C:\\");
  programDataEntries = entries("C:\\ProgramData");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pexo::archive::MemoryReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  auto got = pexo::manager::release::VerifyPackage(pexo::Context::Background(), r, kCache,
                                                   {{"company-key-1", kSeedKey}}, "demo-project", "panel-1");
  if (got.ok())
    check(pexo::manager::release::RemovePackageDirectory(got->directory).ok(), "removing a verified package");
  check(entries(kCache) == 0, "a package directory was left behind");
  check(entries(kRoot) == 1, "something was written beside the cache");
  check(entries("C:\\") == rootEntries && entries("C:\\ProgramData") == programDataEntries,
        "something was written elsewhere on the drive");
  return 0;
}
