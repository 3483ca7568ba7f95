// Writes signed Manager software releases for development and tests: RSA
// release keys, ZIP archives (also deliberately malformed ones), signed
// release envelopes and the offline transfer folder of a first installation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"

namespace pexo::pkgbuild {

// An RSA private key that signs releases (PKCS#1 v1.5, SHA-256).
class RsaKey {
 public:
  static Result<RsaKey> Generate(int bits);
  static Result<RsaKey> FromPem(std::string_view pem);
  std::string PrivatePem() const;
  std::string PublicPem() const;
  std::string Sign(std::string_view message) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One ZIP entry. `declaredSize` overrides the uncompressed size written in
// the headers (a lying archive); `mode` is the Unix mode kept in the
// central directory (a directory or link entry by its type bits).
struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = true;
  uint32_t mode = 0100644;
  std::optional<uint64_t> declaredSize;
};

// The archive bytes: local headers, data, central directory, end record.
std::string WriteZip(const std::vector<ZipEntry>& entries);

// The Manager contract and archive description a release is signed with.
struct ManagerReleaseSpec {
  std::string version = "1.0.0";
  std::string platform = "windows-amd64";
  std::string artifact;  // default: pexo-runtime-manager-<version>-<platform>.zip
  bool authenticode = true;
  std::string executableName;  // default by platform
  std::string executable;      // the executable's bytes
  std::vector<std::string> features = {"software-update-v1", "software-boot-recovery-v1"};
  // Further files of the archive.
  std::vector<ZipEntry> extra;
  // Written as the compatibility record when not empty (raw JSON).
  std::string compatibility = R"({"schema":1,"os":"windows","arch":"amd64","updateGuardProtocol":1})";
};

struct SignedRelease {
  std::string archive;   // the ZIP bytes
  std::string payload;   // the release record
  std::string envelope;  // {"payload":...,"signature":...}
};

// The release record for `archive` (its digest, size and signature).
std::string ManagerReleasePayload(const ManagerReleaseSpec& spec, const std::string& archive, const RsaKey& key);
// {"payload":<payload>,"signature":<Base64 of the RSA signature over it>}.
std::string SignEnvelope(std::string_view payload, const RsaKey& key);
// The archive (executable first, then `extra`) with its signed envelope.
SignedRelease BuildManagerRelease(const ManagerReleaseSpec& spec, const RsaKey& key);

// The contents of an offline transfer folder, file name to bytes: the
// executable, LICENSES.txt, release.zip, release.json, release-public.pem,
// transfer.json and (windows-amd64) install-manager.ps1. The archive holds
// the executable, the notices and the script.
struct TransferSpec {
  ManagerReleaseSpec release;
  std::string licenses = "Licence notices of the Pexo Rozoriz Manager.\n";
  std::string installer = "# Installs the Pexo Rozoriz Manager services.\n";
};
std::vector<std::pair<std::string, std::string>> BuildTransfer(const TransferSpec& spec, const RsaKey& key);

}  // namespace pexo::pkgbuild
