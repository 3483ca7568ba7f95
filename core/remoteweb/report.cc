// The check of a report against the setup it was made for.
#include "core/remoteweb/setup.h"
#include "core/remoteweb/tls.h"

namespace pexo::remoteweb {

Status ValidateReportAt(const Report& report, const Setup& setup, std::chrono::system_clock::time_point now) {
  Result<std::vector<Authority>> authorities = Authorities(setup);
  if (!authorities.ok() || report.formatVersion != 1 || report.address != setup.address ||
      report.origins != setup.origins || report.servicesStarted || report.plcContacted ||
      !report.browserTrustNeeded) {
    return Error(kReceiptDiffers);
  }
  bool stray = false;
  std::vector<PemBlock> blocks;
  if (report.certificatePem.size() <= kCertificateLimit) blocks = SplitPem(report.certificatePem, stray);
  if (blocks.empty() || blocks.front().type != "CERTIFICATE") return Error(kPublicCertificateRequired);
  if (stray) return Error(kOnlyPublicCertificates);
  std::vector<Certificate> chain;
  for (const PemBlock& b : blocks) {
    if (b.type != "CERTIFICATE") return Error(kOnlyPublicCertificates);
    Result<Certificate> c = Certificate::FromDer(b.der);
    if (!c.ok()) return Error(kInvalidChain);
    chain.push_back(std::move(c).value());
  }
  const Certificate& leaf = chain.front();
  if (!leaf.ValidAt(now) || leaf.Sha256() != report.certificateSha256 || leaf.ExpiresAt() != report.expiresAt) {
    return Error(kFingerprintUnverified);
  }
  for (const Authority& a : *authorities) {
    if (!leaf.Covers(a.host)) return Error(kOriginNotCovered);
  }
  return Status();
}

}  // namespace pexo::remoteweb
