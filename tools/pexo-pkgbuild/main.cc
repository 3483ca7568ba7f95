// pexo-pkgbuild: writes signed project packages for development and tests.
//
//   pexo-pkgbuild keygen PRIVATE.pem PUBLIC.pem
//   pexo-pkgbuild pubkey PRIVATE.pem
//   pexo-pkgbuild variants
//   pexo-pkgbuild build --format N --dir DIR --key PRIVATE.pem --out PACKAGE
//       [--gzip] [--variant NAME] [--manifest FILE] [--project ID] [--profile ID]
//       [--key-id ID] [--build-id ID] [--target TARGET] [--backend PROGRAM]
//       [--initialization-catalog CATALOG.json] [--renderer PROGRAM] [--native-renderer PROTOCOL]
//       [--manager-features WORD,...]
//
//   pexo-pkgbuild release-keygen BITS PRIVATE.pem PUBLIC.pem
//   pexo-pkgbuild software-release --exe PROGRAM --version V --key PRIVATE.pem --out DIR
//       [--platform P]
//   pexo-pkgbuild transfer --exe PROGRAM --version V --key PRIVATE.pem --out DIR
//       [--platform P] [--licenses FILE] [--installer FILE]
//
// release-keygen makes an RSA release key. software-release writes a signed
// Manager update: DIR/<artifact>.zip (the executable at its top) and
// DIR/release.json (the envelope). transfer writes the offline transfer folder
// of a first installation into the new directory DIR. PROGRAM is taken as it
// is: sign it first (pexo-winhost authenticode sign) when the release claims
// Authenticode, as windows-amd64 releases do.
//
// For format 4, DIR is the payload (bin/, web/, ...): the builder writes its
// build report and rozoriz-dist.tar.gz; --backend puts PROGRAM (for example
// the stand-in build/bin/pexo-rozoriz.exe) in the payload as
// bin/pexo-rozoriz.exe; --renderer puts PROGRAM (the stand-in renderer
// build/bin/pexo-hmi.exe) in it as bin/pexo-hmi.exe and bin/pexo-webview.exe;
// --native-renderer makes the native renderer the default one, with that
// native protocol; --manager-features adds words the release requires of the
// Manager (for example managed-host-control-v1). For the other formats the regular
// files at the top of DIR are the artifacts. --initialization-catalog puts a
// new project's catalog (formatVersion, lines, machines) in the build report
// and requires the Manager's first-initialization feature.
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "tools/pexo-pkgbuild/builder.h"
#include "tools/pexo-pkgbuild/software.h"

namespace {

using namespace pexo;

int fail(const std::string& msg) {
  std::cerr << "pexo-pkgbuild: " << msg << "\n";
  return 1;
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Status writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return Error("cannot write " + path);
  return Status::Ok();
}

class FileWriter final : public archive::Writer {
 public:
  explicit FileWriter(std::FILE* f) : f_(f) {}
  Status Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) return Error("write failed");
    return Status::Ok();
  }

 private:
  std::FILE* f_;
};

