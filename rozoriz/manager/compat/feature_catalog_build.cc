// Building the running Manager's catalogs: the executable is hashed through
// one checked handle and must keep its identity, size and time throughout.
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/process_image.h"
#include "rozoriz/manager/compat/feature_catalog.h"

namespace pexo::manager::compat {
namespace {

// 1 MiB per read. It also sets how often hashFile looks at the context and calls the observer,
// because both happen once per read.
constexpr size_t kHashChunk = 1 << 20;

struct MdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Streams the rest of `file` through SHA-256, reading at most `limit` bytes
// (a file that keeps growing cannot hold the reader); stops with the
// context's error as soon as the context has ended.
Result<std::pair<std::string, uint64_t>> hashFile(const Context& ctx, const win::File& file, uint64_t limit,
                                                  const ExecutableHashObserver* observer) {
  std::unique_ptr<EVP_MD_CTX, MdFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("SHA-256 unavailable");
  std::vector<unsigned char> buf(kHashChunk);
  uint64_t total = 0;
  while (total < limit) {
    // Checked before the next read, so a cancel made from the observer takes effect before more of
    // the file is read.
    PEXO_RETURN_IF_ERROR(ctx.Err());
    // Caps the last read so that total cannot pass limit: with limit 18 and 17 bytes read, want is
    // 1.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - total));
    PEXO_ASSIGN_OR_RETURN(size_t n, win::ReadFile(file, buf.data(), want));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), n);
    total += n;
    if (observer != nullptr && observer->afterRead) observer->afterRead(total);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return std::make_pair(HexLower(std::string_view(reinterpret_cast<const char*>(out), len)), total);
}

}  // namespace

// Two path lookups bracket the hashing. The first fixes the file's identity, size and time, the
// handle is tied to that identity, and the second lookup must find the same values, so the digest
// belongs to one unchanged file. A failure before validation returns an empty catalog with the
// error.
CatalogOutcome<ProjectFeatureCatalogV2> projectFeatureCatalogForExecutable(const Context& ctx,
                                                                           std::string_view managerVersion,
                                                                           std::string_view os, std::string_view arch,
                                                                           std::string_view path,
                                                                           const ExecutableHashObserver* observer) {
  using Outcome = CatalogOutcome<ProjectFeatureCatalogV2>;
  Result<win::FileStat> before = win::Lstat(path);
  if (!before.ok() || !before->IsRegular() || before->size < 1 || before->size > kMaxManagerExecutableBytes) {
    return Outcome{{}, Error("bounded regular Manager executable required for catalog v2")};
  }
  // Sharing read, write and delete means other processes can still change or replace the file
  // during hashing; the checks before and after detect that instead of locking them out. The
  // reparse-point flag opens a link itself rather than its target.
  Result<win::File> file = win::CreateFile(path, win::kFileGenericRead,
                                           win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                           nullptr, win::kOpenExisting, win::kFileFlagOpenReparsePoint);
  if (!file.ok()) return Outcome{{}, file.status()};
  // Covers a swap between Lstat and CreateFile: the handle must refer to the file just examined,
  // or the size limit was checked on another one.
  Result<win::FileInformation> opened = win::GetFileInformationByHandle(*file);
  if (!opened.ok() || opened->volume_serial != before->volume_serial || opened->file_index != before->file_index) {
    return Outcome{{}, Error("Manager executable identity changed before catalog v2")};
  }
  // One byte beyond the size seen first tells a grown file apart.
  Result<std::pair<std::string, uint64_t>> hashed = hashFile(ctx, *file, before->size + 1, observer);
  if (!hashed.ok()) return Outcome{{}, hashed.status()};
  Result<win::FileStat> after = win::Lstat(path);
  // For a 17-byte file the read limit is 18, so one that grows meanwhile is counted as 18 and
  // fails here. A file cut short after its bytes were read still counts 17, and the size in after
  // gives it away.
  if (!after.ok() || !after->SameFile(*before) || hashed->second != before->size || after->size != before->size ||
      after->last_write_time != before->last_write_time) {
    return Outcome{{}, Error("Manager executable identity changed during catalog v2")};
  }

  ProjectFeatureCatalogV2 c;
  c.catalogVersion = 2;
  c.feature = std::string(kCatalogV2Word);
  c.managerProtocol = 1;
  c.managerVersion = std::string(managerVersion);
  c.platform = std::string(os) + "-" + std::string(arch);
  c.managerSha256 = hashed->first;
  c.legacyCatalogSha256 = LegacyCatalogSha256(os, arch);
  c.features = projectFeaturesV2ForPlatform(os, arch);
  c.servicesStarted = false;
  c.plcContacted = false;
  // Checked while c still holds its values, since the return moves it out. The catalog is returned
  // even when the status is an error, so callers must look at the status first.
  Status valid = c.Validate(c.platform, c.managerSha256);
  return Outcome{std::move(c), std::move(valid)};
}

CatalogOutcome<ProjectFeatureCatalogV3> projectFeatureCatalogV3From(const ProjectFeatureCatalogV2& v2,
                                                                    std::string_view os, std::string_view arch) {
  ProjectFeatureCatalogV3 c;
  // Copies just the shared record, so the executable is not hashed again: both digests, platform
  // and Manager version carry over, while catalog version, word, list and provider are set below.
  static_cast<FeatureCatalogRecord&>(c) = v2;
  c.catalogVersion = 3;
  c.feature = std::string(kCatalogV3Word);
  c.features = projectFeaturesV3ForPlatform(os, arch);
  c.providerProfile = reviewedNative34ProviderForPlatform(os, arch);
  Status valid = c.Validate(c.platform, c.managerSha256);
  return {std::move(c), std::move(valid)};
}

CatalogOutcome<ProjectFeatureCatalogV2> ProjectFeatureCatalog(const Context& ctx, std::string_view managerVersion) {
  Result<std::string> exe = win::GetModuleFileName();
  if (!exe.ok()) return {{}, exe.status()};
  return projectFeatureCatalogForExecutable(ctx, managerVersion, kBuildOS, kBuildArch, *exe);
}

CatalogOutcome<ProjectFeatureCatalogV3> BuildProjectFeatureCatalogV3(const Context& ctx,
                                                                     std::string_view managerVersion) {
  auto [v2, st] = ProjectFeatureCatalog(ctx, managerVersion);
  if (!st.ok()) return {{}, st};
  return projectFeatureCatalogV3From(v2, kBuildOS, kBuildArch);
}

}  // namespace pexo::manager::compat
