/*
 * Checks the journal rules from the bytes up to the decision on a state change. Table-driven cases
 * take a valid JSON text, replace one piece and compare the exact message, which also pins the
 * order of the checks. Fixtures on a temporary host then cover the gates that a journal file
 * blocks, the file inventory with its limits, and the verification of an installed state.
 * PreparedJournal and CopyRecord share their ids and digests, so the later tests can attach a
 * recovery copy and get past the checks that come first.
 */
#include "rozoriz/manager/state/migration_journal.h"

#include <gtest/gtest.h>

#include "core/base/sha256.h"
#include "core/database/open.h"
#include "core/database/schema.h"
#include "core/database/sql.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"

#include "rozoriz/manager/daemon/automatic_backup.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/process/process_services.h"
#include "rozoriz/manager/release/release.h"
#include "rozoriz/manager/testing/backup.h"
#include "rozoriz/manager/testing/state.h"

namespace pexo::manager::state {
namespace {

using testing::BackupFixture;

// Sixty-four lowercase hex digits, the form a digest needs to pass. It is a filler and not the
// hash of any content used here.
constexpr char kHex[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// A prepared journal of the stand-in enrollment with `change` applied to
// its JSON text (each pair replaces the first match).
std::string Journal(const config::Config& c, const std::vector<std::pair<std::string, std::string>>& change = {}) {
  // The unchanged text is in phase capturing, with one original file of three bytes and nothing
  // prepared, which a development enrollment accepts.
  std::string text = std::string(R"({"formatVersion":3,"projectId":")") + c.projectId + R"(","profileId":")" +
                     c.profileId +
                     R"(","id":"0f0e0d0c-0b0a-4908-8706-050403020100","legacyRequestId":"1f0e0d0c-0b0a-4908-8706-050403020100",)"
                     R"("releaseName":"b2-0000000000000002","buildId":"b2","manifestSha256":")" +
                     kHex + R"(","phase":"capturing","updatedAt":"2026-01-02T03:04:05.123456789Z","environmentSha256":")" +
                     kHex + R"(","originalFiles":{"recipes/r1.json":{"bytes":3,"sha256":")" + kHex + R"("}}})";
  // Changes apply in order, each to the result of the one before, so a case can insert a fragment
  // and then alter it. A pattern that is not found fails the test, or the case would silently
  // check the unchanged text.
  for (const auto& [from, to] : change) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Each refused case breaks one rule in a text that otherwise passes up to that check, so the
