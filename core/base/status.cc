/*
 * Builds error chains out of immutable, shared nodes and searches them. The constructors wrap a
 * node in a Status; the texts of wrapping nodes are fixed at construction, while joined and
 * platform texts are composed on request. Every search goes through one depth-first walk that
 * visits a node before its causes, so the outermost and earliest match wins. Nodes are matched
 * either by their own address, for sentinels, or by the address of their kind, which stands in for
 * run-time type information.
 */
#include "core/base/status.h"

#include <functional>

namespace pexo {
namespace {

// A leaf with a fixed text. It reports no kind, so it can be found only by identity.
class PlainNode final : public ErrorNode {
 public:
  explicit PlainNode(std::string text) : text_(std::move(text)) {}
  std::string Text() const override { return text_; }

 private:
  std::string text_;
};

// Shows only its own text; the cause's text appears only if the caller worked it in, as Annotate
// does. Wrap builds it with failed causes only.
class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string text, Status cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  std::vector<Status> Causes() const override { return {cause_}; }

 private:
  std::string text_;
  Status cause_;
};

// Holds the failures that Join kept, never an empty list. Two errors "a" and "b" read "a", a line
// feed, "b".
class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Status> errors) : errors_(std::move(errors)) {}
  std::string Text() const override {
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) {
      if (i) out += '\n';
      out += errors_[i].text();
    }
    return out;
  }
  std::vector<Status> Causes() const override { return errors_; }

 private:
  std::vector<Status> errors_;
};

// Keeps the number apart from the text, so callers can test the code without parsing a message.
class Win32Node final : public ErrorNode {
 public:
  // Its address is what identifies the class; the name plays no part in the comparison.
  static constexpr ErrorKind kKind{"win32"};
  Win32Node(uint32_t code, std::string op) : code_(code), op_(std::move(op)) {}
  std::string Text() const override {
    std::string t = Win32Text(code_);
    // An empty op leaves out the prefix and its colon.
    return op_.empty() ? t : op_ + ": " + t;
  }
  const ErrorKind* Kind() const override { return &kKind; }
  uint32_t code() const { return code_; }

 private:
  uint32_t code_;
  std::string op_;
};

// Depth-first walk; stops when `visit` returns true.
bool Walk(const Status& s, const std::function<bool(const ErrorNode*)>& visit) {
  if (s.ok()) return false;
  if (visit(s.node())) return true;
  // Causes() returns copies, but they share the nodes that the chain itself owns. A pointer kept
  // by `visit` therefore outlives this loop, for as long as the chain does.
  for (const Status& c : s.node()->Causes()) {
    if (Walk(c, visit)) return true;
  }
  return false;
}

}  // namespace

std::vector<Status> ErrorNode::Causes() const { return {}; }
std::vector<Status> OperationErrorNode::Causes() const {
  // The cause is optional here; leaving out a successful one keeps the list to real errors.
  if (cause_.ok()) return {};
  return {cause_};
}

Status Error(std::string text) { return Status(std::make_shared<PlainNode>(std::move(text))); }

