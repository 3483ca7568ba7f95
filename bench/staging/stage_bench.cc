// Stages signed packages whose payloads hold many small files (1,000 and
// 4,000 files of 1 KiB by default) on an emulated host: verification into the
// cache, extraction into an immutable release and its validation. Times the
// same package against `openssl dgst -sha256` (and `sha256sum`) of the package
// plus `tar -xf` of the package and of its payload, in the same run, and
// prints each time, the cost per file and the ratios.
//
//   pexo_stage_bench [files ...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/sddl.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/access/trusted_path.h"
#include "rozoriz/manager/config/config.h"
#include "rozoriz/manager/release/extract.h"
#include "rozoriz/manager/release/package.h"
#include "rozoriz/manager/release/staging.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace {

using namespace pexo;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "stage bench: %s\n", msg.c_str());
  std::exit(1);
}

// The time includes starting the shell. A command that fails ends the benchmark, so a returned
// time belongs to one that succeeded.
double timed(const std::string& cmd) {
  auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) die("command failed: " + cmd);
  return since(t0);
}

// A signed package whose payload holds `count` files of 1 KiB besides the
// files every release needs; written to `path` (a host path).
void writePackage(const pkgbuild::SigningKey& key, int count, const std::string& path) {
  manager::format::Manifest m = pkgbuild::SampleManifest(4);
  // Gives the package of each count its own build id.
  m.buildId = "bench-" + std::to_string(count);
  std::vector<std::pair<std::string, std::string>> files = {
      {"bin/pexo-rozoriz.exe", std::string(1024, 'r')}, {"bin/pexo-webview.exe", "w"}, {"web/index.html", "<html>"}};
  for (int i = 0; i < count; ++i) {
    std::string data(1024, static_cast<char>('a' + i % 26));
    std::string n = std::to_string(i);
    // Writes the number over the first characters, which makes the contents distinct and keeps the
    // size at 1024. File 123 holds "123" followed by 1021 times 't', since 123 % 26 is 19.
    data.replace(0, n.size(), n);
    // Spreads the files 100 to a directory: number 123 becomes lib/d1/f123.bin.
    files.push_back({"lib/d" + std::to_string(i / 100) + "/f" + n + ".bin", std::move(data)});
  }
  Result<pkgbuild::ArtifactSource> payload = pkgbuild::ManagedPayloadFromFiles(m, files);
  if (!payload.ok()) die(payload.status().text());
  pkgbuild::PackageSpec spec;
  spec.manifest = m;
  spec.artifacts = {*payload};
  // The whole package is built in memory and written to disk in one go, before any timing.
  archive::StringWriter out;
  Result<std::string> raw = pkgbuild::WritePackage(out, key, spec);
  if (!raw.ok()) die(raw.status().text());
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(out.out.data(), 1, out.out.size(), f) != out.out.size()) die("cannot write " + path);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  // Without arguments the benchmark runs both default sizes.
  if (counts.empty()) counts = {1000, 4000};
  const int rounds = 3;

  win::testing::TempHost host;
  // Owner Administrators, with a protected list that takes nothing from the parent directory: full
  // access for SYSTEM and Administrators, read for Users. OICI lets files and directories created
  // beneath inherit these entries.
  Result<win::SecurityDescriptor> sd = win::SddlToSecurityDescriptor("O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FR;;;BU)");
  if (!sd.ok()) die(sd.status().text());
  // Points into `sd`, which therefore has to stay alive until the directory has been created.
  win::SecurityAttributes sa{&*sd, false};
  if (!win::CreateDirectory("C:\\ProgramData\\Pexo", &sa).ok()) die("cannot create C:\\ProgramData\\Pexo");
  manager::config::Config config;
  config.formatVersion = 1;
  config.mode = "development";
  config.projectId = "demo-project";
  config.profileId = "panel-1";
  config.stateRoot = "C:\\ProgramData\\Pexo\\state";
  config.releaseRoot = "C:\\ProgramData\\Pexo\\releases";
  config.inbox = "C:\\ProgramData\\Pexo\\inbox";
  config.rozorizDataRoot = "C:\\ProgramData\\Pexo\\rozoriz\\data";
  config.platform = "windows-amd64";
  config.backendProtocols = {"3.11"};
  config.nativeProtocols = {33};
  config.backupDays = 14;
  Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
  if (!key.ok()) die(key.status().text());
  // The public half of the key that writePackage signs with; a package signed by another key would
  // not match this configuration.
  config.trustedKeys = {{"company-key-1", key->PublicPem()}};
  if (Status st = manager::config::PrepareLayout(config); !st.ok()) die(st.text());
  if (!win::CreateDirectory("C:\\bench", nullptr).ok()) die("cannot create C:\\bench");
  // A host path, because the shell's tar unpacks here.
  const std::string work = host.root() + "/bench-work";
  std::filesystem::create_directories(work);

  std::printf("staging packages of 1 KiB files, best of %d rounds\n", rounds);
  for (int count : counts) {
    // Two names for one file: the Windows path for the staging code and the host path for the
    // shell tools.
    const std::string winPkg = "C:\\bench\\pkg-" + std::to_string(count) + ".tar";
    const std::string pkg = host.HostPath(winPkg);
    writePackage(*key, count, pkg);
    const std::string out = work + "/extract";
    // Unpacks in two steps, first the package into `out` and then the payload archive found there
    // into out/payload. The && stops the second step when the first fails.
    const std::string untar = "tar -xf '" + pkg + "' -C '" + out + "' && tar -xf '" + out + "/" +
                              std::string(manager::release::kManagedPayloadName) + "' -C '" + out + "/payload'";
    double bestOpenssl = 1e9, bestSha = 1e9, bestTar = 1e9, bestOurs = 1e9;
    // A round times all four measurements one after another, so a slow spell of the machine is
    // less likely to hit just one side of the ratio.
    for (int r = 0; r < rounds; ++r) {
      bestOpenssl = std::min(bestOpenssl, timed("openssl dgst -sha256 '" + pkg + "' >/dev/null"));
      bestSha = std::min(bestSha, timed("sha256sum '" + pkg + "' >/dev/null"));
      // tar -C does not create its target, so both directory levels must exist before the command
      // runs. Creating them is not timed.
      std::filesystem::create_directories(out + "/payload");
      bestTar = std::min(bestTar, timed(untar));
      // Cleared outside the timed span, so the next round unpacks into an empty tree again.
      std::filesystem::remove_all(out);

      Result<win::File> f = win::CreateFile(winPkg, win::kGenericRead, win::kFileShareRead, nullptr,
                                            win::kOpenExisting, win::kFileFlagSequentialScan);
      if (!f.ok()) die(f.status().text());
      // The package is opened afresh in each round, so reading starts at its beginning; the open
      // itself is not timed.
      manager::config::FileReader reader(*f);
      const manager::release::ExpectedIdentity identity{config.projectId, config.profileId};
      // The span covers Verify, Stage and the removal of the staged package. The checks between
      // them end the benchmark on an error, so a best time comes from a complete pass.
      auto t0 = Clock::now();
      Result<manager::release::StagingPackage> staged = manager::release::StagingPackage::Verify(
          Context::Background(), reader, config, manager::access::checkTrustedPath, identity);
      if (!staged.ok()) die(staged.status().text());
      Result<manager::format::Release> release = staged->Stage(Context::Background(), config);
      if (!release.ok()) die(release.status().text());
      if (Status st = staged->Remove(); !st.ok()) die(st.text());
      bestOurs = std::min(bestOurs, since(t0));
      // The next round stages the same package, so the release is taken away, outside the timed
      // span, to make that round extract it again.
      if (!manager::release::RemovePackageDirectory(winpath::Join(config.releaseRoot, release->name)).ok()) {
        die("cannot remove the release");
      }
    }
    // The baseline adds the best hash time and the best tar time, which may come from different
    // rounds.
    const double rawOpenssl = bestOpenssl + bestTar, rawSha = bestSha + bestTar;
    // The cost per file divides by `count`, leaving out the three fixed files: 0.5 s for 1000
    // files prints as 0.500 ms.
    std::printf("%5d files: openssl %.3fs sha256sum %.3fs tar -xf %.3fs; staging %.3fs (%.3f ms per file)\n", count,
                bestOpenssl, bestSha, bestTar, bestOurs, bestOurs * 1000 / count);
    std::printf("%5d files: ratio against openssl dgst + tar -xf %.2f, against sha256sum + tar -xf %.2f\n", count,
                bestOurs / rawOpenssl, bestOurs / rawSha);
  }
  return 0;
}
