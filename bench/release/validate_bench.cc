// Validates two installed releases on an emulated host (4096 files; one
// 256 MiB file) under the Manager's trusted-path rule and times
// `openssl dgst -sha256` and `sha256sum` over the same files in the same run,
// each the best of `runs` (default 5) on this shared, noisy machine.
//
//   pexo_release_validate_bench [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/release.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pm = pexo::manager;
namespace win = pexo::win;

namespace {

constexpr char kRoot[] = "C:\\Pexo\\releases";

// kCreateNew refuses a path that already exists, so an earlier file is not overwritten. The result
// is true only when both the open and the write succeeded.
bool writeFile(const std::string& path, const std::string& bytes) {
  auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
  return f.ok() && win::WriteFile(*f, bytes.data(), bytes.size()).ok();
}

// Release file lists use forward slashes, while the emulated host gets Windows paths; only the
// separators change.
std::string native(std::string slash) {
  for (char& c : slash) {
    if (c == '/') c = '\\';
  }
  return slash;
}

// Writes a signed release of `files` under the release root; returns its name.
std::string install(const pexo::pkgbuild::SigningKey& key, const std::string& buildId,
                    const std::vector<std::pair<std::string, std::string>>& files) {
  pm::format::Manifest m = pexo::pkgbuild::SampleManifest(4);
  m.buildId = buildId;
  // The order matters from here to the signature: the report is built from the manifest with its
  // build id, the digest of the report goes into the manifest, and only then is the manifest
  // encoded and signed. Changing the report later would leave the digest stale.
  std::string report = *pexo::json::EncodeFile(pexo::pkgbuild::ManagedReport(m, files));
  m.payloadReportSha256 = pm::format::manifestDigest(report);
  pexo::pkgbuild::PackageSpec spec;
  spec.manifest = m;
  // The artifact is a stub and the package bytes in `out` are dropped. WritePackage is called for
  // the raw manifest it returns; the payload files are laid out directly below.
  spec.artifacts = {{"rozoriz-dist.tar.gz", "placeholder", ""}};
  pexo::archive::StringWriter out;
  std::string raw = *pexo::pkgbuild::WritePackage(out, key, spec);
  // The name depends on the raw manifest as well as the build id, so it can only be formed after
  // WritePackage.
  std::string name = pm::release::ReleaseName(buildId, raw);
  std::string dir = pexo::winpath::Join(kRoot, name);
  (void)win::CreateDirectory(dir, nullptr);
  writeFile(pexo::winpath::Join(dir, "manifest.json"), raw);
  // Signs the very bytes stored as manifest.json; encoding the manifest anew here could produce
  // other bytes and a signature that does not match.
  writeFile(pexo::winpath::Join(dir, "manifest.sig"), key.Sign(raw));
  writeFile(pexo::winpath::Join(dir, "build-report.json"), report);
  for (const auto& [p, d] : files) {
    std::string path = pexo::winpath::Join(dir, native(p));
    // Creates the parents from the top down, one per slash: "lib/d0/f1.bin" makes "lib" and then
    // "lib\d0". Files that share a directory ask for it again, which is why the result is ignored.
    for (size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
      (void)win::CreateDirectory(pexo::winpath::Join(dir, native(p.substr(0, i))), nullptr);
    }
    writeFile(path, d);
  }
  return name;
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  pexo::win::testing::TempHost host;
  // The parent comes first because CreateDirectory makes a single level.
  for (const char* d : {"C:\\Pexo", kRoot}) (void)win::CreateDirectory(d, nullptr);
  auto key = *pexo::pkgbuild::SigningKey::Generate();
  pm::config::Config config;
  config.mode = "development";
  config.projectId = "demo-project";
  config.profileId = "panel-1";
  config.releaseRoot = kRoot;
  // The public half of the key that install signs with, so the releases verify against this
  // configuration.
  config.trustedKeys = {{"company-key-1", key.PublicPem()}};

  std::vector<std::pair<std::string, std::string>> many = {
      {"bin/pexo-rozoriz.exe", std::string(4096, 'r')}, {"bin/pexo-webview.exe", "w"}, {"web/index.html", "<html>"}};
  // Adds files to the three above until there are 4095, with i running from 0 to 4091 and 256
  // files to a directory (lib/d0 to lib/d15). The letter repeats every 26 files, so the number
  // added at the end keeps the contents distinct.
  for (int i = 0; many.size() < 4095; ++i) {
    std::string data(4096, static_cast<char>('a' + i % 26));
    data += std::to_string(i);
    many.push_back({"lib/d" + std::to_string(i / 256) + "/f" + std::to_string(i) + ".bin", std::move(data)});
  }
  std::string big(size_t{256} << 20, '\0');
  // Fills the large file with varying bytes computed from the index alone, so its content is the
  // same on each run.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::vector<std::pair<std::string, std::string>> one = {
      {"bin/pexo-rozoriz.exe", std::move(big)}, {"bin/pexo-webview.exe", "w"}, {"web/index.html", "<html>"}};

  struct Run {
    const char* label;
    std::string name;
  };
  // Both releases are written before any timing starts; the file contents held in memory are then
  // released by the two clear calls.
  std::vector<Run> releases = {{"4096 files", install(key, "many", many)}, {"one 256 MiB file", install(key, "big", one)}};
  many.clear();
  one.clear();
  int failures = 0;
  for (const Run& r : releases) {
    // A policy that accepts any manifest, so a refusal has to come from the validation itself.
    auto any = [](const pm::format::Manifest&) { return pexo::Status(); };
    double ours = 1e9;
    bool failed = false;
    for (int i = 0; i < runs && !failed; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto v = pm::release::validateReleaseWithPolicy(pexo::Context::Background(), r.name,
                                                      pm::release::releaseTrustedPath, any, config);
      // The time is taken before the result is examined, but a failed run sets `failed` and its
      // release prints no timing line.
      ours = std::min(ours, seconds(std::chrono::steady_clock::now() - t0));
      if (!v.ok()) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: validation failed: %s\n", r.label, v.status().text().c_str());
        failed = true;
      }
    }
    if (failed) {
      ++failures;
      continue;
    }
    // The shell tools need the real directory behind the emulated Windows path.
    std::string dir = host.HostPath(pexo::winpath::Join(kRoot, r.name));
    // Runs one tool over the release's files and returns its best time, or -1 when a command
    // fails. The time includes the shell, find and xargs; null-separated names keep unusual file
    // names whole.
    auto hashAll = [&](const std::string& tool) {
      std::string cmd = "cd '" + dir + "' && find . -type f -print0 | xargs -0 " + tool + " > /dev/null";
      double best = 1e9;
      for (int i = 0; i < runs; ++i) {
        std::fflush(stdout);
        auto a = std::chrono::steady_clock::now();
        if (std::system(cmd.c_str()) != 0) return -1.0;
        best = std::min(best, seconds(std::chrono::steady_clock::now() - a));
      }
      return best;
    };
    double openssl = hashAll("openssl dgst -sha256");
    double sha256sum = hashAll("sha256sum");
    if (openssl < 0 || sha256sum < 0) {
      std::fprintf(stderr, "%s: hashing failed\n", r.label);
      ++failures;
      continue;
    }
    // Both ratios put validation on top: 2.00 means it took twice as long as the tool.
    std::printf("%-18s validate %.3f s  openssl %.3f s  ratio %.2f  sha256sum %.3f s  ratio %.2f\n", r.label, ours,
                openssl, ours / openssl, sha256sum, ours / sha256sum);
  }
  return failures == 0 ? 0 : 1;
}