Status Wrap(Status cause, std::string text) {
  // A wrap always yields an error, even around success, unlike Annotate, which passes success
  // through.
  if (cause.ok()) return Error(std::move(text));
  return Status(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

Status Annotate(std::string_view prefix, Status cause) {
  if (cause.ok()) return cause;
  // The text must be built before the next line moves `cause` away.
  std::string text = std::string(prefix) + ": " + cause.text();
  return Status(std::make_shared<WrapNode>(std::move(text), std::move(cause)));
}

Status Join(std::vector<Status> errors) {
  std::vector<Status> kept;
  for (auto& e : errors) {
    if (!e.ok()) kept.push_back(std::move(e));
  }
  // A single failure still gets a join node, so the result is not the same node as that failure,
  // though Is() finds it inside.
  if (kept.empty()) return Status();
  return Status(std::make_shared<JoinNode>(std::move(kept)));
}

Status Win32Error(uint32_t code, std::string_view op) {
  return Status(std::make_shared<Win32Node>(code, std::string(op)));
}

Status NotImplementedOnThisPlatform(std::string_view what) {
  // The number sits in the cause, where Win32Code finds it. It has no entry in Win32Text, so for
  // "x" the cause reads "x: Win32 error 120.".
  return Wrap(Win32Error(win32::kCallNotImplemented, what), std::string(what) + ": not implemented on this platform");
}

std::optional<uint32_t> Win32Code(const Status& status) {
  // Only the first platform error counts: a join of errors 5 and 2 gives 5, although IsNotFound is
  // true for it.
  if (const auto* n = FindIn<Win32Node>(status)) return n->code();
  return std::nullopt;
}

bool IsWin32(const Status& status, uint32_t code) {
  bool found = false;
  Walk(status, [&](const ErrorNode* n) {
    // The kind is checked before the cast, because other node classes have no code to read.
    // `found` is overwritten at each node, but the walk stops at the first match, so its last
    // value is the answer.
    found = n->Kind() == &Win32Node::kKind && static_cast<const Win32Node*>(n)->code() == code;
    return found;
  });
  return found;
}

bool IsNotFound(const Status& status) {
  // Two separate walks, so either number may sit at any depth and behind other platform errors.
  return IsWin32(status, win32::kFileNotFound) || IsWin32(status, win32::kPathNotFound);
}

std::string Win32Text(uint32_t code) {
  // The texts are fixed here rather than asked of the system, so they do not vary with platform or
  // language.
  switch (code) {
    case 0: return "The operation completed successfully.";
    case win32::kFileNotFound: return "The system cannot find the file specified.";
    case win32::kPathNotFound: return "The system cannot find the path specified.";
    case win32::kAccessDenied: return "Access is denied.";
    case win32::kInvalidHandle: return "The handle is invalid.";
    case win32::kNotSameDevice: return "The system cannot move the file to a different disk drive.";
    case win32::kNoMoreFiles: return "There are no more files.";
    case win32::kSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case win32::kLockViolation:
      return "The process cannot access the file because another process has locked a portion of the file.";
    case win32::kHandleEof: return "Reached the end of the file.";
    case win32::kNotSupported: return "The request is not supported.";
    case win32::kFileExists: return "The file exists.";
    case win32::kInvalidParameter: return "The parameter is incorrect.";
    case win32::kBrokenPipe: return "The pipe has been ended.";
    case win32::kDiskFull: return "There is not enough space on the disk.";
    case win32::kInsufficientBuffer: return "The data area passed to a system call is too small.";
    case win32::kInvalidName: return "The filename, directory name, or volume label syntax is incorrect.";
    case win32::kDirNotEmpty: return "The directory is not empty.";
    case win32::kBusy: return "The requested resource is in use.";
    case win32::kAlreadyExists: return "Cannot create a file when that file already exists.";
    case win32::kPipeBusy: return "All pipe instances are busy.";
    case win32::kNoData: return "The pipe is being closed.";
    case win32::kPipeNotConnected: return "No process is on the other end of the pipe.";
    case win32::kMoreData: return "More data is available.";
    case win32::kWaitTimeout: return "The wait operation timed out.";
    case win32::kDirectory: return "The directory name is invalid.";
    case win32::kPipeConnected: return "There is a process on other end of the pipe.";
    case win32::kAbandonedWait: return "The wait was abandoned.";
    case win32::kNoToken: return "An attempt was made to reference a token that does not exist.";
    case win32::kServiceRequestTimeout:
      return "The service did not respond to the start or control request in a timely fashion.";
    case win32::kServiceAlreadyRunning: return "An instance of the service is already running.";
    case win32::kServiceDisabled: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
    case win32::kServiceDoesNotExist: return "The specified service does not exist as an installed service.";
    case win32::kServiceCannotAcceptCtrl: return "The service cannot accept control messages at this time.";
    case win32::kServiceNotActive: return "The service has not been started.";
    case win32::kFailedServiceControllerConnect: return "The service process could not connect to the service controller.";
    case win32::kServiceSpecificError: return "The service has returned a service-specific error code.";
    case win32::kServiceMarkedForDelete: return "The specified service has been marked for deletion.";
    case win32::kServiceExists: return "The specified service already exists.";
    case win32::kCancelled: return "The operation was canceled by the user.";
    case win32::kNotAllAssigned: return "Not all privileges or groups referenced are assigned to the caller.";
    case win32::kInvalidOwner: return "This security ID may not be assigned as the owner of this object.";
    case win32::kPrivilegeNotHeld: return "A required privilege is not held by the client.";
    case win32::kNoSuchUser: return "The specified account does not exist.";
    case win32::kNoneMapped: return "No mapping between account names and security IDs was done.";
    case win32::kInvalidAcl: return "The access control list (ACL) structure is invalid.";
    case win32::kInvalidSid: return "The security ID structure is invalid.";
    case win32::kInvalidSecurityDescr: return "The security descriptor structure is invalid.";
    case win32::kCantAccessFile: return "The file cannot be accessed by the system.";
    case win32::kNotAReparsePoint: return "The file or directory is not a reparse point.";
    // Numbers without an entry still give a usable text: 9999 reads "Win32 error 9999.".
    default: return "Win32 error " + std::to_string(code) + ".";
  }
}

Status OperationError(std::string code, std::string message, Status cause) {
  return Status(std::make_shared<OperationErrorNode>(std::move(code), std::move(message), std::move(cause)));
}

// The pointer is borrowed from the chain; some Status must keep holding that chain while it is
// used.
const OperationErrorNode* FindOperationError(const Status& status) { return FindIn<OperationErrorNode>(status); }

bool Is(const Status& status, const Status& target) {
  // Success has no node to look for, so a successful target matches only a successful status.
  if (target.ok()) return status.ok();
  // Compares addresses, not texts: two separate Error("x") calls give errors that do not match
  // each other.
  return Walk(status, [&](const ErrorNode* n) { return n == target.node(); });
}

const ErrorNode* FindKind(const Status& status, const ErrorKind& kind) {
  const ErrorNode* found = nullptr;
  Walk(status, [&](const ErrorNode* n) {
    // FindIn casts the result to its class on the strength of this match alone, so a kind object
    // must never be shared by two classes.
    if (n->Kind() == &kind) found = n;
    return found != nullptr;
  });
  return found;
}

}  // namespace pexo