int build(const std::map<std::string, std::string>& opt, bool gzip) {
  auto get = [&](const std::string& k) -> std::string {
    auto it = opt.find(k);
    return it == opt.end() ? "" : it->second;
  };
  for (const char* required : {"--format", "--dir", "--key", "--out"}) {
    if (get(required).empty()) return fail(std::string(required) + " is required");
  }
  int format = std::atoi(get("--format").c_str());
  Result<std::string> keyPem = readFile(get("--key"));
  if (!keyPem.ok()) return fail(keyPem.status().text());
  Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::FromPem(*keyPem);
  if (!key.ok()) return fail(key.status().text());

  pkgbuild::PackageSpec spec;
  spec.gzip = gzip;
  if (!get("--manifest").empty()) {
    Result<std::string> text = readFile(get("--manifest"));
    if (!text.ok()) return fail(text.status().text());
    Status st = json::strictJSON(*text, spec.manifest);
    if (!st.ok()) return fail("manifest template: " + st.text());
  } else {
    spec.manifest = pkgbuild::SampleManifest(format);
  }
  manager::format::Manifest& m = spec.manifest;
  m.formatVersion = format;
  if (!get("--project").empty()) m.projectId = get("--project");
  if (!get("--profile").empty()) m.profileId = get("--profile");
  if (!get("--key-id").empty()) m.signingKeyId = get("--key-id");
  if (!get("--build-id").empty()) m.buildId = get("--build-id");
  if (!get("--target").empty()) m.target = get("--target");
  if (!get("--variant").empty()) {
    std::optional<pkgbuild::Variant> v = pkgbuild::ParseVariant(get("--variant"));
    if (!v) return fail("unknown variant " + get("--variant") + " (see: pexo-pkgbuild variants)");
    spec.variant = *v;
  }

  const std::string dir = get("--dir");
  if ((!get("--backend").empty() || !get("--initialization-catalog").empty() || !get("--renderer").empty() ||
       !get("--native-renderer").empty() || !get("--manager-features").empty()) &&
      format != 4) {
    return fail("--backend, --renderer, --native-renderer, --manager-features and --initialization-catalog need --format 4");
  }
  if (format == 4) {
    const std::string words = get("--manager-features");
    for (std::string_view rest = words; !rest.empty();) {
      const size_t comma = rest.find(',');
      const std::string word(rest.substr(0, comma));
      if (word.empty()) return fail("--manager-features needs words separated by commas");
      if (m.rozoriz) m.rozoriz->requiredManagerFeatures.push_back(word);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    std::optional<manager::format::Catalog> catalog;
    if (!get("--initialization-catalog").empty()) {
      Result<std::string> text = readFile(get("--initialization-catalog"));
      if (!text.ok()) return fail(text.status().text());
      manager::format::Catalog c;
      Status st = json::strictJSON(*text, c);
      if (!st.ok()) return fail("initialization catalog: " + st.text());
      catalog = std::move(c);
      if (m.rozoriz) m.rozoriz->requiredManagerFeatures.push_back("rozoriz-initialization-v1");
    }
    if (!get("--native-renderer").empty()) {
      const int64_t protocol = std::atoll(get("--native-renderer").c_str());
      if (protocol <= 0) return fail("--native-renderer needs a native protocol number");
      pkgbuild::NativeRendererContract(m, protocol);
    }
    std::vector<std::pair<std::string, std::string>> programs;
    if (!get("--backend").empty()) programs.emplace_back(std::string(pkgbuild::kBackendImage), get("--backend"));
    if (!get("--renderer").empty()) {
      programs.emplace_back(std::string(pkgbuild::kNativeRendererImage), get("--renderer"));
      programs.emplace_back(std::string(pkgbuild::kWebRendererImage), get("--renderer"));
    }
    Result<pkgbuild::ArtifactSource> payload =
        pkgbuild::ManagedPayloadWithPrograms(m, dir, programs, std::move(catalog));
    if (!payload.ok()) return fail(payload.status().text());
    spec.artifacts.push_back(std::move(*payload));
  } else {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) names.push_back(e.path().filename().string());
    }
    if (ec) return fail("cannot list " + dir + ": " + ec.message());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) spec.artifacts.push_back({n, "", (std::filesystem::path(dir) / n).string()});
  }

  std::FILE* f = std::fopen(get("--out").c_str(), "wb");
  if (!f) return fail("cannot create " + get("--out"));
  FileWriter out(f);
  Result<std::string> raw = pkgbuild::WritePackage(out, *key, std::move(spec));
  bool closed = std::fclose(f) == 0;
  if (!raw.ok()) return fail(raw.status().text());
  if (!closed) return fail("cannot write " + get("--out"));
  std::cout << manager::format::manifestDigest(*raw) << "\n";
  return 0;
}

std::map<std::string, std::string> options(const std::vector<std::string>& args) {
  std::map<std::string, std::string> opt;
  for (size_t i = 1; i + 1 < args.size(); i += 2) opt[args[i]] = args[i + 1];
  if (args.size() % 2 == 0) opt["--"] = "odd";
  return opt;
}

