/*
 * Reads single uploads out of the inbox under a size bound, and rebuilds a transfer's manifest and
 * graph from the four files in its directory. Nothing is kept between calls: each envelope call
 * reads the files again and checks them in order, signature and identity first, then the recorded
 * digest, then the caller's compatibility check, and the graph last, since it is checked against
 * the manifest.
 */
#include "rozoriz/manager/compiled/transfer.h"

#include "core/archive/io.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/format/signing.h"
#include "rozoriz/manager/release/compiled_release.h"
#include "rozoriz/manager/release/inbox.h"
#include "rozoriz/manager/release/manifest_check.h"
#include "rozoriz/manager/release/signing_trust.h"

namespace pexo::manager::compiled {

Result<presentation::Store> compiledStore(const config::Config& config) {
  return presentation::NewStore(winpath::Join(config::StateCacheDir(config), "compiled-objects-v1"),
                                kCompiledStoreQuota);
}

Result<std::string> readPresentationInbox(const Context& ctx, const config::Config& config, std::string_view name,
                                          uint64_t bound) {
  PEXO_ASSIGN_OR_RETURN(win::File f, release::openInboxPackage(config.inbox, name));
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
  constexpr uint32_t kNotRegular =
      win::kFileAttributeDirectory | win::kFileAttributeReparsePoint | win::kFileAttributeDevice;
  // Attributes and size come from the open handle, not the name, so they describe the very file
  // read below. With a bound of 64, sizes 1 to 64 pass; 0 and 65 are refused before any read.
  if ((info.attributes & kNotRegular) != 0 || info.size < 1 || info.size > bound) {
    return Error("bounded regular presentation upload required");
  }
  config::FileReader file(f);
  // The extra byte makes growth visible: a 64-byte file under a bound of 64 that grows meanwhile
  // yields 65 bytes and fails the comparison below. A limit of exactly 64 would cut it to a
  // matching size.
  archive::LimitReader limited(file, static_cast<int64_t>(bound + 1));
  archive::ContextReader guarded(ctx, limited);
  std::string out;
  char buf[65536];
  while (true) {
    Result<size_t> n = guarded.Read(buf, sizeof buf);
    if (!n.ok()) return Wrap(n.status(), "presentation upload size changed");
    if (*n == 0) break;
    out.append(buf, *n);
  }
  if (out.size() != info.size) return Error("presentation upload size changed");
  return out;
}

Result<TransferEnvelope> transferEnvelope(const config::Config& config, const CompiledTransfer& t,
                                          const release::CompatibilityCheck& compatible) {
  const std::string dir = TransferDir(config, t.status.transferId);
  PEXO_ASSIGN_OR_RETURN(std::string raw,
                        config::readBoundedFile(winpath::Join(dir, "manifest.json"), kManifestUploadLimit));
  PEXO_ASSIGN_OR_RETURN(std::string sig,
                        config::readBoundedFile(winpath::Join(dir, "manifest.sig"), kSignatureUploadLimit));
  PEXO_ASSIGN_OR_RETURN(format::SigningKeys keys,
                        release::effectiveSigningKeys(release::releaseTrustedPath, config));
  PEXO_ASSIGN_OR_RETURN(format::Manifest m,
                        release::VerifyManifest(raw, sig, keys, t.identity.projectId, t.identity.profileId));
  // A valid signature is not enough: another signed manifest for the same project would get this
  // far, and only the digest in the transfer's record tells the two apart.
  if (m.formatVersion != 5 || format::manifestDigest(raw) != t.status.manifestSha256) {
    return Error("compiled transfer envelope changed");
  }
  PEXO_RETURN_IF_ERROR(compatible(m));
  PEXO_ASSIGN_OR_RETURN(std::string graph, config::readBoundedFile(winpath::Join(dir, "compiled-presentation.json"),
                                                                   kGraphUploadLimit));
  PEXO_ASSIGN_OR_RETURN(std::string graphSig, config::readBoundedFile(
                                                  winpath::Join(dir, "compiled-presentation.sig"),
                                                  kSignatureUploadLimit));
  // Uses the same keys as the manifest and needs m intact, so m is moved out only after this
  // succeeds.
  PEXO_ASSIGN_OR_RETURN(presentation::Manifest g, release::compiledGraph(graph, graphSig, keys, m));
  return TransferEnvelope{std::move(m), std::move(g)};
}

}  // namespace pexo::manager::compiled
