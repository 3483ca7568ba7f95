/*
 * Builds signed package archives, both well-formed ones and ones with a single chosen defect,
 * together with the Ed25519 keys, sample manifests and inner payload archives they need. The
 * payload functions pack a build report with the program files and store the report's digest in
 * the manifest, so they have to run before WritePackage signs that manifest. WritePackage hashes
 * the artifacts, encodes and signs the manifest, then streams everything through a tar writer and,
 * if asked, a gzip writer. The variant in the spec decides which of these steps is bent.
 */
#include "tools/pexo-pkgbuild/builder.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "core/archive/gzip.h"
#include "core/archive/tar.h"
#include "core/base/sha256.h"
#include "core/base/text.h"

namespace pexo::pkgbuild {

using manager::format::Artifact;
using manager::format::Manifest;
using manager::format::RozorizContract;

// Owns the OpenSSL key. It is held through a shared pointer, so the key is freed once, when the
// last holder goes; EVP_PKEY_free accepts null.
struct SigningKey::Impl {
  EVP_PKEY* pkey = nullptr;
  ~Impl() { EVP_PKEY_free(pkey); }
};

Result<SigningKey> SigningKey::Generate() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* k = nullptr;
  // The chain stops at the first failure. The context is freed on both paths, which is fine for a
  // null one too.
  bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &k) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Error("Ed25519 key generation failed");
  SigningKey key;
  key.impl_ = std::make_shared<Impl>();
  key.impl_->pkey = k;
  return key;
}

// The memory BIO reads the caller's bytes in place without copying them, so it is freed before
// returning, while `pem` is still valid.
Result<SigningKey> SigningKey::FromPem(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!k) return Error("private key PEM required");
  // The PEM reader accepts other key types such as RSA, so the type is checked here. No Impl owns
  // the key yet, so the refusal has to free it by hand.
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(k);
    return Error("an Ed25519 private key is required");
  }
  SigningKey key;
  key.impl_ = std::make_shared<Impl>();
  key.impl_->pkey = k;
  return key;
}

// Takes ownership of `bio`. The data pointer leads into the BIO's own buffer, so the text is
// copied before the BIO is freed.
std::string TakeBioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// No cipher is passed, so the returned text holds the private key unencrypted.
std::string SigningKey::PrivatePem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, impl_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
  return TakeBioText(bio);
}

std::string SigningKey::PublicPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, impl_->pkey);
  return TakeBioText(bio);
}

// Ed25519 does its own hashing, so no digest is named and the whole message goes through in one
// call. `len` enters as the room in `sig` and comes back as the length used. The scheme is
// deterministic: the same key and message give the same signature.
std::string SigningKey::Sign(std::string_view message) const {
  std::string sig(manager::format::kEd25519SignatureSize, '\0');
  size_t len = sig.size();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, impl_->pkey);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return sig;
}

// Uses fixed values for everything but the arguments, so equal arguments give equal manifests. The
// contract is attached for format 4 and in the default branch; formats 2 and 3 leave `rozoriz`
// unset, and ManagedPayloadFromFiles then refuses the manifest.
Manifest SampleManifest(int format, std::string projectId, std::string profileId, std::string signingKeyId) {
  Manifest m;
  m.formatVersion = format;
  m.product = std::string(manager::format::kPackageProduct);
  m.projectId = std::move(projectId);
  m.projectRevision = 1;
  m.profileId = std::move(profileId);
  m.buildId = "build-1";
  m.createdAt = "2026-01-01T00:00:00Z";
  m.compiler = {"pexo-compiler", "1.0.0", manager::format::manifestDigest("pexo-compiler 1.0.0")};
  m.protocolVersion = "3.11";
  m.signingKeyId = std::move(signingKeyId);
  RozorizContract c;
  c.managerProtocol = 1;
  c.engine = "go";
  c.schemaVersion = 1;
  c.readableSchemas = {1};
  c.storageProvider = "sqlite";
  c.renderers = {"web"};
  c.defaultRenderer = "web";
  c.remoteWeb = true;
  switch (format) {
    case 2:
      m.target = "web-linux-amd64";
      break;
    case 3:
      m.target = "native-linux-x64";
      break;
    case 4:
      m.target = "web-windows-amd64";
      // The features must be set before the next assignment, which copies `c` into the manifest.
      c.requiredManagerFeatures = {"windows-state-root-lock-v1"};
      m.rozoriz = c;
      break;
    default:
      m.target = "web-linux-amd64";
      c.requiredManagerFeatures = {"compiled-presentation-v1"};
      m.rozoriz = c;
      break;
  }
  return m;
}

