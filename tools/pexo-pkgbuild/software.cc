/*
 * Builds signed releases entirely in memory: a ZIP archive, a JSON record describing it, and an
 * envelope around that record. The order is fixed by the data, since the record holds the digest
 * and signature of the finished archive and the envelope signs the finished record. One RSA key
 * makes both signatures. The transfer folder is built on top of such a release, repeating the
 * executable and notices as loose files and adding the public key and a JSON summary of sizes and
 * digests.
 */
#include "tools/pexo-pkgbuild/software.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include "core/base/base64.h"
#include "core/base/sha256.h"
#include "core/json/writer.h"
#include "tools/pexo-pkgbuild/builder.h"

namespace pexo::pkgbuild {

// Owns the OpenSSL key. Copies of an RsaKey share one Impl through the shared_ptr, so the key is
// freed once, when the last copy goes.
struct RsaKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

Result<RsaKey> RsaKey::Generate(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
  EVP_PKEY* k = nullptr;
  // The chain stops at the first failing step, so k is set only when key generation itself
  // succeeds. The context is freed on both paths, and EVP_PKEY_CTX_free accepts null.
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_keygen(ctx, &k) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error("RSA key generation failed");
  RsaKey key;
  key.impl_ = std::make_shared<Impl>();
  key.impl_->pkey = k;
  return key;
}

Result<RsaKey> RsaKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k) return Error("private key PEM required");
  // The PEM reader accepts other private key types too, such as Ed25519, so the type is checked
  // here. No Impl owns k yet, which is why this path frees it by hand.
  if (EVP_PKEY_get_base_id(k) != EVP_PKEY_RSA) {
    EVP_PKEY_free(k);
    return Error("an RSA private key is required");
  }
  RsaKey key;
  key.impl_ = std::make_shared<Impl>();
  key.impl_->pkey = k;
  return key;
}

namespace {

// Appends the low 16 bits in little-endian order, as ZIP requires; higher bits are dropped.
void Put16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so 0x04034b50 is written as the bytes 50 4b 03 04, the "PK" mark of a local
// header.
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}

std::string Deflate(const std::string& data) {
  z_stream z{};
  // Negative window bits give a raw deflate stream without zlib header or checksum, which is what
  // ZIP method 8 expects. The output buffer gets the deflateBound size so that one Z_FINISH call
  // can complete the stream, and is then cut to the bytes produced.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string DefaultExecutable(std::string_view platform) {
  return platform.rfind("windows-", 0) == 0 ? "pexo-runtime-manager.exe" : "pexo-runtime-manager";
}

std::string DefaultArtifact(const ManagerReleaseSpec& spec) {
  return spec.artifact.empty() ? "pexo-runtime-manager-" + spec.version + "-" + spec.platform + ".zip" : spec.artifact;
}

}  // namespace

std::string RsaKey::PrivatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  // The null cipher leaves the private key PEM unencrypted. TakeBioText frees the BIO.
  PEM_write_bio_PrivateKey(bio, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  return TakeBioText(bio);
}

std::string RsaKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->pkey);
  return TakeBioText(bio);
}