// message shows which rule caught it.
TEST(MigrationJournalDecode, RefusesEachBrokenRuleWithItsMessage) {
  config::Config dev;
  dev.projectId = "plant-1";
  dev.profileId = "line.a";
  dev.mode = std::string(config::kModeDevelopment);
  // The two enrollments differ only in mode, so the same journal text fits both and only the OPC
  // UA requirement separates them.
  config::Config prod = dev;
  prod.mode = std::string(config::kModeProduction);
  // The fragment ends in a comma because the cases insert it directly before the "phase" member.
  const std::string pki = std::string(R"("legacyPki":{"sourceSha256":")") + kHex + R"(","certificateSha256":")" + kHex +
                          R"(","applicationUri":"urn:x","trustedCount":2,"issuerCount":0},)";
  const std::string snapshot =
      std::string(R"("snapshot":{"id":"2f0e0d0c-0b0a-4908-8706-050403020100","sha256":")") + kHex +
      R"(","schemaVersion":1},)";
  struct Case {
    std::string name;
    const config::Config* config;
    std::vector<std::pair<std::string, std::string>> change;
    std::string_view want;  // empty: accepted
  };
  // The limits are tested from both sides where it matters: 2139095040 bytes pass and 2139095041
  // do not, while 513 is one more than the permitted count. The four backslashes in the name case
  // become two in the JSON text and one in the decoded name. In the other-project case only the
  // journal changes; the configuration keeps plant-1.
  const std::vector<Case> cases = {
      {"capturing", &dev, {}, ""},
      {"format version", &dev, {{"\"formatVersion\":3", "\"formatVersion\":2"}}, kMigrationIdentity},
      {"other project", &dev, {{"plant-1", "plant-2"}}, kMigrationIdentity},
      {"unknown member", &dev, {{"\"phase\"", "\"extra\":1,\"phase\""}}, kMigrationIdentity},
      {"no original files", &dev, {{"\"recipes/r1.json\":{\"bytes\":3,\"sha256\":\"" + std::string(kHex) + "\"}", ""}},
       kMigrationIdentity},
      {"timestamp", &dev, {{"2026-01-02T03:04:05", "2026-13-02T03:04:05"}}, kMigrationTimestamp},
      {"backslash name", &dev, {{"recipes/r1.json", "recipes\\\\r1.json"}}, kMigrationInventory},
      {"live database name", &dev, {{"recipes/r1.json", "archive.sqlite"}}, kMigrationInventory},
      {"oversized file", &dev, {{"\"bytes\":3", "\"bytes\":2139095041"}}, kMigrationInventory},
      {"largest file", &dev, {{"\"bytes\":3", "\"bytes\":2139095040"}}, ""},
      {"production without OPC UA proof", &prod, {}, kMigrationPkiRequired},
      {"production with OPC UA proof", &prod, {{"\"phase\"", pki + "\"phase\""}}, ""},
      {"OPC UA count", &dev, {{"\"phase\"", pki + "\"phase\""}, {"\"trustedCount\":2", "\"trustedCount\":513"}},
       kMigrationPki},
      {"capturing with a snapshot", &dev, {{"\"phase\"", snapshot + "\"phase\""}}, kMigrationUnprepared},
      {"prepared without its receipt", &dev, {{"capturing", "prepared"}, {"\"phase\"", snapshot + "\"phase\""}},
       kMigrationReceiptMissing},
      {"unknown phase", &dev, {{"capturing", "copying"}}, kMigrationPhase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text takes its project and profile from the same configuration that decodes it, so
    // identity fails only where a case changes it.
    Result<MigrationJournal> j = decodeMigrationJournal(Journal(*c.config, c.change), *c.config);
    if (c.want.empty()) {
      EXPECT_TRUE(j.ok()) << j.status().text();
    } else {
      EXPECT_EQ(j.status().text(), c.want);
    }
  }
}

// Any journal file, whatever it holds, stops starts, state changes and
// retention on this platform; removing it clears them.
class StrayJournalTest : public BackupFixture {
 protected:
  std::string Path() const { return winpath::Join(config::StateDataDir(config_), kMigrationJournalName); }
  // Goes through the gate object used for starts instead of calling loadMigration, so the test
  // fails if that gate stops asking for the journal.
  Status Start() {
    process::DefaultStartGates gates(release::ReleaseRootVerifier());
    return gates.stateReady(ctx_, config_);
  }
  // The seeded store holds internal variables: the release reads them.
  Status Change() {
    format::Release r = testing::ContractRelease("sqlite");
    r.manifest.rozoriz->managerFeatureCatalogVersion = 3;
    r.manifest.rozoriz->requiredManagerFeatures = {"manager-project-feature-catalog-v2",
                                                   "manager-project-feature-catalog-v3",
                                                   "rozoriz-internal-variables-v1", "rozoriz-internal-composites-v1"};
    return state_->ValidateChange(ctx_, nullptr, r);
  }
  // What the backup-prune command runs.
  Status Prune() { return daemon::PruneBackups(ctx_, *state_, nullptr); }
};

