#include "rozoriz/manager/runtime/compiled_presentation.h"

#include <gtest/gtest.h>

#include "rozoriz/manager/compiled/records.h"
#include "rozoriz/manager/testing/manager_parts.h"
#include "rozoriz/manager/testing/staging.h"

namespace pexo::manager::runtime {
namespace {

class CompiledPresentationRequestsTest : public testing::StagingFixture {};

// The daemon's neighbour answers with the handler's status record, also
// beside an error, for the request's scope and uploads.
TEST_F(CompiledPresentationRequestsTest, TheAnswerCarriesTheHandlersStatus) {
  config_.platform = "linux-amd64";
  activation::Manager m = testing::Changed(manager_, [this](activation::ManagerParts& p) { p.config = config_; });
  control::ControlRequest r;
  r.requestId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  r.command = "presentation";
  r.scope = control::Identity{"demo-project", "panel-1"};
  r.presentation = managerwire::PresentationRequest{};
  r.presentation->action = "status";
  control::ControlResponse answer;
  Status st = CompiledPresentationRequests().request(m, Context::Background(), r, answer);
  ASSERT_TRUE(st.ok()) << st.text();
  compiled::PresentationStatus shown;
  ASSERT_TRUE(json::strictJSON(answer.presentation.bytes, shown).ok()) << answer.presentation.bytes;
  EXPECT_EQ(shown.phase, "inactive");
  EXPECT_EQ(shown.feature, "compiled-presentation-v1");

  // A stage of a transfer never prepared: the error with the current status.
  r.presentation->action = "stage";
  r.presentation->transferId = "1f8fad5b-d9cb-469f-a165-70867728950e";
  control::ControlResponse refused;
  EXPECT_FALSE(CompiledPresentationRequests().request(m, Context::Background(), r, refused).ok());
  ASSERT_TRUE(json::strictJSON(refused.presentation.bytes, shown).ok());
  EXPECT_EQ(shown.phase, "inactive");
}

}  // namespace
}  // namespace pexo::manager::runtime
