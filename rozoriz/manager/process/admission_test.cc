// The admission record: written once by the first admission, never
// replaced, read strictly.
#include <gtest/gtest.h>

#include <thread>

#include "core/platform/files.h"
#include "core/platform/testing/host_power.h"
#include "core/platform/testing/temp_host.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/process/admission.h"
#include "rozoriz/manager/testing/sample_enrollment.h"

namespace pexo::manager::process {
namespace {

// Sets just the two fields that recordAdmission reads from a process record.
ProcessRecord Started(std::string build, std::string operation) {
  ProcessRecord r;
  r.buildId = std::move(build);
  r.startupOperationId = std::move(operation);
  return r;
}

constexpr char kOp1[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kOp2[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class AdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = testing::SampleEnrollment("development");
    ASSERT_TRUE(config::mkdirAllExact(config::StateDataDir(config_), 0700).ok());
    path_ = winpath::Join(config::StateDataDir(config_), kAdmissionFile);
  }
  // Plants arbitrary bytes, replacing what an earlier case left. recordAdmission could not do
  // this, because it leaves an existing file alone.
  void Put(const std::string& bytes) { ASSERT_TRUE(config::atomicWriteDurable(path_, bytes, 0600).ok()); }
  // `extra` lands between the last value and the closing brace, so it has to bring its own leading
  // comma, as in `,"extra":1`.
  std::string Record(std::string_view project, std::string_view at, std::string_view extra = "") {
    return R"({"formatVersion":1,"projectId":")" + std::string(project) +
           R"(","profileId":"line-a","buildId":"b-1","operationId":")" + kOp1 + R"(","attemptedAt":")" +
           std::string(at) + "\"" + std::string(extra) + "}";
  }

  // Declared first, so the temporary host is built before the other members and outlives them.
  win::testing::TempHost host_;
  config::Config config_;
  std::string path_;
};

TEST_F(AdmissionTest, FirstAdmissionStaysTheRecordedOne) {
  Result<std::optional<AdmissionRecord>> none = readAdmissionRecord(config_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(recordAdmission(Started("b-1", kOp1), config_).ok());
  // The second start reports success although its own build and operation are not stored.
  ASSERT_TRUE(recordAdmission(Started("b-2", kOp2), config_).ok());
  Result<std::optional<AdmissionRecord>> r = readAdmissionRecord(config_);
  ASSERT_TRUE(r.ok() && r->has_value()) << r.status().text();
  EXPECT_EQ((*r)->buildId, "b-1");
  EXPECT_EQ((*r)->operationId, kOp1);
  EXPECT_EQ((*r)->projectId, "plant-1");
  EXPECT_EQ((*r)->attemptedAt.back(), 'Z');

  // Both calls fail although a valid record exists by now, because the identity check comes before
  // the file is read.
  EXPECT_EQ(recordAdmission(Started("", kOp1), config_).text(), kAdmissionIdentityRequired);
  EXPECT_EQ(recordAdmission(Started("b-1", "not-a-uuid"), config_).text(), kAdmissionIdentityRequired);
}

// Concurrent first admissions: one record, never replaced by another writer.
TEST_F(AdmissionTest, ConcurrentFirstAdmissionsLeaveOneRecord) {
  std::vector<std::thread> writers;
  // Sized before the threads start, so each one writes its own element and the vector does not
  // reallocate under them.
  std::vector<Status> results(8);
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it while earlier threads run.
    writers.emplace_back([&, i] { results[i] = recordAdmission(Started("b-" + std::to_string(i), kOp1), config_); });
  }
  for (auto& t : writers) t.join();
  for (const Status& st : results) EXPECT_TRUE(st.ok()) << st.text();
  Result<std::optional<AdmissionRecord>> first = readAdmissionRecord(config_);
  ASSERT_TRUE(first.ok() && first->has_value());
  // Which of the eight writers wins is open, so the late "b-9" start is checked against the record
  // read before it, not against a fixed build.
  ASSERT_TRUE(recordAdmission(Started("b-9", kOp2), config_).ok());
  EXPECT_EQ((*readAdmissionRecord(config_))->buildId, (*first)->buildId);
}

TEST_F(AdmissionTest, InvalidHistoryIsRefusedAndNeverRepaired) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view want;  // empty: accepted
  };
  const std::string ok = "2026-12-15T04:40:00.12Z";
  // Each row changes one thing in an otherwise valid record. The repeated buildId must be refused,
  // not settled by letting the last one win. The +01:00 row is accepted: 05:40 at that offset is
  // the same instant as 04:40Z.
  const Case cases[] = {
      {"other project", Record("plant-2", ok), kAdmissionHistoryInvalid},
      {"unknown member", Record("plant-1", ok, R"(,"extra":1)"), kAdmissionHistoryInvalid},
      {"duplicate member", Record("plant-1", ok, R"(,"buildId":"b-2")"), kAdmissionHistoryInvalid},
      {"not a time", Record("plant-1", "yesterday"), kAdmissionTimeInvalid},
      {"offset instead of Z", Record("plant-1", "2026-12-15T05:40:00+01:00"), ""},
      {"nine fraction digits", Record("plant-1", "2026-12-15T04:40:00.123456789Z"), ""},
  };
  for (const Case& c : cases) {
    Put(c.bytes);
    Result<std::optional<AdmissionRecord>> r = readAdmissionRecord(config_);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok() && r->has_value()) << c.name << ": " << r.status().text();
      continue;
    }
    EXPECT_EQ(r.status().text(), c.want) << c.name;
    // The next enable fails with the same refusal; the file stays as it was.
    EXPECT_EQ(recordAdmission(Started("b-3", kOp2), config_).text(), c.want) << c.name;
    EXPECT_EQ(*config::readBoundedFile(path_, 1 << 20), c.bytes) << c.name;
  }
  std::string big = Record("plant-1", ok);
  // Pads with spaces to one byte over kAdmissionLimit. JSON allows trailing white space, so the
  // size is the only thing wrong with this record.
  big.append(kAdmissionLimit + 1 - big.size(), ' ');
  Put(big);
  EXPECT_FALSE(readAdmissionRecord(config_).ok());
  EXPECT_FALSE(recordAdmission(Started("b-3", kOp2), config_).ok());
}

