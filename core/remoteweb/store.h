// The remote Web configuration in a Rozoriz data directory: reading its
// files through handles that never leave the directory, and creating the
// identity once under the Rozoriz owner lock.
//
// Files: "remote-web.json" (the configuration, written last by a
// write-through rename), "remote-web-<32 hex>" (a directory with
// "certificate.pem" and "private-key.pem") and, during a write only,
// ".remote-web-<32 hex>.json".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/status.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "core/remoteweb/setup.h"
#include "core/remoteweb/tls.h"

namespace pexo::remoteweb {

inline constexpr char kConfigName[] = "remote-web.json";
inline constexpr char kOwnerLockName[] = "rozoriz-owner.lock";
inline constexpr char kKeyDirectoryPrefix[] = "remote-web-";
inline constexpr char kCertificateName[] = "certificate.pem";
inline constexpr char kPrivateKeyName[] = "private-key.pem";
inline constexpr size_t kConfigLimit = 64 * 1024;
inline constexpr size_t kPrivateKeyLimit = 64 * 1024;

inline constexpr char kRelativePathRequired[] = "relative normalized remote Web state path required";
inline constexpr char kHiddenPathRefused[] = "hidden/traversing remote Web state path refused";
inline constexpr char kLinkRefused[] = "remote Web state symlink or non-directory refused";
inline constexpr char kBoundedFileRequired[] =
    "bounded regular remote Web state file with private permissions required";
inline constexpr char kReadLimitExceeded[] = "remote Web state read limit exceeded";
inline constexpr char kStrictConfigRequired[] = "strict remote Web configuration required";
inline constexpr char kTrailingConfig[] = "trailing remote Web configuration content";
inline constexpr char kPairRequired[] = "matching remote Web TLS certificate and private key required";
inline constexpr char kCurrentlyValidRequired[] = "currently valid remote Web TLS certificate required";
inline constexpr char kServerAuthRequired[] = "remote Web certificate must permit TLS server authentication";
inline constexpr char kCoverRequired[] = "remote Web TLS certificate must cover every configured origin";
inline constexpr char kDirectoryRequired[] = "non-symlink private Rozoriz directory required";
inline constexpr char kDirectoryChanged[] = "Rozoriz directory changed while opening";
inline constexpr char kStopRozoriz[] = "stop Rozoriz before configuring remote Web";
inline constexpr char kOwnerLockRequired[] = "verified offline Rozoriz owner lock required";
inline constexpr char kConfigDiffers[] = "existing remote Web configuration differs from initial enrollment";
inline constexpr char kCanonicalDataRequired[] = "canonical initialized private data and host access policy required";

// How the data directory is locked and protected.
class PrivateDataAccess {
 public:
  virtual ~PrivateDataAccess() = default;
  // Takes the Rozoriz owner lock; null when no lock could be proven.
  virtual Result<std::unique_ptr<lockfile::Held>> Acquire() = 0;
  virtual Status CheckDirectory(const win::File& dir) = 0;
  virtual Status CheckFile(const win::File& file) = 0;
  // Apply the policy to an open object, then check it.
  virtual Status ProtectDirectory(const win::File& dir) = 0;
  virtual Status ProtectFile(const win::File& file) = 0;
};

// Per-user Rozoriz data: owner the current user or SYSTEM, a protected list
// for those two only. `guardHeld`: the caller already holds the state-root
// guard of the data directory's parent.
std::unique_ptr<PrivateDataAccess> UserDataAccess(std::string dataDir, bool guardHeld);

using FileCheck = std::function<Status(const win::File&)>;

// The bytes (1..limit) of `relative` ("/"-separated, no hidden component)
// below the open data directory. Each component is opened beneath the one
// before without following a link, and the leaf is judged and read through
// that one handle; `check` applies to a private file.
Result<std::string> readStateFile(const win::File& dataDir, std::string_view relative, bool isPrivate,
                                  uint64_t limit, const FileCheck& check);

// The identity stored in a data directory.
struct Identity {
  Config config;
  std::vector<Authority> authorities;
  KeyPair pair;
};
using StateReader = std::function<Result<std::string>(std::string_view relative, bool isPrivate, uint64_t limit)>;
// None when "remote-web.json" is absent.
Result<std::optional<Identity>> readIdentity(const StateReader& read);

// The public report of an identity stored in `dataDir` (a Windows path).
Report ReportOf(const Identity& identity, std::string_view dataDir);

// The open directory at `path`, not a link, passing `CheckDirectory`.
Result<win::File> checkSetupDirectory(std::string_view path, PrivateDataAccess& access);

Result<Report> configureData(std::string_view dataDir, const Setup& setup, PrivateDataAccess& access);
Result<Report> EnsurePrivateData(std::string_view dataDir, const Setup& setup, PrivateDataAccess* access);
// The per-user Rozoriz data below `dataRoot`.
Result<Report> configure(std::string_view dataRoot, const Setup& setup);

}  // namespace pexo::remoteweb
