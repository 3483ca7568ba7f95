// Test support: sealed manifests with their file contents, and Ed25519 keys
// to sign them.
#pragma once

#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>

#include "core/base/sha256.h"
#include "core/presentation/manifest.h"

namespace pexo::presentation::testing {

inline std::string Digest(char c) { return std::string(64, c); }

// A valid manifest with a backend and a Web part; `contents` holds the bytes
// of every artifact by path.
struct Sample {
  Manifest manifest;
  std::map<std::string, std::string> contents;

  void Add(const std::string& path, std::string_view role, const std::string& bytes,
           std::vector<std::string> deps = {}) {
    manifest.artifacts.push_back(Artifact{path, std::string(role), static_cast<int64_t>(bytes.size()),
                                          Sha256Hex(bytes), std::move(deps)});
    contents[path] = bytes;
  }
  // Recomputes both identities.
  void Seal() {
    manifest.engineId = manifest.EngineIdentity();
    manifest.presentationId = manifest.ContentIdentity();
  }
  static Sample Web(std::string page = "<p>page one</p>") {
    Sample s;
    Manifest& m = s.manifest;
    m.formatVersion = 1;
    m.feature = std::string(kFeature);
    m.identity = Identity{"plant-7", "line.A"};
    m.platform = "linux-amd64";
    m.controlContractId = Digest('c');
    m.compilerDigest = Digest('d');
    m.signingKeyId = "compiler-2026";
    m.web = presentation::Web{1, Digest('e'), Digest('f'), "web/index.html", ""};
    s.Add("bin/backend", kRoleBackend, "backend program v1");
    s.Add("web/engine.js", kRoleWebEngine, "engine();");
    s.Add("web/index.html", kRoleWebEntry, "<html>entry</html>");
    s.Add("web/page.html", kRoleWebPage, std::move(page));
    s.Add("media/logo.png", kRoleMedia, "PNG logo bytes");
    s.Seal();
    return s;
  }
  // Adds a native part: engine, launcher with two libraries, module, metadata.
  void AddNative() {
    Add("native/engine.so", kRoleNativeEngine, "native engine");
    Add("native/lib/a.so", kRoleNativeLibrary, "library a");
    Add("native/lib/b.so", kRoleNativeLibrary, "library b");
    Add("native/lib/launcher", kRoleNativeLauncher, "launcher", {"native/lib/b.so", "native/lib/a.so"});
    Add("native/module.so", kRoleNativeModule, "module");
    Add("native/metadata.bin", kRoleNativeMetadata, "metadata");
    manifest.native = Native{1,           31,          "native/engine.so", "native/lib/launcher", "native/module.so",
                             "native/metadata.bin", Digest('1'), Digest('2'), Digest('3'), Digest('4'),
                             Digest('5'), {"native/lib/a.so", "native/lib/b.so"}};
    Seal();
  }
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An Ed25519 key pair.
class SigningKey {
 public:
  SigningKey() {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(k);
  }
  std::string Public() const {
    std::string out(32, '\0');
    size_t n = out.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(out.data()), &n);
    return out;
  }
  std::string Sign(std::string_view data) const {
    std::string sig(64, '\0');
    size_t n = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
};

}  // namespace pexo::presentation::testing
