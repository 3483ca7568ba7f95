/*
 * Exercises the envelope check and the inbox read against real files in a staging directory. Each
 * test starts from a signed release already stored in the transfer's directory, then swaps files
 * or uploads and compares the exact error text, which shows which check refused.
 */
#include "rozoriz/manager/compiled/transfer.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/testing/compiled_release.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::compiled {
namespace {

using testing::CompiledRelease;
using testing::PutFile;

// The two ids differ only in their first character: this one names the transfer's directory, the
// other prefixes the upload names in the inbox.
constexpr char kTransfer[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kRequest[] = "6f8fad5b-d9cb-469f-a165-70867728950e";

// Holds a release, a matching transfer record and the directory both refer to. Tests change the
// files or the record, and the helpers read the current state on each call.
class TransferTest : public testing::StagingFixture {
 protected:
  void SetUp() override {
    StagingFixture::SetUp();
    r_ = CompiledRelease::Make();
    transfer_.formatVersion = 1;
    transfer_.identity = {"demo-project", "panel-1"};
    transfer_.status.transferId = kTransfer;
    // Hashed from the same bytes that Store writes, so the digest comparison passes until a test
    // replaces the manifest.
    transfer_.status.manifestSha256 = Sha256Hex(r_.manifestBytes);
    dir_ = TransferDir(config_, kTransfer);
    ASSERT_TRUE(config::mkdirAllExact(dir_, 0700).ok());
    Store(r_);
  }
  void Store(const CompiledRelease& r) {
    ASSERT_TRUE(PutFile(winpath::Join(dir_, "manifest.json"), r.manifestBytes).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir_, "manifest.sig"), r.manifestSig).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir_, "compiled-presentation.json"), r.graphBytes).ok());
    ASSERT_TRUE(PutFile(winpath::Join(dir_, "compiled-presentation.sig"), r.graphSig).ok());
  }
  Result<TransferEnvelope> Envelope() {
    // The compatibility check accepts every manifest here, so a refusal comes from one of the
    // other checks.
    return transferEnvelope(config_, transfer_, [](const format::Manifest&) { return Status(); });
  }
  void Upload(const std::string& suffix, const std::string& bytes) {
    ASSERT_TRUE(PutFile(winpath::Join(config_.inbox, std::string(kRequest) + suffix), bytes).ok());
  }
  Result<std::string> Read(const std::string& suffix, uint64_t bound) {
    return readPresentationInbox(Context::Background(), config_, std::string(kRequest) + suffix, bound);
  }

  CompiledRelease r_;
  CompiledTransfer transfer_;
  std::string dir_;
};

TEST_F(TransferTest, TheStoredEnvelopeIsVerifiedAgain) {
  Result<TransferEnvelope> e = Envelope();
  ASSERT_TRUE(e.ok()) << e.status().text();
  EXPECT_EQ(e->graph.presentationId, r_.graph.presentationId);
  EXPECT_EQ(e->manifest.buildId, r_.manifest.buildId);

  // Another validly signed compiled manifest in its place.
  CompiledRelease other = CompiledRelease::Make(nullptr, [](format::Manifest& m) { m.projectRevision = 2; });
  // All four files are replaced together, so the signatures still fit their contents and only the
  // digest in the transfer record disagrees.
  Store(other);
  EXPECT_EQ(Envelope().status().text(), "compiled transfer envelope changed");
  // Putting the first release back makes the same record pass again: the outcome depends on the
  // stored files, not on the earlier failure.
  Store(r_);
  ASSERT_TRUE(Envelope().ok());
  // Only the graph changes; the manifest still matches the record, so the check gets as far as the
  // graph and reports the graph's own error.
  ASSERT_TRUE(PutFile(winpath::Join(dir_, "compiled-presentation.json"), other.graphBytes + " ").ok());
  EXPECT_EQ(Envelope().status().text(), "compiled graph differs from signed release envelope");
  transfer_.identity.projectId = "plant-9";
  EXPECT_FALSE(Envelope().ok());
}

TEST_F(TransferTest, UploadsAreBoundedRegularFiles) {
  // Exactly 64 bytes, the largest size the signature bound admits; the 65 bytes below are the
  // first size refused.
  Upload(".manifest.sig", std::string(64, 's'));
  Result<std::string> sig = Read(".manifest.sig", kSignatureUploadLimit);
  ASSERT_TRUE(sig.ok()) << sig.status().text();
  EXPECT_EQ(*sig, std::string(64, 's'));
  Upload(".graph.sig", std::string(65, 's'));
  EXPECT_EQ(Read(".graph.sig", kSignatureUploadLimit).status().text(), "bounded regular presentation upload required");
  Upload(".manifest.json", "");
  EXPECT_EQ(Read(".manifest.json", kManifestUploadLimit).status().text(),
            "bounded regular presentation upload required");
  // The bound is the one passed in, not one derived from the suffix: 1048577 bytes against 1048576
  // is one too many.
  Upload(".graph.json", std::string(kManifestUploadLimit + 1, ' '));
  EXPECT_EQ(Read(".graph.json", kManifestUploadLimit).status().text(), "bounded regular presentation upload required");
  // A second link: refused by the inbox opener.
  ASSERT_TRUE(win::CreateHardLink(winpath::Join(config_.inbox, "linked"),
                                  winpath::Join(config_.inbox, std::string(kRequest) + ".manifest.sig"))
                  .ok());
  // This same upload was read successfully above, so the added link alone accounts for the
  // refusal.
  EXPECT_FALSE(Read(".manifest.sig", kSignatureUploadLimit).ok());
  // A cancelled request ends the read.
  Upload(".object", "object bytes");
  // A zero timeout has run out before the read starts. The 12-byte upload fits the bound of 100,
  // so the size check passes and the failure comes from the read itself, which carries the same
  // text as a changed size.
  Context cancelled = Context::WithTimeout(Context::Background(), std::chrono::seconds(0));
  EXPECT_EQ(readPresentationInbox(cancelled, config_, std::string(kRequest) + ".object", 100).status().text(),
            "presentation upload size changed");
}

}  // namespace
}  // namespace pexo::manager::compiled