namespace {

// The transparent comparator lets ParseVariant search with a string_view without building a
// string. The map is filled on the first call and keeps its names sorted.
const std::map<std::string, Variant, std::less<>>& variants() {
  static const std::map<std::string, Variant, std::less<>> kVariants = {
      {"none", Variant::kNone},
      {"reserialized-manifest", Variant::kReserializedManifest},
      {"flipped-signature", Variant::kFlippedSignature},
      {"extra-artifact", Variant::kExtraArtifact},
      {"missing-artifact", Variant::kMissingArtifact},
      {"digest-mismatch", Variant::kDigestMismatch},
      {"directory-entry", Variant::kDirectoryEntry},
      {"symlink-entry", Variant::kSymlinkEntry},
      {"hardlink-entry", Variant::kHardlinkEntry},
      {"dot-slash-manifest", Variant::kDotSlashManifest},
      {"signature-first", Variant::kSignatureFirst},
      {"duplicate-entry", Variant::kDuplicateEntry},
      {"zero-byte-entry", Variant::kZeroByteEntry},
      {"second-gzip-member", Variant::kSecondGzipMember},
      {"trailing-garbage", Variant::kTrailingGarbage},
      {"trailing-zeros", Variant::kTrailingZeros},
      {"bomb", Variant::kBomb},
      {"truncated", Variant::kTruncated},
  };
  return kVariants;
}


// Streams an artifact's bytes to `sink` in chunks; returns its size.
Result<int64_t> streamArtifact(const ArtifactSource& a, const std::function<Status(std::string_view)>& sink) {
  // An empty path means the bytes are held in `data`; they reach the sink as one chunk, even when
  // there are none.
  if (a.path.empty()) {
    PEXO_RETURN_IF_ERROR(sink(a.data));
    return static_cast<int64_t>(a.data.size());
  }
  std::ifstream in(a.path, std::ios::binary);
  if (!in) return Error("cannot open " + a.path);
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  // The last short read sets the stream's fail state but still reports its bytes through gcount,
  // so they are passed on before the loop test ends the loop. A 2.5 MiB file arrives as chunks of
  // 1, 1 and 0.5 MiB.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    PEXO_RETURN_IF_ERROR(sink(std::string_view(buf.data(), static_cast<size_t>(n))));
    total += n;
  }
  // End of file also stops the loop, so a real read error is told apart by the bad bit.
  if (in.bad()) return Error("cannot read " + a.path);
  return total;
}

// A tar header carries the size ahead of the data, so it has to be known before streaming. It must
// equal the number of bytes streamArtifact later delivers.
Result<int64_t> artifactSize(const ArtifactSource& a) {
  if (a.path.empty()) return static_cast<int64_t>(a.data.size());
  std::error_code ec;
  auto size = std::filesystem::file_size(a.path, ec);
  if (ec) return Error("cannot stat " + a.path + ": " + ec.message());
  return static_cast<int64_t>(size);
}

// Leaves a manifest that already lists artifacts as it is, so callers can supply their own list.
// Otherwise it adds one artifact per source, in source order.
void fillArtifacts(Manifest& m, const std::vector<ArtifactSource>& sources) {
  if (!m.artifacts.empty()) return;
  static const char* kLegacyComponents[] = {"01", "02", "04"};
  for (size_t i = 0; i < sources.size(); ++i) {
    Artifact a;
    a.name = sources[i].name;
    switch (m.formatVersion) {
      case 2:
        // The first three sources get the fixed numbers and later ones their own name: the third
        // becomes "04", a fourth named "x" becomes "x".
        a.component = i < 3 ? kLegacyComponents[i] : a.name;
        a.image = "registry.local/pexo/component-" + a.component + ":1.0.0";
        // The id is the digest of the image's name, not of any image content.
        a.imageId = "sha256:" + manager::format::manifestDigest(a.image);
        break;
      case 3:
        a.component = "native";
        break;
      case 4:
      case 5:
        a.component = "rozoriz";
        break;
      default:
        a.component = a.name;
    }
    m.artifacts.push_back(std::move(a));
  }
}

// Writes the header alone; the caller must follow it with exactly `size` bytes. Fixed mode and
// time keep the headers equal from run to run.
Status entry(archive::TarWriter& tw, std::string name, char type, int64_t size, std::string link = "") {
  archive::TarHeader h;
  h.name = std::move(name);
  h.typeflag = type;
  h.size = size;
  h.linkName = std::move(link);
  h.mode = 0644;
  h.mtime = 1767225600;  // 2026-01-01
  return tw.WriteHeader(h);
}