int software(const std::string& cmd, std::map<std::string, std::string> opt) {
  for (const char* need : {"--exe", "--version", "--key", "--out"}) {
    if (opt.count(need) == 0 || opt.count("--") != 0) return fail(cmd + " requires --exe, --version, --key and --out");
  }
  Result<std::string> pem = readFile(opt["--key"]);
  if (!pem.ok()) return fail(pem.status().text());
  Result<pkgbuild::RsaKey> key = pkgbuild::RsaKey::FromPem(*pem);
  if (!key.ok()) return fail(key.status().text());
  Result<std::string> exe = readFile(opt["--exe"]);
  if (!exe.ok()) return fail(exe.status().text());
  pkgbuild::TransferSpec spec;
  spec.release.version = opt["--version"];
  if (opt.count("--platform")) spec.release.platform = opt["--platform"];
  spec.release.authenticode = spec.release.platform.rfind("windows-", 0) == 0;
  spec.release.compatibility = "{\"schema\":1,\"os\":\"" + spec.release.platform.substr(0, spec.release.platform.find('-')) +
                               "\",\"updateGuardProtocol\":1}";
  spec.release.executable = std::move(exe).value();
  for (auto [flag, field] : {std::pair{"--licenses", &spec.licenses}, std::pair{"--installer", &spec.installer}}) {
    if (opt.count(flag) == 0) continue;
    Result<std::string> bytes = readFile(opt[flag]);
    if (!bytes.ok()) return fail(bytes.status().text());
    *field = std::move(bytes).value();
  }
  std::error_code ec;
  if (!std::filesystem::create_directory(opt["--out"], ec)) return fail("--out must name a new directory");
  std::vector<std::pair<std::string, std::string>> files;
  if (cmd == "transfer") {
    files = pkgbuild::BuildTransfer(spec, *key);
  } else {
    pkgbuild::SignedRelease r = pkgbuild::BuildManagerRelease(spec.release, *key);
    files = {{"pexo-runtime-manager-" + spec.release.version + "-" + spec.release.platform + ".zip", r.archive},
             {"release.json", r.envelope}};
  }
  for (const auto& [name, bytes] : files) {
    Status st = writeFile(opt["--out"] + "/" + name, bytes);
    if (!st.ok()) return fail(st.text());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: pexo-pkgbuild keygen|pubkey|variants|build ...");
  const std::string& cmd = args[0];
  if (cmd == "keygen" && args.size() == 3) {
    Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::Generate();
    if (!key.ok()) return fail(key.status().text());
    Status st = writeFile(args[1], key->PrivatePem());
    if (st.ok()) st = writeFile(args[2], key->PublicPem());
    return st.ok() ? 0 : fail(st.text());
  }
  if (cmd == "pubkey" && args.size() == 2) {
    Result<std::string> pem = readFile(args[1]);
    if (!pem.ok()) return fail(pem.status().text());
    Result<pkgbuild::SigningKey> key = pkgbuild::SigningKey::FromPem(*pem);
    if (!key.ok()) return fail(key.status().text());
    std::cout << key->PublicPem();
    return 0;
  }
  if (cmd == "release-keygen" && args.size() == 4) {
    Result<pkgbuild::RsaKey> key = pkgbuild::RsaKey::Generate(std::atoi(args[1].c_str()));
    if (!key.ok()) return fail(key.status().text());
    Status st = writeFile(args[2], key->PrivatePem());
    if (st.ok()) st = writeFile(args[3], key->PublicPem());
    return st.ok() ? 0 : fail(st.text());
  }
  if (cmd == "software-release" || cmd == "transfer") return software(cmd, options(args));
  if (cmd == "variants" && args.size() == 1) {
    for (const std::string& n : pkgbuild::VariantNames()) std::cout << n << "\n";
    return 0;
  }
  if (cmd == "build") {
    std::map<std::string, std::string> opt;
    bool gzip = false;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--gzip") {
        gzip = true;
      } else if (args[i].rfind("--", 0) == 0 && i + 1 < args.size()) {
        opt[args[i]] = args[i + 1];
        ++i;
      } else {
        return fail("unexpected argument " + args[i]);
      }
    }
    return build(opt, gzip);
  }
  return fail("usage: pexo-pkgbuild keygen|pubkey|variants|build|release-keygen|software-release|transfer ...");
}
