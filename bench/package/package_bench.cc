// VerifyPackage on a 1 GiB package, plain and gzip, against sha256sum plus
// GNU tar extraction of the same file in the same run. Prints the seconds of
// each (best of a few rounds) and the ratio ours / (sha256sum + tar).
//
//   pexo_package_bench [size-in-MiB] [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/release/package.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace {

using namespace pexo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Being noreturn, it lets callers use a result directly after the check that calls it.
[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "package bench: %s\n", msg.c_str());
  std::exit(1);
}

// The time includes starting the shell and the tool. A non-zero exit status is fatal, so a failed
// command never yields a time.
double timed(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
  return since(t0);
}

// Text-like bytes (about two to one under gzip), cheap to make.
void writeArtifact(const std::string& path, uint64_t bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) die("cannot create " + path);
  std::string chunk(1 << 20, '\0');
  // The state must not be zero, because shifting and xoring zero gives zero for ever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    for (char& c : chunk) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Four bits choose one of the sixteen letters 'a' to 'p', for example 3 gives 'd'. Each
      // 8-bit character thus holds about 4 bits of information, which is where the two to one
      // comes from.
      c = static_cast<char>('a' + (x & 15));
    }
    // Cuts the last chunk when the size is not a whole number of MiB: 1.5 MiB is written as 1 MiB
    // and then 512 KiB.
    size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    if (std::fwrite(chunk.data(), 1, n, f) != n) die("write failed");
  }
  std::fclose(f);
}

// Lets WritePackage write into a stdio stream. It borrows the stream and never closes it, so the
// owner must keep it open while the writer is in use and close it afterwards.
class FileOut final : public archive::Writer {
 public:
  explicit FileOut(std::FILE* f) : f_(f) {}
  Status Write(std::string_view d) override {
    return std::fwrite(d.data(), 1, d.size(), f_) == d.size() ? Status::Ok() : Error("write failed");
  }

 private:
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  // Counts MiB of artifact data; the manifest and the tar framing come on top of it in the
  // package.
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1023;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  win::testing::TempHost host;
  const std::string work = host.root() + "/bench-work";
  std::filesystem::create_directories(work);
  // The parent comes first, since CreateDirectory makes one level at a time. The cache directory
  // is later handed to VerifyPackage.
  if (!win::CreateDirectory("C:\\bench", nullptr).ok() || !win::CreateDirectory("C:\\bench\\cache", nullptr).ok()) {
    die("cannot create the bench directories");
  }

  Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
  if (!key.ok()) die(key.status().text());
  const std::string artifact = work + "/rozoriz-dist.tar.gz";
  // The shift turns MiB into bytes: 1023 becomes 1,072,693,248.
  writeArtifact(artifact, mib << 20);
  pkgbuild::PackageSpec spec;
  spec.manifest = pkgbuild::SampleManifest(4);
  spec.manifest.payloadReportSha256 = std::string(64, '0');
  spec.artifacts = {{"rozoriz-dist.tar.gz", "", artifact}};
  const std::string plain = host.HostPath("C:\\bench\\pkg.tar");
  {
    std::FILE* f = std::fopen(plain.c_str(), "wb");
    FileOut out(f);
    Result<std::string> raw = pkgbuild::WritePackage(out, *key, spec);
    // Closing flushes what stdio still buffers, so gzip below reads a complete package.
    std::fclose(f);
    if (!raw.ok()) die(raw.status().text());
  }
  // The package now holds these bytes, so the separate copy only takes up disk space.
  std::filesystem::remove(artifact);
  const std::string gz = host.HostPath("C:\\bench\\pkg.tar.gz");
  // With -c the plain package stays in place, as the first form still needs it. The returned time
  // is dropped; timed serves here to stop on failure.
  timed("gzip -1 -c '" + plain + "' > '" + gz + "'");
  // The public half of the key that signed the package above, which the verification needs in
  // order to accept it.
  const manager::format::SigningKeys keys = {{"company-key-1", key->PublicPem()}};

  // Each form names one file twice: the Linux path goes to the tools, the Windows path to
  // VerifyPackage.
  struct Form {
    const char* name;
    std::string linuxPath;
    std::string windowsPath;
    const char* tarFlags;
  } forms[] = {{"plain", plain, "C:\\bench\\pkg.tar", "-xf"}, {"gzip", gz, "C:\\bench\\pkg.tar.gz", "-xzf"}};

  std::printf("package of %llu MiB artifact data, best of %d rounds\n", static_cast<unsigned long long>(mib), rounds);
  for (const Form& form : forms) {
    double bestSha = 1e9, bestTar = 1e9, bestOurs = 1e9;
    const std::string out = work + "/extract";
    for (int r = 0; r < rounds; ++r) {
      bestSha = std::min(bestSha, timed("sha256sum '" + form.linuxPath + "' >/dev/null"));
      std::filesystem::create_directories(out);
      bestTar = std::min(bestTar, timed(std::string("tar ") + form.tarFlags + " '" + form.linuxPath + "' -C '" + out + "'"));
      // Removed outside the timing, so each round extracts into an empty directory and cleaning up
      // costs neither side.
      std::filesystem::remove_all(out);

      // Opened again for each round, so that the reader starts at the beginning of the file; the
      // open itself is not timed.
      Result<win::File> f = win::CreateFile(form.windowsPath, win::kGenericRead, win::kFileShareRead, nullptr,
                                            win::kOpenExisting, win::kFileFlagSequentialScan);
      if (!f.ok()) die(f.status().text());
      manager::config::FileReader reader(*f);
      auto t0 = Clock::now();
      Result<manager::release::VerifiedPackage> v = manager::release::VerifyPackage(
          Context::Background(), reader, "C:\\bench\\cache", keys, "demo-project", "panel-1");
      bestOurs = std::min(bestOurs, since(t0));
      if (!v.ok()) die(v.status().text());
      // Drops the directory made by this round, so that verified copies do not pile up from round
      // to round.
      if (!manager::release::RemovePackageDirectory(v->directory).ok()) die("cannot remove the package directory");
    }
    // The best hash time and the best tar time may come from different rounds. With 1.5 s and 0.5
    // s against 1 s for VerifyPackage the ratio is 0.50; below 1 means VerifyPackage is faster.
    std::printf("%-5s sha256sum %.3fs + tar %s %.3fs = %.3fs; VerifyPackage %.3fs; ratio %.2f\n", form.name, bestSha,
                form.tarFlags, bestTar, bestSha + bestTar, bestOurs, bestOurs / (bestSha + bestTar));
  }
  return 0;
}
