// Prints, in one run on the same 64 MiB file on an emulated host, the time
// to build a version-2 feature catalog (identity checks and streamed SHA-256
// through the platform seam) against `sha256sum` of the same bytes, best of
// five each, and their ratio.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "rozoriz/manager/compat/feature_catalog.h"

namespace {

using Clock = std::chrono::steady_clock;
// The report lines at the end of main repeat this size as a literal 64, so the two have to change
// together.
constexpr size_t kBytes = 64u << 20;
constexpr char kExe[] = "C:\\Program Files\\Pexo\\pexo-runtime-manager.exe";

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The tool prints the hex digest, a space and then the file name, so cutting at the first space
// keeps the digest alone. If the pipe cannot be opened or nothing is printed the result is empty,
// which cannot match a non-empty digest in main.
std::string ToolDigest(const std::string& path) {
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char buf[256] = {};
  std::string line = fgets(buf, sizeof buf, p) != nullptr ? buf : "";
  pclose(p);
  return line.substr(0, line.find(' '));
}

}  // namespace

int main() {
  using namespace pexo;
  win::testing::TempHost host;
  if (!win::CreateDirectory("C:\\Program Files\\Pexo", nullptr).ok()) return 1;
  std::string bytes(kBytes, '\0');
  // A fixed seed gives the same file content on every run.
  std::mt19937_64 rng(7);
  for (size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    uint64_t v = rng();
    bytes.replace(i, 8, reinterpret_cast<const char*>(&v), 8);
  }
  {
    // Share mode 0 keeps other opens out while this handle lives, so the handle is confined to the
    // block and gone before the timed reads.
    auto f = win::CreateFile(kExe, win::kFileGenericWrite, 0, nullptr, win::kCreateNew, win::kFileAttributeNormal);
    if (!f.ok() || !win::WriteFile(*f, bytes.data(), bytes.size()).ok()) return 1;
  }
  const std::string hostPath = host.HostPath(kExe);

  // Starting far above any real time lets the first round replace both values.
  double ours = 1e9, tool = 1e9;
  std::string ourDigest, toolDigest;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto [catalog, st] =
        manager::compat::projectFeatureCatalogForExecutable(Context::Background(), "0.47.30", "windows", "amd64", kExe);
    ours = std::min(ours, Seconds(Clock::now() - t0));
    if (!st.ok()) {
      std::fprintf(stderr, "catalog failed: %s\n", st.text().c_str());
      return 1;
    }
    ourDigest = catalog.managerSha256;
    t0 = Clock::now();
    toolDigest = ToolDigest(hostPath);
    tool = std::min(tool, Seconds(Clock::now() - t0));
  }
  // Matching digests show that both sides read the same bytes; the values compared come from the
  // last round.
  if (ourDigest != toolDigest) {
    std::fprintf(stderr, "digests differ: %s %s\n", ourDigest.c_str(), toolDigest.c_str());
    return 1;
  }
  // Rate is size over best time: 0.25 s would print as 256 MiB/s.
  std::printf("catalog v2 of a 64 MiB executable: %.3f s (%.0f MiB/s)\n", ours, 64 / ours);
  std::printf("sha256sum of the same file:        %.3f s (%.0f MiB/s)\n", tool, 64 / tool);
  std::printf("ratio catalog/sha256sum: %.2f\n", ours / tool);
  return 0;
}
