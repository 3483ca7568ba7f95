/*
 * Exercises the admission record through its public functions, against real files written below a
 * test release root. One test builds a record step by step and reads it back, one plants damaged
 * records by hand, and one goes to the size limit and a step past it. The fixture plays an
 * enrollment of demo-project and panel-1, and the tests compare exact error texts, so rewording a
 * message in the code breaks them.
 */
#include "rozoriz/manager/release/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::release {
namespace {

constexpr char kRoot[] = "C:\\Pexo\\releases";

// Accepts each path, so a refusal in these tests comes from the record's contents unless a test
// passes its own check.
Status allowAll(std::string_view, bool) { return Status(); }

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent is listed first because CreateDirectory makes one level at a time.
    for (const char* d : {"C:\\Pexo", kRoot}) ASSERT_TRUE(win::CreateDirectory(d, nullptr).ok());
    config_.mode = "development";
    config_.projectId = "demo-project";
    config_.profileId = "panel-1";
    config_.releaseRoot = kRoot;
  }

  std::string path() const { return winpath::Join(kRoot, kAdmissionsFile); }

  // A failing Lstat for whatever reason counts as absent.
  bool exists() const { return win::Lstat(path()).ok(); }

  void writeText(std::string_view text) { ASSERT_TRUE(config::atomicWriteDurable(path(), text, 0644).ok()); }

  win::testing::TempHost host_;
  config::Config config_;
};

// Falls back to the plain text when the status carries no operation error, so a failed comparison
// shows what came back instead.
std::string replacementCode(const Status& st) {
  const OperationErrorNode* op = FindOperationError(st);
  return op ? op->code() : st.text();
}

TEST_F(AdmissionTest, AdmitsOtherProjectsInOrder) {
  EXPECT_TRUE(projectAdmitted("demo-project", "panel-1", allowAll, config_).ok());
  Status st = projectAdmitted("other", "panel-1", allowAll, config_);
  EXPECT_EQ(replacementCode(st), "rozoriz_project_replacement_required");
  EXPECT_NE(st.text().find("Confermare Sostituisci progetto da Studio"), std::string::npos) << st.text();

  // The enrollment identity needs no entry.
  ASSERT_TRUE(admitProjectIdentity("demo-project", "panel-1", allowAll, config_).ok());
  // Success alone would not show that the write was skipped; the absent file does.
  EXPECT_FALSE(exists());

  ASSERT_TRUE(admitProjectIdentity("zeta", "p", allowAll, config_).ok());
  ASSERT_TRUE(admitProjectIdentity("alpha", "q", allowAll, config_).ok());
  ASSERT_TRUE(admitProjectIdentity("alpha", "b", allowAll, config_).ok());
  ASSERT_TRUE(admitProjectIdentity("alpha", "q", allowAll, config_).ok());  // already listed
  Result<projectAdmissions> r = readProjectAdmissions(allowAll, config_);
  ASSERT_TRUE(r.ok()) << r.status().text();
  // Admitted as zeta/p, alpha/q, alpha/b and alpha/q again, yet stored as three sorted entries.
  // The two alpha entries show that profileId breaks ties.
  EXPECT_EQ(r->projects, (std::vector<ProjectIdentity>{{"alpha", "b"}, {"alpha", "q"}, {"zeta", "p"}}));
  EXPECT_TRUE(projectAdmitted("alpha", "q", allowAll, config_).ok());
  EXPECT_FALSE(projectAdmitted("alpha", "x", allowAll, config_).ok());

  // Another enrollment does not inherit this record.
  config_.profileId = "panel-2";
  // The file still names panel-1 as its enrollment, so even the listed alpha/q is refused, and
  // with the record error rather than the replacement code.
  EXPECT_EQ(projectAdmitted("alpha", "q", allowAll, config_).text(), "invalid protected project admission record");
}

TEST_F(AdmissionTest, RefusesDamagedRecords) {
  const std::string head = R"({"formatVersion":1,"enrollment":{"projectId":"demo-project","profileId":"panel-1"},)";
  struct Case {
    std::string text;
    std::string want;
  };
  // Faults in the record's form or enrollment give this text; faults in a single listed identity
  // give the next one.
  const std::string invalid = "invalid protected project admission record";
  const std::string identity = "invalid or duplicate admitted project identity";
  std::vector<Case> cases = {
      {"not json", invalid},
      {head + R"("projects":[],"extra":1})", invalid},
      {R"({"formatVersion":2,"enrollment":{"projectId":"demo-project","profileId":"panel-1"},"projects":[]})", invalid},
      {R"({"formatVersion":1,"enrollment":{"projectId":"demo-project","profileId":"panel-9"},"projects":[]})", invalid},
      {head + R"("projects":[{"projectId":"demo-project","profileId":"panel-1"}]})", identity},
      {head + R"("projects":[{"projectId":"a","profileId":"b"},{"projectId":"a","profileId":"b"}]})", identity},
      {head + R"("projects":[{"projectId":"../x","profileId":"b"}]})", identity},
      {head + R"("projects":[{"projectId":"a","profileId":""}]})", identity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    writeText(c.text);
    // The duplicate case does list a/b, and it must still be refused: a match counts only once the
    // whole record has passed.
    EXPECT_EQ(projectAdmitted("a", "b", allowAll, config_).text(), c.want);
    // The identity c/d is well formed and unlisted, so the error can only come from reading the
    // record, before a write is tried.
    EXPECT_EQ(admitProjectIdentity("c", "d", allowAll, config_).text(), c.want);
  }
  // The path check judges the file once it is there.
  writeText(head + R"("projects":[]})");
  // The record here is valid and empty. Without the failing check the answer would be the
  // replacement error, so this text proves the check ran.
  EXPECT_EQ(projectAdmitted("a", "b", [](std::string_view, bool) { return Error("untrusted"); }, config_).text(),
            "untrusted");
}

TEST_F(AdmissionTest, InventoryIsBounded) {
  projectAdmissions full{1, {"demo-project", "panel-1"}, {}};
  // Yields p1000 to p1255, which is exactly 256 entries and already in sorted order.
  for (int i = 0; i < 256; ++i) full.projects.push_back({"p" + std::to_string(1000 + i), "x"});
  ASSERT_TRUE(config::atomicJSON(path(), full, 0644).ok());
  EXPECT_TRUE(projectAdmitted("p1255", "x", allowAll, config_).ok());
  EXPECT_EQ(admitProjectIdentity("q", "x", allowAll, config_).text(),
            "project admission inventory is full; review retained projects before replacing");
  // The 257th entry is written directly to the file, since admitProjectIdentity would refuse to
  // add it.
  full.projects.push_back({"p9999", "x"});
  ASSERT_TRUE(config::atomicJSON(path(), full, 0644).ok());
  // p1000 is in the list, but an oversized record is refused before its entries are looked at.
  EXPECT_EQ(projectAdmitted("p1000", "x", allowAll, config_).text(), "invalid protected project admission record");
}

}  // namespace
}  // namespace pexo::manager::release