Status file(archive::TarWriter& tw, std::string name, std::string_view data) {
  PEXO_RETURN_IF_ERROR(entry(tw, std::move(name), archive::kTypeRegular, static_cast<int64_t>(data.size())));
  return tw.Write(data);
}

// A raw deflate segment that needs no earlier history; all but the last end
// on a byte boundary, so segments can be repeated and concatenated.
Result<std::string> deflateSegment(std::string_view data, bool last) {
  z_stream z{};
  // Negative window bits select raw deflate without a zlib header or checksum, because writeBomb
  // writes the gzip framing itself.
  if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK) return Error("deflate init");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[1 << 16];
  int rc;
  // A full flush resets the history and ends on a byte boundary. For such a segment, an output
  // chunk filled to the brim may mean more is pending, so the loop goes on until the input is used
  // up and space is left over. The last segment runs until deflate reports the end of the stream.
  do {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
    out.append(chunk, sizeof chunk - z.avail_out);
  } while (last ? rc != Z_STREAM_END : (z.avail_in != 0 || z.avail_out == 0));
  deflateEnd(&z);
  return out;
}

// Lowest byte first, as the gzip trailer wants: 0x01020304 becomes 04 03 02 01.
void putLe32(std::string& buf, uint32_t v) {
  for (int i = 0; i < 4; ++i) buf += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// manifest.json and manifest.sig, then GNU long-name entries of 1 MiB each
// until well past the package budget; a few MiB compressed.
Status writeBomb(archive::Writer& out, std::string_view prefix) {
  constexpr int64_t kUnitData = 1 << 20;
  constexpr int kUnits = 2100;  // 2100 MiB > 2 GiB + 4 MiB
  archive::TarHeader h;
  h.name = "././@LongLink";
  h.typeflag = 'L';
  h.size = kUnitData;
  // One header block and 1 MiB of zeros. The data is a whole number of tar blocks, so units can
  // follow one another without padding.
  std::string unit = archive::UstarHeaderBlock(h) + std::string(kUnitData, '\0');
  std::string suffix(2 * archive::kTarBlock, '\0');
  PEXO_ASSIGN_OR_RETURN(std::string headSeg, deflateSegment(prefix, false));
  // The unit is compressed once and its segment written 2100 times, so the large content is never
  // held in memory or compressed in full.
  PEXO_ASSIGN_OR_RETURN(std::string unitSeg, deflateSegment(unit, false));
  PEXO_ASSIGN_OR_RETURN(std::string tailSeg, deflateSegment(suffix, true));
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  uLong unitCrc = crc32(0, reinterpret_cast<const Bytef*>(unit.data()), static_cast<uInt>(unit.size()));
  uint64_t total = prefix.size();
  // The explicit length keeps the zero bytes, at which a plain C string would be cut off.
  std::string gzHeader("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10);
  PEXO_RETURN_IF_ERROR(out.Write(gzHeader));
  PEXO_RETURN_IF_ERROR(out.Write(headSeg));
  for (int i = 0; i < kUnits; ++i) {
    PEXO_RETURN_IF_ERROR(out.Write(unitSeg));
    // The checksum covers the uncompressed bytes. Combining takes the unit's checksum and length,
    // so the repeated data need not be read again.
    crc = crc32_combine(crc, unitCrc, static_cast<z_off_t>(unit.size()));
    total += unit.size();
  }
  PEXO_RETURN_IF_ERROR(out.Write(tailSeg));
  crc = crc32_combine(crc, crc32(0, reinterpret_cast<const Bytef*>(suffix.data()), static_cast<uInt>(suffix.size())),
                      static_cast<z_off_t>(suffix.size()));
  total += suffix.size();
  std::string trailer;
  putLe32(trailer, static_cast<uint32_t>(crc));
  // The gzip size field holds the length modulo 2^32. With 512-byte tar blocks the units add up to
  // 2100 * 1049088 = 2203084800 bytes, which still fits.
  putLe32(trailer, static_cast<uint32_t>(total));
  return out.Write(trailer);
}

}  // namespace

// The match is exact and case-sensitive. An unknown name gives nullopt, which stays distinct from
// the valid name "none".
std::optional<Variant> ParseVariant(std::string_view name) {
  auto it = variants().find(name);
  if (it == variants().end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> VariantNames() {
  std::vector<std::string> out;
  for (const auto& [name, v] : variants()) out.push_back(name);
  return out;
}

// These are the bytes that get signed, so any change to the encoding changes the signature.
Result<std::string> ManifestBytes(const Manifest& m) { return json::EncodeFile(m); }

// Returns the signed manifest bytes, even for a variant that stores other bytes in the archive.
// The spec is taken by value, so filling in artifacts and hashes does not touch the caller's
// manifest.
Result<std::string> WritePackage(archive::Writer& out, const SigningKey& key, PackageSpec spec) {
  Manifest& m = spec.manifest;
  fillArtifacts(m, spec.artifacts);
  m.hashes.clear();
  // The artifacts are read twice: here for their digests, because the manifest goes in ahead of
  // them, and again below to write them. A file must not change between the two passes.
  for (const ArtifactSource& a : spec.artifacts) {
    Sha256 sha;
    PEXO_ASSIGN_OR_RETURN(int64_t size, streamArtifact(a, [&](std::string_view d) {
                            sha.Update(d);
                            return Status::Ok();
                          }));
    (void)size;
    m.hashes[a.name] = sha.HexDigest();
  }
  PEXO_ASSIGN_OR_RETURN(std::string raw, ManifestBytes(m));
  std::string sig = key.Sign(raw);
  const Variant v = spec.variant;
  std::string manifestEntry = raw;
  // Same content in a different encoding: the signature covers `raw`, not the bytes stored under
  // the manifest's name.
  if (v == Variant::kReserializedManifest) {
    PEXO_ASSIGN_OR_RETURN(manifestEntry, json::EncodeCompact(m));
    manifestEntry += "\n";
  }
  // One changed bit leaves the signature at its proper length, so it can fail at verification and
  // not at a size check.
  if (v == Variant::kFlippedSignature) sig[17] = static_cast<char>(sig[17] ^ 0x04);

  // This variant writes its own gzip stream and ignores both `spec.gzip` and the artifact data.
  // The tar writer is not closed, because end blocks here would come before the long-name entries.
  if (v == Variant::kBomb) {
    archive::StringWriter prefix;
    archive::TarWriter tw(prefix);
    PEXO_RETURN_IF_ERROR(file(tw, "manifest.json", manifestEntry));
    PEXO_RETURN_IF_ERROR(file(tw, "manifest.sig", sig));
    // The signature's padding, as the next header would write it.
    std::string bytes = prefix.out;
    // Rounds up to a whole block: with 512-byte blocks, 1600 bytes give (1600 + 511) / 512 = 4
    // blocks, or 2048 bytes.
    bytes.resize((bytes.size() + archive::kTarBlock - 1) / archive::kTarBlock * archive::kTarBlock, '\0');
    PEXO_RETURN_IF_ERROR(writeBomb(out, bytes));
    return raw;
  }

  const bool gzip = spec.gzip || v == Variant::kSecondGzipMember;
  std::unique_ptr<archive::GzipWriter> gz;
  // Points at the gzip writer or straight at the output, so what is written through it later,
  // including trailing bytes, lands inside the compressed stream when there is one.
  archive::Writer* content = &out;
  if (gzip) {
    gz = std::make_unique<archive::GzipWriter>(out);
    content = gz.get();
  }
  archive::TarWriter tw(*content);
  const std::string manifestName = v == Variant::kDotSlashManifest ? "./manifest.json" : "manifest.json";
  if (v == Variant::kSignatureFirst) {
    PEXO_RETURN_IF_ERROR(file(tw, "manifest.sig", sig));
    PEXO_RETURN_IF_ERROR(file(tw, manifestName, manifestEntry));
  } else {
    PEXO_RETURN_IF_ERROR(file(tw, manifestName, manifestEntry));
    PEXO_RETURN_IF_ERROR(file(tw, "manifest.sig", sig));
  }
  // The extra entries below go into the tar after the manifest was signed; the manifest is not
  // changed to mention them.
  if (v == Variant::kZeroByteEntry) PEXO_RETURN_IF_ERROR(file(tw, "empty.bin", ""));
  if (v == Variant::kDirectoryEntry) PEXO_RETURN_IF_ERROR(entry(tw, "assets/", archive::kTypeDirectory, 0));
  if (v == Variant::kSymlinkEntry) PEXO_RETURN_IF_ERROR(entry(tw, "link", archive::kTypeSymlink, 0, "manifest.json"));
  if (v == Variant::kHardlinkEntry) {
    PEXO_RETURN_IF_ERROR(entry(tw, "hard", archive::kTypeHardLink, 0, "manifest.json"));
  }
  for (size_t i = 0; i < spec.artifacts.size(); ++i) {
    const ArtifactSource& a = spec.artifacts[i];
    // The manifest keeps the artifact and its digest, so the package promises a file it does not
    // contain.
    if (i == 0 && v == Variant::kMissingArtifact) continue;
    PEXO_ASSIGN_OR_RETURN(int64_t size, artifactSize(a));
    PEXO_RETURN_IF_ERROR(entry(tw, a.name, archive::kTypeRegular, size));
    const bool corrupt = i == 0 && v == Variant::kDigestMismatch;
    const bool truncate = i == 0 && v == Variant::kTruncated;
    int64_t written = 0;
    bool flipped = false;
    Result<int64_t> streamed = streamArtifact(a, [&](std::string_view d) -> Status {
      // The header has declared the full size, but at most half of it is written. For 3 MiB in 1
      // MiB chunks, 1 MiB and then 0.5 MiB pass. The last chunk is accepted and dropped, so
      // streaming still ends normally.
      if (truncate) {
        int64_t room = size / 2 - written;
        if (room <= 0) return Status::Ok();
        d = d.substr(0, static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(d.size()))));
      }
      written += static_cast<int64_t>(d.size());
      // Changes one bit in the first byte of the first non-empty chunk, on a copy because `d` is a
      // read-only view. The size stays right and the digest no longer matches.
      if (corrupt && !flipped && !d.empty()) {
        std::string copy(d);
        copy[0] = static_cast<char>(copy[0] ^ 0x01);
        flipped = true;
        return tw.Write(copy);
      }
      return tw.Write(d);
    });
    if (!streamed.ok()) return streamed.status();
    // Stops without closing the tar, so its end blocks are missing. The gzip stream is closed
    // properly, which puts the break in the tar layer alone.
    if (truncate) {
      if (gz) PEXO_RETURN_IF_ERROR(gz->Close());
      return raw;
    }
    if (i == 0 && v == Variant::kDuplicateEntry) {
      PEXO_RETURN_IF_ERROR(entry(tw, a.name, archive::kTypeRegular, size));
      PEXO_RETURN_IF_ERROR(streamArtifact(a, [&](std::string_view d) { return tw.Write(d); }).status());
    }
  }
  if (v == Variant::kExtraArtifact) PEXO_RETURN_IF_ERROR(file(tw, "extra.bin", "x"));
  PEXO_RETURN_IF_ERROR(tw.Close());
  // The zeros come first, so a reader has to look at all 101 bytes after the archive's end to find
  // the one that is not zero.
  if (v == Variant::kTrailingGarbage) PEXO_RETURN_IF_ERROR(content->Write(std::string(100, '\0') + "\x01"));
  if (v == Variant::kTrailingZeros) PEXO_RETURN_IF_ERROR(content->Write(std::string(10240, '\0')));
  // Must come after the tar is closed and the trailing bytes are written, since those pass through
  // this writer and closing it finishes the stream.
  if (gz) PEXO_RETURN_IF_ERROR(gz->Close());
  // Goes straight to `out` behind the finished first member. Gzip allows members to be joined, so
  // a reader that continues past the first one finds 1024 more zero bytes.
  if (v == Variant::kSecondGzipMember) {
    archive::GzipWriter second(out);
    PEXO_RETURN_IF_ERROR(second.Write(std::string(1024, '\0')));
    PEXO_RETURN_IF_ERROR(second.Close());
  }
  return raw;
}

namespace {

// Keeps empty pieces and returns at least one element: "a--b" split at '-' gives "a", "" and "b",
// and an empty string gives one empty piece.
std::vector<std::string> words(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.emplace_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

}  // namespace

// Leaves `initialization` for the caller to set. The files keep the order they are given in.
manager::format::BuildReport ManagedReport(const Manifest& m,
                                           const std::vector<std::pair<std::string, std::string>>& files) {
  manager::format::BuildReport report;
  report.formatVersion = 1;
  report.projectId = m.projectId;
  report.profileId = m.profileId;
  report.buildId = m.buildId;
  report.toolchainDigest = m.compiler.digest;
  report.protocolVersion = m.protocolVersion;
  std::vector<std::string> target = words(m.target, '-');
  // Takes the second and third parts of the target, so "web-linux-amd64" gives "linux" and
  // "amd64"; missing parts become empty strings.
  report.host = {target.size() > 1 ? target[1] : "", target.size() > 2 ? target[2] : ""};
  if (m.rozoriz) report.rozoriz = *m.rozoriz;
  for (const auto& [path, data] : files) {
    report.artifacts.push_back({path, static_cast<int64_t>(data.size()), manager::format::manifestDigest(data)});
  }
  return report;
}

// Changes `m` by storing the digest of the report, so the manifest must be signed after this call.
// The report copies the manifest's ids, target and contract, so those have to be final beforehand.
Result<ArtifactSource> ManagedPayloadFromFiles(Manifest& m,
                                               const std::vector<std::pair<std::string, std::string>>& files,
                                               std::optional<manager::format::Catalog> initialization) {
  if (!m.rozoriz) return Error("a managed payload needs the manifest's runtime contract");
  manager::format::BuildReport report = ManagedReport(m, files);
  // Has to be set before the report is encoded, or neither the stored report nor its digest would
  // cover it.
  report.initialization = std::move(initialization);
  PEXO_ASSIGN_OR_RETURN(std::string reportBytes, json::EncodeFile(report));
  m.payloadReportSha256 = manager::format::manifestDigest(reportBytes);
  archive::StringWriter out;
  archive::GzipWriter gz(out);
  archive::TarWriter tw(gz);
  PEXO_RETURN_IF_ERROR(file(tw, "build-report.json", reportBytes));
  for (const auto& [path, data] : files) PEXO_RETURN_IF_ERROR(file(tw, path, data));
  PEXO_RETURN_IF_ERROR(tw.Close());
  PEXO_RETURN_IF_ERROR(gz.Close());
  // The buffer is complete only now that the tar and then the gzip writer are closed.
  return ArtifactSource{"rozoriz-dist.tar.gz", std::move(out.out), ""};
}

// `backendImage` is the path of a file to read, placed in the payload under the name
// kBackendImage. When it is empty, the payload holds just the directory's files.
Result<ArtifactSource> ManagedPayload(Manifest& m, const std::string& payloadDir, const std::string& backendImage,
                                      std::optional<manager::format::Catalog> initialization) {
  std::vector<std::pair<std::string, std::string>> programs;
  if (!backendImage.empty()) programs.emplace_back(std::string(kBackendImage), backendImage);
  return ManagedPayloadWithPrograms(m, payloadDir, programs, std::move(initialization));
}

// Pairs in `programs` are the name in the payload and the path to read from. A program takes the
// place of a directory file with the same name, which is skipped so that the name does not appear
// twice.
Result<ArtifactSource> ManagedPayloadWithPrograms(Manifest& m, const std::string& payloadDir,
                                                  const std::vector<std::pair<std::string, std::string>>& programs,
                                                  std::optional<manager::format::Catalog> initialization) {
  namespace fs = std::filesystem;
  auto placed = [&programs](const std::string& name) {
    return std::any_of(programs.begin(), programs.end(), [&name](const auto& p) { return p.first == name; });
  };
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(payloadDir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    // Names are relative to the payload directory and use forward slashes on Windows too.
    std::string name = fs::relative(it->path(), payloadDir).generic_string();
    if (placed(name)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    files.emplace_back(std::move(name), std::move(data));
  }
  if (ec) return Error("cannot walk " + payloadDir + ": " + ec.message());
  for (const auto& [name, program] : programs) {
    std::ifstream in(program, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open leaves the stream neither good nor at its end, which separates it from an
    // empty file, refused just below.
    if (!in.good() && !in.eof()) return Error("cannot read " + program);
    if (data.empty()) return Error("program required: " + program);
    files.emplace_back(name, std::move(data));
  }
  // Directory iteration has no fixed order. Sorting by name gives the report and the archive the
  // same order on every run.
  std::sort(files.begin(), files.end());
  return ManagedPayloadFromFiles(m, files, std::move(initialization));
}

// Call this before building the payload, because the report copies the target and the contract.
// The target changes even without a contract. The feature is appended to those already there, so a
// second call would list it twice.
void NativeRendererContract(Manifest& m, int64_t nativeProtocol) {
  m.target = "both-windows-amd64";
  if (!m.rozoriz) return;
  RozorizContract& c = *m.rozoriz;
  c.renderers = {"web", "native"};
  c.defaultRenderer = "native";
  c.nativeProtocol = nativeProtocol;
  c.requiredManagerFeatures.push_back("windows-native-supervision-v1");
}

}  // namespace pexo::pkgbuild
