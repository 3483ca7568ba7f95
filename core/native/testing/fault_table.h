// Test support: a table of documents, each the generated valid document with
// one or more faults, and the message ParseMetadata must give.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/native/metadata.h"
#include "core/native/testing/metadata_builder.h"

namespace pexo::native::testing {

struct Fault {
  std::string name;
  int protocol;
  std::vector<std::string> features;
  std::function<void(Json&)> mutate;  // null: the generated document is the case
  std::string want;                   // empty: the document passes
  BuildOptions options = {};
};

// The message of ParseMetadata for `bytes`, or "" on success.
inline std::string ParseMessage(const std::string& bytes) {
  Metadata m;
  Status s = ParseMetadata(bytes, m);
  return s.ok() ? std::string() : s.text();
}

inline void ExpectFaults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    Json doc = Build(f.protocol, f.features, f.options);
    if (f.mutate) {
      ASSERT_EQ(ParseMessage(Text(doc)), "") << "the unbroken document must pass";
      f.mutate(doc);
    }
    EXPECT_EQ(ParseMessage(Text(doc)), f.want);
  }
}

}  // namespace pexo::native::testing
