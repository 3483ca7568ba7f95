// Copies a 512 MiB upload from the inbox into the cache while hashing it
// (one pass), and times cp followed by sha256sum of the same file in the
// same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/release/staging.h"

namespace win = pexo::win;

namespace {

constexpr char kInbox[] = "C:\\Pexo\\inbox";
constexpr char kCache[] = "C:\\Pexo\\cache";

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main() {
  win::testing::TempHost host;
  for (const char* d : {"C:\\Pexo", kInbox, kCache}) (void)win::CreateDirectory(d, nullptr);
  std::string upload(size_t{512} << 20, '\0');
  // Computed from the index alone, so the upload is the same on each run and is not one repeated
  // byte.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Hashed from memory ahead of the timed part, as the reference for the digest that the staging
  // copy reports.
  const std::string digest = pexo::Sha256Hex(upload);
  const std::string path = pexo::winpath::Join(kInbox, "upload");
  {
    // The inner block ends the write handle's life before the file is reopened below. That open
    // shares reading only, which on Windows conflicts with a handle still open for writing.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    if (!f.ok() || !win::WriteFile(*f, upload.data(), upload.size()).ok()) {
      std::fprintf(stderr, "cannot write the upload\n");
      return 1;
    }
  }
  upload.clear();
  // clear keeps the capacity, so this asks for the 512 MiB to be given back before the timing.
  upload.shrink_to_fit();

  auto source = win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
  if (!source.ok()) return 1;
  auto t0 = std::chrono::steady_clock::now();
  auto copy = pexo::manager::release::StagingCopy::Copy(pexo::Context::Background(), *source, kCache);
  auto t1 = std::chrono::steady_clock::now();
  // A copy that finished but hashed to another digest counts as a failure, so no time is printed
  // for wrong bytes.
  if (!copy.ok() || copy->sha256() != digest) {
    std::fprintf(stderr, "staging copy failed: %s\n", copy.ok() ? "digest differs" : copy.status().text().c_str());
    return 1;
  }
  (void)copy->Discard();

  const std::string from = host.HostPath(path);
  const std::string to = host.HostPath(pexo::winpath::Join(kCache, "raw-copy"));
  // The commands read the upload twice, once to copy and once to hash, against the single pass
  // above. A ratio below 1 means the single pass was quicker.
  const std::string cmd = "cp '" + from + "' '" + to + "' && sha256sum '" + from + "' > /dev/null";
  std::fflush(stdout);
  auto t2 = std::chrono::steady_clock::now();
  int rc = std::system(cmd.c_str());
  auto t3 = std::chrono::steady_clock::now();
  if (rc != 0) {
    std::fprintf(stderr, "cp/sha256sum failed\n");
    return 1;
  }
  std::printf("512 MiB upload  staging copy %.3f s  cp+sha256sum %.3f s  ratio %.2f\n", seconds(t1 - t0),
              seconds(t3 - t2), seconds(t1 - t0) / seconds(t3 - t2));
  return 0;
}