TEST_F(StrayJournalTest, EveryGateRefusesUntilTheFileIsGone) {
  // Neither body would decode: the first claims phase complete without a snapshot, the second is
  // no JSON. Both still give the owner-only message, which shows that permissions are checked
  // before the content.
  for (std::string bytes : {Journal(config_, {{"capturing", "complete"}}), std::string("not json")}) {
    testing::WriteFile(Path(), bytes);
    EXPECT_EQ(loadMigration(config_).status().text(), kMigrationOwnerOnly);
    for (auto [gate, st] : {std::pair{"start", Start()}, {"change", Change()}, {"prune", Prune()}}) {
      EXPECT_EQ(st.text(), kMigrationOwnerOnly) << gate;
    }
  }
  // The same gates must pass again with nothing but the file removed, so the refusals above came
  // from the journal and not from the fixture.
  ASSERT_TRUE(win::DeleteFile(Path()).ok());
  auto none = loadMigration(config_);
  ASSERT_TRUE(none.ok()) << none.status().text();
  // Absence is a success holding an empty optional, not an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(Start().ok());
  EXPECT_TRUE(Change().ok());
  EXPECT_TRUE(Prune().ok());
}


// A prepared journal with its snapshot, for the recovery-copy record.
MigrationJournal PreparedJournal() {
  // Built in memory and not decoded: formatVersion stays 0 and the inventories stay empty, which
  // decodeMigrationJournal would refuse. Set are the four ids of the copy scope, the phase and the
  // snapshot, as much as the copy checks read.
  MigrationJournal j;
  j.projectId = "plant-1";
  j.profileId = "line.a";
  j.id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  j.legacyRequestId = "1f0e0d0c-0b0a-4908-8706-050403020100";
  j.phase = "complete";
  j.snapshot = services::Snapshot{};
  j.snapshot->id = "2f0e0d0c-0b0a-4908-8706-050403020100";
  j.snapshot->sha256 = kHex;
  j.snapshot->schemaVersion = 1;
  return j;
}