// Power lost at any durable step of the first admission: afterwards there is
// either no record or the whole record, and the next admission converges.
TEST_F(AdmissionTest, PowerLossDuringTheFirstWriteConverges) {
  // Round n stops the write at its n-th durable step. Each round has a fresh host, so nothing
  // carries over, and the loop ends with the first round in which the write ran to its end.
  for (uint32_t n = 1;; ++n) {
    win::testing::TempHost host;
    config::Config config = testing::SampleEnrollment("development");
    ASSERT_TRUE(config::mkdirAllExact(config::StateDataDir(config), 0700).ok());
    // The write cache is on only for the write and the power loss; it is off again before the
    // record is read back.
    ASSERT_TRUE(win::testing::SetWriteCache(true).ok());
    Result<bool> finished =
        win::testing::RunUntilDurableStep(n, [&] { (void)recordAdmission(Started("b-1", kOp1), config); });
    ASSERT_TRUE(finished.ok()) << finished.status().text();
    ASSERT_TRUE(win::testing::PowerLoss(true).ok());
    ASSERT_TRUE(win::testing::SetWriteCache(false).ok());
    Result<std::optional<AdmissionRecord>> after = readAdmissionRecord(config);
    ASSERT_TRUE(after.ok()) << "step " << n << ": " << after.status().text();
    ASSERT_TRUE(recordAdmission(Started("b-2", kOp2), config).ok()) << "step " << n;
    Result<std::optional<AdmissionRecord>> settled = readAdmissionRecord(config);
    ASSERT_TRUE(settled.ok() && settled->has_value());
    // If the first record survived, the later start must leave "b-1" in place. If it was lost,
    // "b-2" is the first admission.
    EXPECT_EQ((*settled)->buildId, after->has_value() ? "b-1" : "b-2") << "step " << n;
    if (*finished) break;
    // Bounds the loop: a write still unfinished in round 20 fails the test instead of running on.
    ASSERT_LT(n, 20u);
  }
}

}  // namespace
}  // namespace pexo::manager::process
