#include "core/native/metadata.h"

#include <gtest/gtest.h>

#include "core/native/testing/metadata_builder.h"

namespace pexo::native {
namespace {

using testing::Build;
using testing::Json;
using testing::Text;

std::string Parse(const std::string& bytes) {
  Metadata m;
  Status s = ParseMetadata(bytes, m);
  return s.ok() ? "" : s.text();
}
std::string Parse(const Json& doc) { return Parse(Text(doc)); }

TEST(NativeMetadata, GeneratedDocumentsPassForEveryProtocol) {
  for (int protocol : {31, 32, 33, 34}) {
    SCOPED_TRACE(protocol);
    EXPECT_EQ(Parse(Build(protocol)), "");
  }
  EXPECT_EQ(Parse(Build(34, testing::AllCompatibleFeatures())), "");
}

}  // namespace
}  // namespace pexo::native