// Project, profile and ids repeat those of PreparedJournal; change them together, or the scope
// check refuses the record.
std::string CopyRecord(bool withCopy, const std::vector<std::pair<std::string, std::string>>& change = {}) {
  const std::string h = kHex;
  // The same text serves as the transfer and as the copy's metadata, so the two are equal unless a
  // change touches one of them.
  const std::string transfer =
      R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a",)"
      R"("migrationId":"0f0e0d0c-0b0a-4908-8706-050403020100","legacyRequestId":"1f0e0d0c-0b0a-4908-8706-050403020100",)"
      R"("snapshotId":"2f0e0d0c-0b0a-4908-8706-050403020100","sha256":")" + h + R"(","bytes":4096,"challenge":")" + h +
      R"("})";
  std::string text = R"({"formatVersion":1,"transfer":)" + transfer +
                     (withCopy ? R"(,"copy":{"metadata":)" + transfer + R"(,"proof":")" + h + R"("}})" : "}");
  for (const auto& [from, to] : change) {
    // Searches from the end, unlike Journal. With a copy present the last "bytes" belongs to the
    // copy's metadata, so the transfer keeps 4096 while the copy says 4097. Without one the last
    // brace closes the whole record, so a replacement there adds a member at the top level.
    const size_t at = text.rfind(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

// Separates the two refusals: a record that does not belong to the journal fails on scope, while a
// fitting transfer with a bad copy fails on the receipt.
TEST(MigrationRecoveryCopy, RecordIsCheckedAgainstTheJournal) {
  struct Case {
    std::string name;
    std::string record;
    std::string_view want;
    bool saved;  // requireMigrationRecoveryCopy passes afterwards
  };
  // The format version pattern includes "transfer" so that it hits the record's own version and
  // not the one inside the transfer. The transfer-only case decodes without error and yet does not
  // count as a saved copy.
  const Case cases[] = {
      {"transfer only", CopyRecord(false), "", false},
      {"transfer and saved copy", CopyRecord(true), "", true},
      {"format version", CopyRecord(false, {{"{\"formatVersion\":1,\"transfer\"", "{\"formatVersion\":2,\"transfer\""}}),
       kMigrationCopyScope, false},
      {"other snapshot", CopyRecord(false, {{"2f0e0d0c", "3f0e0d0c"}}), kMigrationCopyScope, false},
      {"other migration", CopyRecord(false, {{"\"migrationId\":\"0f", "\"migrationId\":\"4f"}}), kMigrationCopyScope,
       false},
      {"empty copy", CopyRecord(false, {{"}", ",\"copy\":{}}"}}), kMigrationCopyReceipt, false},
      {"copy of another size", CopyRecord(true, {{"\"bytes\":4096", "\"bytes\":4097"}}), kMigrationCopyReceipt, false},
      {"copy without proof", CopyRecord(true, {{"\"proof\":\"" + std::string(kHex), "\"proof\":\"x"}}),
       kMigrationCopyReceipt, false},
      {"unknown member", CopyRecord(false, {{"}", ",\"extra\":1}"}}), kMigrationCopyScope, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Decoding attaches to the journal, so each case needs a fresh one.
    MigrationJournal j = PreparedJournal();
    const Status st = decodeMigrationRecoveryCopy(c.record, j);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.want);
    // Also asked after a failed decode: a bad copy may have been attached by then, and it must
    // still not count as saved.
    const Status saved = requireMigrationRecoveryCopy(j);
    EXPECT_EQ(saved.ok(), c.saved) << saved.text();
    if (!saved.ok()) {
      EXPECT_EQ(saved.text(), kMigrationCopyRequired);
    }
  }
  // A journal without a snapshot takes no transfer.
  MigrationJournal bare = PreparedJournal();
  bare.snapshot.reset();
  EXPECT_EQ(decodeMigrationRecoveryCopy(CopyRecord(false), bare).text(), kMigrationCopyScope);
}

class MigrationFilesTest : public ::testing::Test {
 protected:
  // The relative path uses backslashes, while the inventory reports the same file with slashes.
  // Missing parent directories are made first.
  void Put(const std::string& rel, const std::string& bytes) {
    const std::string path = winpath::Join(dir_, rel);
    ASSERT_TRUE(config::mkdirAllExact(winpath::Dir(path), 0700).ok());
    // Create-new fails on an existing file, so a test must delete a path before it can put it
    // again.
    auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
    ASSERT_TRUE(f.ok()) << f.status().text();
    ASSERT_TRUE(win::WriteFile(*f, bytes.data(), bytes.size()).ok());
  }
  win::testing::TempHost host_;
  const std::string dir_ = "C:\\migrated\\data";
};

TEST_F(MigrationFilesTest, InventoryNamesSkipsVolatileFilesAndRefusesLinks) {
  // The two files at the top, archive.sqlite and app.lock, are volatile and must be left out. The
  // archive.sqlite under sub must stay in, since only the top directory has that exception.
  Put("recipes\\r1.json", "abc");
  Put("opcua-pki\\client.der", "");
  Put("archive.sqlite", "live");
  Put("app.lock", "");
  Put("sub\\archive.sqlite", "kept");
  Result<std::map<std::string, MigrationFile>> inv = migrationFiles(Context::Background(), dir_);
  ASSERT_TRUE(inv.ok()) << inv.status().text();
  std::vector<std::string> names;
  for (const auto& [name, f] : *inv) names.push_back(name);
  // The map sorts by name, so the expected list is in that order and not in the order of creation.
  // The empty client.der is listed as well.
  EXPECT_EQ(names, (std::vector<std::string>{"opcua-pki/client.der", "recipes/r1.json", "sub/archive.sqlite"}));
  EXPECT_EQ(inv->at("recipes/r1.json").bytes, 3);
  EXPECT_EQ(inv->at("recipes/r1.json").sha256, Sha256Hex("abc"));

  // The walk asks for cancellation once per entry, so the directory has to hold something for this
  // to be noticed.
  Context cancelled = Context::WithCancel(Context::Background());
  cancelled.Cancel();
  EXPECT_EQ(migrationFiles(cancelled, dir_).status().text(), Canceled().text());

  // This name is no permitted state name and is not skipped either, as it lies below the top
  // directory.
  Put("sub\\rozoriz-inventory.json", "{}");
  EXPECT_EQ(migrationFiles(Context::Background(), dir_).status().text(), kMigrationStateUnexpected);
  // Removed again so that the next scan can fail only on the link and not on whichever entry is
  // listed first.
  ASSERT_TRUE(win::DeleteFile(winpath::Join(dir_, "sub\\rozoriz-inventory.json")).ok());
  ASSERT_TRUE(win::CreateSymbolicLink(winpath::Join(dir_, "recipes\\link.json"), "C:\\elsewhere", 0).ok());
  EXPECT_EQ(migrationFiles(Context::Background(), dir_).status().text(), kMigrationStateLink);
}

TEST_F(MigrationFilesTest, CountIsBoundedBeforeHashing) {
  // The files are empty, so the byte total stays 0 and only the count can reach its limit. Exactly
  // 4096 files still pass.
  for (size_t i = 0; i < kMaxMigrationFiles; ++i) Put("f\\" + std::to_string(i), "");
  Result<std::map<std::string, MigrationFile>> inv = migrationFiles(Context::Background(), dir_);
  ASSERT_TRUE(inv.ok()) << inv.status().text();
  EXPECT_EQ(inv->size(), kMaxMigrationFiles);
  // File number 4097 lies in another directory, which shows that the count runs over the whole
  // tree.
  Put("g", "");
  EXPECT_EQ(migrationFiles(Context::Background(), dir_).status().text(), kMigrationStateLimit);
}

TEST(MigrationVerification, RefusesBeforeTouchingAnUnprovenInstallation) {
  win::testing::TempHost host;
  config::Config config = testing::PreparedConfig();
  config.projectId = "plant-1";
  config.profileId = "line.a";
  const Context ctx = Context::Background();
  // No copy is attached yet, although the phase already says complete; the phase alone proves
  // nothing to the verification.
  MigrationJournal j = PreparedJournal();
  // Without a saved recovery copy nothing else is looked at.
  EXPECT_EQ(verifyInitialMigrationDatabase(ctx, j, config).text(), kMigrationCopyRequired);
  // The state check starts with the database check and so gives the same refusal.
  EXPECT_EQ(verifyInitialMigrationState(ctx, j, config).text(), kMigrationCopyRequired);
  // Attaching the copy moves the refusal on to the next requirement, the restore journal.
  ASSERT_TRUE(decodeMigrationRecoveryCopy(CopyRecord(true), j).ok());
  // With one, a missing restore journal means the installation is unfinished.
  EXPECT_EQ(verifyInitialMigrationDatabase(ctx, j, config).text(), kMigrationInstallIncomplete);

  // The fingerprint reader opens an existing file only.
  const std::string path = "C:\\fingerprint\\archive.sqlite";
  ASSERT_TRUE(config::mkdirAllExact("C:\\fingerprint", 0700).ok());
  // The directory exists but the file does not. The query after it makes sure that the failed read
  // did not leave an empty database behind.
  EXPECT_FALSE(databaseTables(ctx, path).ok());
  EXPECT_FALSE(win::Lstat(path).ok());
  {
    // Here the last argument is true and the file is created; databaseTables passes false.
    auto db = database::OpenSQLite(ctx, path, true);
    ASSERT_TRUE(db.ok()) << db.status().text();
    ASSERT_TRUE(database::Migrate(ctx, *db).ok());
    db->Close();
  }
  auto tables = databaseTables(ctx, path);
  ASSERT_TRUE(tables.ok()) << tables.status().text();
  // Two readings of an unchanged file must compare equal, or a verification could refuse a correct
  // installation.
  auto again = databaseTables(ctx, path);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(database::Compare(*tables, *again).ok());
}

// A complete journal lets a change through once the migrated state was
// admitted; before that only its own candidate, on a development host, with
// the installed state proven.
TEST(MigrationChange, AdmittedStatePassesElseTheCandidateAndItsStateAreProven) {
  win::testing::TempHost host;
  config::Config config = testing::PreparedConfig();
  config.projectId = "plant-1";
  config.profileId = "line.a";
  const Context ctx = Context::Background();
  MigrationJournal j = PreparedJournal();
  // These three fields are what checkMigrationChange compares with the target, so the candidate
  // below is given the same values.
  j.releaseName = "b2-0000000000000002";
  j.buildId = "b2";
  j.manifestSha256 = kHex;
  ASSERT_TRUE(decodeMigrationRecoveryCopy(CopyRecord(true), j).ok());
  format::Release candidate = testing::ContractRelease("sqlite");
  candidate.name = j.releaseName;
  candidate.manifest.buildId = j.buildId;
  candidate.manifestSha256 = kHex;
  // Differs in the manifest digest alone, with name and build id equal, so a refusal proves that
  // the digest takes part in the comparison.
  format::Release other = candidate;
  other.manifestSha256 = std::string(64, 'e');
  config::Config production = config;
  production.mode = std::string(config::kModeProduction);

  const std::shared_ptr<const AdmissionHistory> records = process::AdmissionHistoryReader();
  // The test host's data directory is not trusted for a production read.
  struct NeverAdmitted final : AdmissionHistory {
    Result<bool> admitted(const config::Config&) const override { return false; }
  } never;
  const std::string admission = winpath::Join(config::StateDataDir(config), "go-admission.json");
  // The record names build b1 while the journal's candidate is b2. The admitted case passes all
  // the same, because the admission counts and not its build.
  const std::string admitted =
      R"({"formatVersion":1,"projectId":"plant-1","profileId":"line.a","buildId":"b1",)"
      R"("operationId":"3f0e0d0c-0b0a-4908-8706-050403020100","attemptedAt":"2026-01-02T03:04:05Z"})";
  struct Case {
    std::string name;
    std::optional<std::string> record;  // the admission file, none when absent
    const AdmissionHistory* reader;
    const config::Config* config;
    const format::Release* target;
    std::string want;  // empty: passes
  };
  // The cases follow the order of the checks. The unreadable record is paired with the other
  // release on purpose: the record's error must come first, not the candidate message. The last
  // case passes everything up to the installed state and stops at the missing restore.
  const std::vector<Case> cases = {
      {"no admission reader", std::nullopt, nullptr, &config, &candidate, std::string(kAdmissionHistoryUnavailable)},
      {"unreadable admission record", "{}", records.get(), &config, &other,
       std::string(process::kAdmissionHistoryInvalid)},
      {"admitted: no comparison", admitted, records.get(), &config, &other, ""},
      {"another release", std::nullopt, records.get(), &config, &other, std::string(kMigrationCandidateDiffers)},
      {"candidate in production", std::nullopt, &never, &production, &candidate,
       std::string(kMigrationLinuxOnly)},
      // The installed state is compared: no restore was completed here.
      {"candidate, state not installed", std::nullopt, records.get(), &config, &candidate,
       std::string(kMigrationInstallIncomplete)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)win::DeleteFile(admission);
    // The file of the case before was deleted first, so a case without a record really runs
    // without one.
    if (c.record) testing::WriteFile(admission, *c.record);
    Status st = checkMigrationChange(ctx, j, *c.config, *c.target, c.reader);
    EXPECT_EQ(st.ok() ? "" : st.text(), c.want);
  }
  // Without a saved copy the state is never compared.
  (void)win::DeleteFile(admission);
  // The transfer stays attached, so it is the missing copy alone that causes the refusal.
  j.copy.reset();
  EXPECT_EQ(checkMigrationChange(ctx, j, config, candidate, records.get()).text(), kMigrationCopyRequired);
}

}  // namespace
}  // namespace pexo::manager::state