std::string RsaKey::Sign(std::string_view message) const {
  // For RSA this size is the modulus length, for example 256 bytes with a 2048-bit key.
  std::string sig(static_cast<size_t>(EVP_PKEY_get_size(impl_->pkey)), '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, impl_->pkey);
  // The padding has to be set between init and signing. pctx belongs to ctx and is released with
  // it, so it must not be freed separately.
  EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  return sig;
}

// Fills two buffers in one pass: local headers with data go to `out`, matching directory records
// to `central`, which is appended at the end. Names are not checked for duplicates.
std::string WriteZip(const std::vector<ZipEntry>& entries) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::string stored = e.deflate ? Deflate(e.data) : e.data;
    // An override changes only this field; the CRC and the compressed size still describe the real
    // data.
    const uint32_t usize = static_cast<uint32_t>(e.declaredSize.value_or(e.data.size()));
    // Taken before the local header is appended, because the directory must point at that header.
    // After a first entry with a 5-byte name and 10 stored bytes, the second offset is 30 + 5 + 10
    // = 45.
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t method = e.deflate ? 8 : 0;
    // These 24 bytes have the same layout in the local header and the directory record; writing
    // both through one lambda keeps them in agreement.
    auto common = [&](std::string& h) {
      Put16(h, 0);       // flags
      Put16(h, method);
      Put16(h, 0);       // time
      Put16(h, 0x5c21);  // date
      Put32(h, crc);
      Put32(h, static_cast<uint32_t>(stored.size()));
      Put32(h, usize);
      Put16(h, static_cast<uint32_t>(e.name.size()));
      Put16(h, 0);  // extra
    };
    Put32(out, 0x04034b50);
    Put16(out, 20);
    common(out);
    out += e.name;
    out += stored;
    Put32(central, 0x02014b50);
    Put16(central, (3u << 8) | 20);  // made by Unix
    Put16(central, 20);
    common(central);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    // With Unix as the creating system, readers take the mode from the upper 16 bits: 0100755 is
    // 0x81ed and is stored as 0x81ed0000.
    Put32(central, e.mode << 16);
    Put32(central, offset);
    central += e.name;
  }
  // Must be read before `central` is appended, while the size of `out` is still where the
  // directory starts.
  const uint32_t cdOffset = static_cast<uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put16(out, static_cast<uint32_t>(entries.size()));
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

// `archive` must be the final ZIP bytes, built from the same spec, since its digest, size and
// signature go into the record beside the digest of the bare executable.
std::string ManagerReleasePayload(const ManagerReleaseSpec& spec, const std::string& archive, const RsaKey& key) {
  Sha256 sha;
  sha.Update(archive);
  const std::string artifact = DefaultArtifact(spec);
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("schema");
  w.Int(1);
  w.Key("product");
  w.String("Q58203");
  w.Key("component");
  w.String("rozoriz-manager");
  w.Key("platform");
  w.String(spec.platform);
  w.Key("artifact");
  w.String(artifact);
  w.Key("authenticode");
  w.Bool(spec.authenticode);
  w.Key("info");
  w.BeginObject();
  w.Key("version");
  w.String(spec.version);
  w.Key("path");
  w.String(artifact);
  w.Key("sha256");
  // The archive digest is Base64 of the raw hash, while binarySha256 below is hexadecimal.
  w.String(Base64Encode(sha.Digest()));
  w.Key("signature");
  w.String(Base64Encode(key.Sign(archive)));
  w.Key("size");
  w.Int(static_cast<int64_t>(archive.size()));
  w.Key("modTime");
  w.String("2026-01-01T00:00:00Z");
  if (!spec.compatibility.empty()) {
    w.Key("compatibility");
    // Inserted without escaping or checking, so it has to be a complete JSON value.
    w.Raw(spec.compatibility);
  }
  w.EndObject();
  w.Key("manager");
  w.BeginObject();
  w.Key("protocol");
  w.Int(1);
  w.Key("stateSchema");
  w.Int(1);
  w.Key("readableStateSchemas");
  w.BeginArray();
  w.Int(1);
  w.EndArray();
  w.Key("binarySha256");
  w.String(Sha256Hex(spec.executable));
  w.Key("binarySize");
  w.Int(static_cast<int64_t>(spec.executable.size()));
  w.Key("features");
  w.BeginArray();
  for (const auto& f : spec.features) w.String(f);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return w.Take();
}

std::string SignEnvelope(std::string_view payload, const RsaKey& key) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("payload");
  // The payload goes in verbatim because the signature covers exactly these bytes; encoding it
  // again could change them and break verification.
  w.Raw(payload);
  w.Key("signature");
  w.String(Base64Encode(key.Sign(payload)));
  w.EndObject();
  return w.Take();
}

