/*
 * Exercises error chains from outside the library: composed texts, searches by code, kind and
 * identity, and results. Most cases nest two or three errors, then check which one a search
 * reaches first.
 */
#include "core/base/status.h"

#include <gtest/gtest.h>

namespace pexo {
namespace {

TEST(Status, ChainTextsAndCauses) {
  Status leaf = Win32Error(win32::kSharingViolation, "DeleteFile C:\\x");
  Status wrapped = Annotate("removing cache", leaf);
  EXPECT_EQ(wrapped.text(),
            "removing cache: DeleteFile C:\\x: The process cannot access the file because it is being used by "
            "another process.");
  // The annotation has no code of its own, so the search descends to the leaf.
  EXPECT_EQ(Win32Code(wrapped), win32::kSharingViolation);
  EXPECT_TRUE(IsWin32(wrapped, 32));
  EXPECT_FALSE(IsNotFound(wrapped));
  // Annotating success must not create an error.
  EXPECT_TRUE(Annotate("x", Status()).ok());
}

TEST(Status, OperationErrorTextIsMessageAndFirstCodeWins) {
  Status inner = OperationError("inner_code", "Interno", Error("disk"));
  Status outer = OperationError("rozoriz_recovery_required", "Ripristino richiesto", inner);
  Status chain = Annotate("activation", outer);
  EXPECT_EQ(outer.text(), "Ripristino richiesto");
  ASSERT_NE(FindOperationError(chain), nullptr);
  // Both operation errors are in the chain; the outer one is visited first.
  EXPECT_EQ(FindOperationError(chain)->code(), "rozoriz_recovery_required");
  EXPECT_EQ(FindOperationError(Error("plain")), nullptr);
}

TEST(Status, JoinKeepsOrderAndDropsSuccess) {
  Status a = Error("first");
  Status b = OperationError("code_b", "B");
  EXPECT_TRUE(Join(Status(), Status()).ok());
  Status j = Join({Status(), a, b});
  // The leading success leaves no empty line in the text.
  EXPECT_EQ(j.text(), "first\nB");
  EXPECT_TRUE(Is(j, a));
  EXPECT_EQ(FindOperationError(j)->code(), "code_b");
  EXPECT_FALSE(Is(j, Error("first")));  // sentinels compare by identity
}

// A kind of node declared outside this library, as other libraries do.
class CodedNode final : public ErrorNode {
 public:
  // A separate object gives this class its own address, which is all that FindIn compares.
  static constexpr ErrorKind kKind{"coded"};
  explicit CodedNode(int code) : code_(code) {}
  std::string Text() const override { return "coded " + std::to_string(code_); }
  const ErrorKind* Kind() const override { return &kKind; }
  int code() const { return code_; }

 private:
  int code_;
};

TEST(Status, FindInTellsKindsApartThroughTheChain) {
  Status coded(std::make_shared<CodedNode>(7));
  // The walk goes join, operation error, Win32 error, annotation, coded node, so finding the last
  // one means passing nodes of two other kinds.
  Status chain = Join({OperationError("first_code", "Primo", Win32Error(win32::kAccessDenied, "Open")),
                       Annotate("second", coded)});
  const CodedNode* found = FindIn<CodedNode>(chain);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->code(), 7);
  EXPECT_EQ(FindOperationError(chain)->code(), "first_code");
  EXPECT_EQ(Win32Code(chain), win32::kAccessDenied);
  EXPECT_EQ(FindIn<CodedNode>(Annotate("plain", Error("no kind"))), nullptr);
  EXPECT_EQ(FindOperationError(coded), nullptr);
  // The number matches but the kind does not, so the node must not be read as a platform error.
  EXPECT_FALSE(IsWin32(coded, 7));
}

TEST(Status, ResultCarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("no");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().text(), "no");
  // Success carries no value to return, so the constructor turns it into an error.
  Result<int> misuse = Status();
  EXPECT_FALSE(misuse.ok());
}

}  // namespace
}  // namespace pexo
