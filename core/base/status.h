// Error values. Operations return a Status (success or an error) or a
// Result<T> (a value or an error); nothing throws across a boundary.
//
// An error is an immutable chain: it has a text and may wrap causes. Kinds:
//   - a plain sentence                      Error("regular bounded file required: x")
//   - a wrapping text with one cause        Wrap(cause, "reading journal: " + cause.text())
//   - a platform error with its Win32 code  Win32Error(32, "CreateFile x")
//   - an operator-facing OperationError     OperationError("code", "Messaggio", cause)
//   - several failures joined               Join({a, b})
// Identity (for sentinel errors) is the identity of the node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace pexo {

class Status;

// The kind of a node that callers find by type (FindIn). Such a class holds
// `static constexpr ErrorKind kKind{"name"}` and answers `&kKind` from Kind();
// the address tells the kinds apart.
struct ErrorKind {
  const char* name;
};

// One node of an error chain.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Text() const = 0;
  // The errors this node wraps, in order (empty for a leaf).
  virtual std::vector<Status> Causes() const;
  // The node's kind; none for a node nobody looks for by type.
  virtual const ErrorKind* Kind() const { return nullptr; }
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  explicit Status(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  static Status Ok() { return Status(); }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const = delete;  // say ok() or !ok()

  // The error's text; empty for success.
  std::string text() const { return node_ ? node_->Text() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }
  const std::shared_ptr<const ErrorNode>& shared() const { return node_; }

  // Same node (sentinel comparison).
  bool same(const Status& other) const { return node_ == other.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A plain error sentence.
Status Error(std::string text);
// An error whose text is `text` and whose cause is `cause` (Go's %w). A
// successful cause yields a plain error.
Status Wrap(Status cause, std::string text);
// Shorthand for Wrap(cause, prefix + ": " + cause.text()); success stays success.
Status Annotate(std::string_view prefix, Status cause);
// Joins the failures in order; successes are dropped. No failure: success.
// Text: the texts joined by line feeds.
Status Join(std::vector<Status> errors);
inline Status Join(Status a, Status b) { return Join(std::vector<Status>{std::move(a), std::move(b)}); }

// Win32 error numbers the product tests.
namespace win32 {
inline constexpr uint32_t kInvalidFunction = 1;
inline constexpr uint32_t kFileNotFound = 2;
inline constexpr uint32_t kPathNotFound = 3;
inline constexpr uint32_t kAccessDenied = 5;
inline constexpr uint32_t kInvalidHandle = 6;
inline constexpr uint32_t kNotSameDevice = 17;
inline constexpr uint32_t kNoMoreFiles = 18;
inline constexpr uint32_t kSharingViolation = 32;
inline constexpr uint32_t kLockViolation = 33;
inline constexpr uint32_t kHandleEof = 38;
inline constexpr uint32_t kNotSupported = 50;
inline constexpr uint32_t kFileExists = 80;
inline constexpr uint32_t kInvalidParameter = 87;
inline constexpr uint32_t kBrokenPipe = 109;
inline constexpr uint32_t kInsufficientBuffer = 122;
inline constexpr uint32_t kInvalidName = 123;
inline constexpr uint32_t kDirNotEmpty = 145;
inline constexpr uint32_t kBusy = 170;
inline constexpr uint32_t kAlreadyExists = 183;
inline constexpr uint32_t kPipeBusy = 231;
inline constexpr uint32_t kNoData = 232;
inline constexpr uint32_t kPipeNotConnected = 233;
inline constexpr uint32_t kMoreData = 234;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kDirectory = 267;  // ERROR_DIRECTORY: the name is not a directory
inline constexpr uint32_t kNotAReparsePoint = 4390;
inline constexpr uint32_t kCantAccessFile = 1920;
inline constexpr uint32_t kPipeConnected = 535;
inline constexpr uint32_t kIoPending = 997;
inline constexpr uint32_t kNoToken = 1008;
inline constexpr uint32_t kServiceRequestTimeout = 1053;
inline constexpr uint32_t kServiceAlreadyRunning = 1056;
inline constexpr uint32_t kServiceDisabled = 1058;
inline constexpr uint32_t kServiceDoesNotExist = 1060;
inline constexpr uint32_t kServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kServiceNotActive = 1062;
inline constexpr uint32_t kFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kServiceSpecificError = 1066;
inline constexpr uint32_t kServiceMarkedForDelete = 1072;
inline constexpr uint32_t kServiceExists = 1073;
inline constexpr uint32_t kNoneMapped = 1332;
inline constexpr uint32_t kNoSuchUser = 1317;
inline constexpr uint32_t kInvalidSid = 1337;
inline constexpr uint32_t kInvalidSecurityDescr = 1338;
inline constexpr uint32_t kInvalidAcl = 1336;
inline constexpr uint32_t kPrivilegeNotHeld = 1314;
inline constexpr uint32_t kNotAllAssigned = 1300;
inline constexpr uint32_t kInvalidOwner = 1307;
inline constexpr uint32_t kAbandonedWait = 735;
inline constexpr uint32_t kDiskFull = 112;
inline constexpr uint32_t kCancelled = 1223;
inline constexpr uint32_t kInvalidData = 13;
inline constexpr uint32_t kSemTimeout = 121;
inline constexpr uint32_t kBadExeFormat = 193;
inline constexpr uint32_t kNotOwner = 288;
inline constexpr uint32_t kProcessAborted = 1067;
inline constexpr uint32_t kInvalidWindowHandle = 1400;
inline constexpr uint32_t kCallNotImplemented = 120;
}  // namespace win32

// A platform failure carrying its Win32 error number. Text: "<op>: <system text>".
Status Win32Error(uint32_t code, std::string_view op);
// What this build leaves out on the platform it runs on: "<what>: not
// implemented on this platform", wrapping Win32 error 120 (call not
// implemented). The one text every such refusal carries.
Status NotImplementedOnThisPlatform(std::string_view what);

// The Win32 number of the first platform error in the chain.
std::optional<uint32_t> Win32Code(const Status& status);
bool IsWin32(const Status& status, uint32_t code);
// Not found: error 2 or 3 anywhere in the chain.
bool IsNotFound(const Status& status);
// The standard text of a Win32 error number ("The system cannot find the file specified.").
std::string Win32Text(uint32_t code);

// A failure shown to an operator: stable snake_case code, Italian message.
// Its text is the message alone; its cause is reachable through the chain.
class OperationErrorNode final : public ErrorNode {
 public:
  OperationErrorNode(std::string code, std::string message, Status cause)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  static constexpr ErrorKind kKind{"operation"};
  std::string Text() const override { return message_; }
  std::vector<Status> Causes() const override;
  const ErrorKind* Kind() const override { return &kKind; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const Status& cause() const { return cause_; }

 private:
  std::string code_;
  std::string message_;
  Status cause_;
};

Status OperationError(std::string code, std::string message, Status cause = Status());
// The first OperationError in the chain (depth first, causes in order), or null.
const OperationErrorNode* FindOperationError(const Status& status);

// Whether `target` (a sentinel) is in the chain of `status`.
bool Is(const Status& status, const Status& target);

// The first node of the given kind in the chain (depth first), or null.
const ErrorNode* FindKind(const Status& status, const ErrorKind& kind);

// Finds the first node of type T in the chain (depth first). T is a final
// class with its own kKind.
template <class T>
const T* FindIn(const Status& status) {
  static_assert(std::is_final_v<T>, "FindIn needs a final class: its kind must be its own");
  static_assert(std::is_same_v<decltype(T::kKind), const ErrorKind>, "FindIn needs T::kKind");
  return static_cast<const T*>(FindKind(status, T::kKind));
}

// A value or an error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT(implicit)
  Result(Status status) : status_(std::move(status)) {  // NOLINT(implicit)
    if (status_.ok()) status_ = Error("internal: Result built from success without a value");
  }

  bool ok() const { return value_.has_value(); }
  const Status& status() const { return status_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace pexo

// Returns the error of an expression that yields a Status.
#define PEXO_RETURN_IF_ERROR(expr)            \
  do {                                        \
    ::pexo::Status _pexo_st = (expr);         \
    if (!_pexo_st.ok()) return _pexo_st;      \
  } while (0)

#define PEXO_CONCAT_INNER(a, b) a##b
#define PEXO_CONCAT(a, b) PEXO_CONCAT_INNER(a, b)
// PEXO_ASSIGN_OR_RETURN(auto x, Foo()); returns Foo's error.
#define PEXO_ASSIGN_OR_RETURN(decl, expr) \
  PEXO_ASSIGN_OR_RETURN_IMPL(PEXO_CONCAT(_pexo_res_, __LINE__), decl, expr)
#define PEXO_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                                \
  if (!tmp.ok()) return tmp.status();               \
  decl = std::move(tmp).value()