SignedRelease BuildManagerRelease(const ManagerReleaseSpec& spec, const RsaKey& key) {
  std::vector<ZipEntry> entries;
  entries.push_back(ZipEntry{spec.executableName.empty() ? DefaultExecutable(spec.platform) : spec.executableName,
                             spec.executable, true, 0100755, std::nullopt});
  for (const ZipEntry& e : spec.extra) entries.push_back(e);
  SignedRelease out;
  out.archive = WriteZip(entries);
  out.payload = ManagerReleasePayload(spec, out.archive, key);
  out.envelope = SignEnvelope(out.payload, key);
  return out;
}

std::vector<std::pair<std::string, std::string>> BuildTransfer(const TransferSpec& spec, const RsaKey& key) {
  // An exact match, narrower than the "windows-" prefix that picks the .exe name. It decides the
  // installer script, the format version and the authenticode field of transfer.json.
  const bool windows = spec.release.platform == "windows-amd64";
  ManagerReleaseSpec release = spec.release;
  // Works on a copy, leaving the caller's spec unchanged. The archive order becomes executable,
  // notices, the caller's extra files, then the script on Windows.
  release.extra.insert(release.extra.begin(), ZipEntry{"LICENSES.txt", spec.licenses, true, 0100644, std::nullopt});
  if (windows) release.extra.push_back(ZipEntry{"install-manager.ps1", spec.installer, true, 0100644, std::nullopt});
  SignedRelease signed_ = BuildManagerRelease(release, key);
  const std::string binaryName = DefaultExecutable(release.platform);

  Sha256 archiveSha;
  archiveSha.Update(signed_.archive);
  const std::string pem = key.PublicPem();
  // The fingerprint: SHA-256 of the key's DER form, unpadded Base64.
  std::string fingerprint;
  {
    // RsaKey exposes its public half only as PEM, so it is parsed back to obtain the DER form.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* pub = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With a null `der`, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free below.
    int n = i2d_PUBKEY(pub, &der);
    Sha256 sha;
    sha.Update(std::string_view(reinterpret_cast<const char*>(der), static_cast<size_t>(n)));
    OPENSSL_free(der);
    EVP_PKEY_free(pub);
    fingerprint = "SHA256:" + Base64Encode(sha.Digest());
    while (fingerprint.back() == '=') fingerprint.pop_back();
  }
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("formatVersion");
  w.Int(windows ? 2 : 1);
  w.Key("platform");
  w.String(release.platform);
  w.Key("version");
  w.String(release.version);
  w.Key("keyFingerprint");
  w.String(fingerprint);
  w.Key("archiveSha256");
  w.String(archiveSha.HexDigest());
  w.Key("binarySha256");
  w.String(Sha256Hex(release.executable));
  w.Key("archiveBytes");
  w.Int(static_cast<int64_t>(signed_.archive.size()));
  w.Key("binaryBytes");
  w.Int(static_cast<int64_t>(release.executable.size()));
  w.Key("archiveFile");
  w.String("release.zip");
  w.Key("binaryFile");
  w.String(binaryName);
  w.Key("localExecution");
  w.Bool(false);
  w.Key("selfTest");
  w.String("required-on-device");
  if (windows) {
    w.Key("authenticode");
    w.String("required-on-device");
  }
  w.EndObject();

  // The loose executable and release.zip come from the same bytes that were hashed above, so the
  // digests in transfer.json match the files beside it.
  std::vector<std::pair<std::string, std::string>> files = {
      {binaryName, release.executable},    {"LICENSES.txt", spec.licenses}, {"release.zip", signed_.archive},
      {"release.json", signed_.envelope}, {"release-public.pem", pem},     {"transfer.json", w.Take()},
  };
  if (windows) files.emplace_back("install-manager.ps1", spec.installer);
  return files;
}

}  // namespace pexo::pkgbuild
