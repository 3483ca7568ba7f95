/*
 * Turns a signed Manager release and a stream of its archive into a published directory under
 * Releases. StageReader works under the software lock: it verifies the envelope again, downloads
 * to a temporary file while hashing, and extracts into a temporary directory only once digest and
 * signature match. The executable then has to pass its identity, Authenticode and self-test checks
 * before the records are written, the tree is flushed and one rename gives it its final name.
 * Cleanup removes the temporary names on failure and success alike, and removeStagingLeftovers
 * clears those of calls that never got that far. A target that already exists is handed back after
 * the checks in Reuse.
 */
#include "rozoriz/manager/updates/stage.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "core/archive/zip.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/atomic_write.h"
#include "core/platform/authenticode.h"
#include "core/platform/bounded_run.h"
#include "core/platform/process.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/updates/file_source.h"
#include "rozoriz/manager/updates/selftest.h"

namespace pexo::manager::updates {
namespace {

constexpr auto kSelfTestLimit = std::chrono::seconds(20);
// These prefixes both name the temporary items and let removeStagingLeftovers find them again.
// After a change, leftovers under the old prefix would no longer be recognised.
constexpr std::string_view kDownloadPrefix = ".download-";
constexpr std::string_view kNewPrefix = ".new-";
constexpr std::string_view kWorkspacePrefix = ".manager-self-test-";

// A fresh UUID keeps the name from colliding with an earlier one, which matters because the
// callers create the file or directory as new.
Result<std::string> TemporaryName(std::string_view dir, std::string_view prefix, std::string_view suffix) {
  PEXO_ASSIGN_OR_RETURN(std::string id, NewUuidString());
  return winpath::Join(dir, std::string(prefix) + id + std::string(suffix));
}

// Removes the temporary names of one call on every way out.
class Cleanup {
 public:
  // The handle must be closed first: the download is opened without sharing, and Windows would
  // refuse to delete it while open. Failures are dropped, since a destructor cannot report them;
  // the next staging call sweeps what remains.
  ~Cleanup() {
    if (download_.valid()) (void)download_.Close();
    for (const std::string& p : paths_) (void)config::removeAll(p);
  }
  void Add(std::string path) { paths_.push_back(std::move(path)); }
  // Takes a directory off the removal list once it has been published under another name.
  void Keep(std::string_view path) { std::erase(paths_, std::string(path)); }
  win::File& download() { return download_; }

 private:
  win::File download_;
  std::vector<std::string> paths_;
};

// Windows reserves these names in any case and with any extension, so only the part before the
// first dot counts: "nul.txt" gives NUL and matches, "com1.dll" gives COM1 and matches, "com10"
// has five characters and does not.
bool IsDeviceWord(std::string_view part) {
  std::string head = AsciiUpper(part.substr(0, part.find('.')));
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.rfind("COM", 0) == 0 || head.rfind("LPT", 0) == 0) && head[3] >= '0' &&
         head[3] <= '9';
}

// The name as a clean relative path with forward slashes.
bool CleanRelative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.rfind("../", 0) == 0 || name == "..") return false;
  size_t start = 0;
  // `<=` lets the loop look at the empty part after a final slash: for "a/" the second round
  // starts at 2, finds nothing and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

Status Mismatch(std::string_view text) { return Error(std::string(text)); }

// The reuse test of a published stage.
Result<Staged> Reuse(const Release& release, const std::string& target, const std::string& executable) {
  // The directory name carries only part of the archive digest, so the stored envelope must equal
  // this one byte for byte before anything else is considered.
  Result<std::string> metadata = config::readBoundedFile(winpath::Join(target, "release.json"), 32768);
  if (!metadata.ok() || *metadata != release.envelope) return Mismatch("existing staged release metadata differs");
  Result<std::string> identityBytes = config::readBoundedFile(winpath::Join(target, "binary.json"), 65536);
  Result<std::string> resolved = win::GetFullPathName(executable);
  Result<win::FileStat> linkFree = win::Lstat(executable);
  BinaryIdentity identity;
  // The order matters: each result is dereferenced only after its ok() test. The length test also
  // keeps an empty recorded digest from matching binaryHash, which returns an empty string when
  // the file cannot be read.
  if (!resolved.ok() || !linkFree.ok() || linkFree->IsLink() || !identityBytes.ok() ||
      !json::strictJSON(*identityBytes, identity).ok() || identity.sha256.size() != 64 ||
      identity.sha256 != binaryHash(executable)) {
    return Mismatch("existing staged release integrity failed");
  }
  // binary.json is a local, unsigned record, so agreeing with it is not enough; size and digest
  // must also equal those in the signed contract.
  if (release.component == kManagerComponent) {
    if (!release.manager || static_cast<int64_t>(linkFree->size) != release.manager->binarySize ||
        identity.sha256 != release.manager->binarySha256) {
      return Mismatch("retained Manager executable differs from signed binary identity");
    }
  }
  return Staged{target, executable, release};
}

// Extracts the downloaded archive into `dir`; the files join `flushes`.
Status Extract(const Context& ctx, const win::File& download, int64_t size, const std::string& dir,
               config::FlushGroup& flushes) {
  FileReaderAt at(download);
  Result<archive::ZipReader> zip =
      archive::ZipReader::Open(at, static_cast<uint64_t>(size), {.maxEntries = kMaxUpdateEntries});
  if (!zip.ok()) {
    // Gives the entry limit its own message; other open errors pass through unchanged.
    if (Is(zip.status(), archive::TooManyZipEntries())) return Error("too many update entries");
    return zip.status();
  }
  uint64_t total = 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    PEXO_RETURN_IF_ERROR(ctx.Err());
    const archive::ZipEntry& e = zip->entries()[i];
    // safeEntry limits characters and device names, CleanRelative rules out dot segments and
    // absolute names. Entries that are not regular files are refused too, so an archive must list
    // files only; their parent directories are created below.
    if (!safeEntry(e.name) || !CleanRelative(e.name) || !e.IsRegular()) return Error("unsafe update archive entry");
    // The declared size is added before the entry is opened, so the limit stops the extraction
    // before the entry that would exceed it is written.
    total += e.size;
    if (total > static_cast<uint64_t>(kMaxExpandedUpdate)) return Error("expanded update too large");
    // Builds the Windows path in two steps: for "a/b" the loop appends "a\b" directly to `dir`,
    // then the separator is inserted at the old end, giving dir\a\b.
    std::string path = dir;
    for (char c : e.name) path += c == '/' ? '\\' : c;
    if (path.size() > dir.size()) path.insert(dir.size(), "\\");
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(winpath::Dir(path), 0700));
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<archive::Reader> entry, zip->OpenEntry(i));
    // The declared size holds while reading: at most one byte beyond it.
    archive::ContextReader live(ctx, *entry);
    archive::LimitReader bounded(live, static_cast<int64_t>(e.size) + 1);
    Status st = config::writeNewFile(path, bounded, static_cast<int64_t>(e.size), 0700, &flushes);
    // The case is recognised by the text that writeNewFile returns, so the two strings must change
    // together.
    if (!st.ok()) return st.text() == "artifact byte count mismatch" ? Error("truncated update entry") : st;
  }
  return Status();
}

// Output of the candidate: both streams into one buffer that keeps the first
// bytes up to its limit and notes an overflow; a write never fails.
struct SharedOutput {
  std::string bytes;
  bool overflow = false;
};

// RunBounded takes a separate owned buffer for each stream; two views on one SharedOutput let both
// count against the same limit.
class SharedOutputView final : public win::OutputBuffer {
 public:
  explicit SharedOutputView(std::shared_ptr<SharedOutput> s) : s_(std::move(s)) {}
  Status Write(std::string_view data) override {
    // No more than `room` is ever appended, so the buffer cannot pass the limit and this
    // subtraction cannot wrap. With 10 bytes of room a write of 25 keeps 10 and sets the overflow
    // flag; a write of exactly 10 does not set it.
    size_t room = kSelfTestOutputLimit - s_->bytes.size();
    if (data.size() > room) s_->overflow = true;
    s_->bytes.append(data.substr(0, std::min(room, data.size())));
    return Status();
  }
  const std::string& bytes() const override { return s_->bytes; }

 private:
  std::shared_ptr<SharedOutput> s_;
};

// Runs the extracted candidate once and compares its report with the signed contract.
// `release.manager` must be set; StageReader has checked that before calling.
Status SelfTest(const Context& ctx, const Release& release, const std::string& executable,
                const std::string& workspace) {
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> env, managerProbeEnvironment(workspace));
  PEXO_ASSIGN_OR_RETURN(std::string line,
                        win::BuildCommandLine({executable, "self-test", "--data-root", workspace}));
  win::ProcessStartup startup;
  startup.application_name = executable;
  startup.command_line = line;
  startup.environment = std::move(env);
  startup.current_directory = workspace;
  // No console window appears, and the separate process group keeps a Ctrl+C meant for the Manager
  // from reaching the candidate.
  startup.creation_flags = win::kCreateNoWindow | win::kCreateNewProcessGroup;
  auto shared = std::make_shared<SharedOutput>();
  // The run ends at the caller's cancellation or after 20 seconds, whichever comes first.
  Context limited = Context::WithTimeout(ctx, kSelfTestLimit);
  win::BoundedRunResult run = win::RunBounded(std::move(startup), "", limited,
                                              std::make_unique<SharedOutputView>(shared),
                                              std::make_unique<SharedOutputView>(shared), {.label = "self-test"});
  if (!run.failure.ok()) {
    return Wrap(run.failure, "new release self-test failed: " + run.failure.text() + " (" + run.out + ")");
  }
  // Tested before decoding, so that a report cut off at the limit is named as too long and not as
  // a contract mismatch.
  if (shared->overflow) return Error("new release self-test exceeds the bounded16KiB contract");
  Result<SelfTestReport> report = decodeSelfTestReport(run.out);
  const ManagerContract& c = *release.manager;
  // The report is read only if decoding succeeded. Both flags must be present and false: an absent
  // one stays nullopt, which differs from false and is refused.
  if (!report.ok() || report->application != kApplicationName || report->version != release.info.version ||
      report->managerProtocol != c.protocol || report->stateSchema != c.stateSchema ||
      report->servicesStarted != std::optional<bool>(false) || report->plcContacted != std::optional<bool>(false)) {
    return Error("Manager self-test contract mismatch");
  }
  // Comparing the encoded arrays makes order and duplicates count: ["a","b"] does not match
  // ["b","a"].
  if (json::EncodeCompact(report->features).value() != json::EncodeCompact(c.features).value()) {
    return Error("Manager self-test software capabilities mismatch");
  }
  return Status();
}

}  // namespace

// The component "connector" on "windows-amd64" gives "pexo-connector.exe"; studio and the Manager
// have names that do not follow that pattern.
std::string releaseExecutable(std::string_view component, std::string_view platform) {
  std::string name = component == "studio"             ? "pexo-studio-desktop"
                     : component == kManagerComponent ? "pexo-runtime-manager"
                                                      : "pexo-" + std::string(component);
  if (platform.rfind("windows-", 0) == 0) name += ".exe";
  return name;
}

// Admits only ASCII letters, digits and _ . / -, which rules out backslashes, drive colons and
// spaces. Each part between slashes is then tested by itself, so "lib/nul.txt" is refused.
bool safeEntry(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '/' || c == '-';
    if (!ok) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    // Windows drops trailing dots, so "a." would open the same file as "a". The same test refuses
    // "." and "..", and the empty test catches leading, doubled and final slashes.
    if (part.empty() || part.back() == '.' || IsDeviceWord(part)) return false;
    start = end + 1;
  }
  return true;
}

// Hashes the file in 64 KiB pieces. Any failure gives an empty string and no error, so a caller
// has to compare the result with a digest known not to be empty.
std::string binaryHash(std::string_view path) {
  // Sharing for reading only keeps others from writing to or deleting the file while it is being
  // hashed.
  Result<win::File> f =
      win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr, win::kOpenExisting, 0);
  if (!f.ok()) return "";
  Sha256 sha;
  std::string buf(65536, '\0');
  while (true) {
    Result<size_t> n = win::ReadFile(*f, buf.data(), buf.size());
    if (!n.ok()) return "";
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
  }
  return sha.HexDigest();
}

Result<std::vector<std::string>> managerProbeEnvironment(std::string_view workspace) {
  // Requires a path already in clean form and refuses a leading double backslash, which covers
  // network paths. NUL would end an environment entry early. The explicit length 3 is needed
  // because the character list itself begins with NUL and would otherwise be taken as empty.
  if (!winpath::IsAbs(workspace) || winpath::Clean(workspace) != workspace || workspace.rfind("\\\\", 0) == 0 ||
      workspace.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) {
    return Error("local canonical Manager self-test workspace required");
  }
  PEXO_ASSIGN_OR_RETURN(std::string windows, win::GetKnownFolderPath(win::KnownFolder::kWindows));
  PEXO_ASSIGN_OR_RETURN(std::string system, win::GetKnownFolderPath(win::KnownFolder::kSystem));
  const std::string w(workspace);
  // The candidate gets these five variables and inherits nothing else from the Manager. Its
  // profile and temporary directories all point into the workspace, which is removed afterwards.
  return std::vector<std::string>{"SystemRoot=" + windows, "PATH=" + system, "USERPROFILE=" + w, "TEMP=" + w,
                                  "TMP=" + w};
}

Status verifyAuthenticode(const Context& ctx, std::string_view path) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  win::WinTrustData data;
  data.ui_choice = win::kWtdUiNone;
  // Revocation is checked along the whole chain except the root, without any dialog, and MD2 and
  // MD4 are not accepted.
  data.revocation_checks = win::kWtdRevokeWholeChain;
  data.union_choice = win::kWtdChoiceFile;
  data.file_path = std::string(path);
  data.state_action = win::kWtdStateActionVerify;
  data.provider_flags = win::kWtdRevocationCheckChainExcludeRoot | win::kWtdDisableMd2Md4;
  const int32_t verified = win::WinVerifyTrustEx(win::TrustAction::kGenericVerifyV2, data);
  // WinVerifyTrust keeps state between the two calls, so it must be closed whatever the verdict
  // was. The verdict is already held in `verified`, and the result of closing does not matter.
  data.state_action = win::kWtdStateActionClose;
  (void)win::WinVerifyTrustEx(win::TrustAction::kGenericVerifyV2, data);
  if (verified != win::kTrustSuccess) {
    return Error("Windows Authenticode trust validation failed for " + winpath::Base(path) + ": " +
                 win::TrustResultText(verified));
  }
  // A cancellation that arrived during the check is still reported, even though the file was
  // trusted.
  return ctx.Err();
}

// The returned file stands for the lock, so the caller must keep it for as long as the state is
// being changed.
Result<win::File> lockSoftware(const Paths& paths) {
  if (paths.Data.empty()) return Error("software state directory required");
  return lockfile::CreateLockFile(winpath::Join(paths.Data, kSoftwareLockName));
}

// Call this only while holding the software lock: the names found then belong to no running call.
// Without the lock it could delete the download or directory of a stage in progress.
Status removeStagingLeftovers(const Paths& paths) {
  struct Area {
    const std::string& dir;
    std::vector<std::string_view> prefixes;
  } areas[] = {{paths.Cache, {kDownloadPrefix, kWorkspacePrefix}}, {paths.Releases, {kNewPrefix}}};
  for (const Area& a : areas) {
    if (a.dir.empty()) continue;
    PEXO_ASSIGN_OR_RETURN(std::vector<std::string> names, win::ReadDirectoryNames(a.dir));
    for (const std::string& name : names) {
      for (std::string_view prefix : a.prefixes) {
        // A name must go beyond the prefix, so an item called just ".new-" is left alone.
        // Published directories begin with a version and do not match.
        if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) {
          PEXO_RETURN_IF_ERROR(config::removeAll(winpath::Join(a.dir, name)));
          break;
        }
      }
    }
  }
  return Status();
}

// A non-null `heldLock` says the caller already holds the software lock; its contents are not
// examined. With null the lock is taken here and held until return.
Result<Staged> StageReader(const Manager& verifier, const Context& ctx, archive::Reader& stream,
                           const Release& release, const win::File* heldLock) {
  const Paths& paths = verifier.paths();
  // Declared before `cleanup` and therefore destroyed after it, so the temporary files are gone
  // before another call can take the lock.
  win::File ownLock;
  if (heldLock == nullptr) {
    PEXO_ASSIGN_OR_RETURN(ownLock, lockSoftware(paths));
  }
  PEXO_RETURN_IF_ERROR(removeStagingLeftovers(paths));

  // 1. The release is still what the verifier accepts.
  PEXO_ASSIGN_OR_RETURN(Release again, verifier.Verify(release.envelope));
  // Only the envelope is covered by a signature; the other fields of `release` are plain memory
  // that could have changed since. Comparing the JSON of both catches any difference before those
  // fields are used.
  PEXO_ASSIGN_OR_RETURN(std::string againJSON, ReleaseJSON(again));
  PEXO_ASSIGN_OR_RETURN(std::string givenJSON, ReleaseJSON(release));
  if (againJSON != givenJSON) return Error("release changed after verification");
  // The desktop bundles' installer archives are never staged by the Manager.
  if (release.component != kManagerComponent) return Error("only Manager releases are staged by the Manager");

  // 2. Download while hashing.
  Cleanup cleanup;
  PEXO_ASSIGN_OR_RETURN(std::string downloadPath, TemporaryName(paths.Cache, kDownloadPrefix, ".zip"));
  // The file is opened without sharing and the handle stays open through extraction, so the bytes
  // unpacked later are the ones hashed here.
  PEXO_ASSIGN_OR_RETURN(cleanup.download(), win::CreateFile(downloadPath, win::kGenericRead | win::kGenericWrite, 0,
                                                            nullptr, win::kCreateNew, win::kFileAttributeNormal));
  cleanup.Add(downloadPath);
  const int64_t size = release.info.size;
  Sha256 sha;
  PEXO_ASSIGN_OR_RETURN(PublicKeyHandle key, PublicKey(verifier.source().PublicKey));
  StreamVerifier signature(key);
  {
    archive::ContextReader live(ctx, stream);
    // One byte beyond the signed size makes an overlong stream visible. For a size of 100, a
    // stream of 150 bytes stops at 101 and one of 80 at 80; both fail the comparison after the
    // loop.
    archive::LimitReader bounded(live, size + 1);
    std::string buf(65536, '\0');
    int64_t copied = 0;
    while (true) {
      PEXO_ASSIGN_OR_RETURN(size_t n, bounded.Read(buf.data(), buf.size()));
      if (n == 0) break;
      std::string_view part(buf.data(), n);
      PEXO_RETURN_IF_ERROR(win::WriteFile(cleanup.download(), part.data(), part.size()).status());
      sha.Update(part);
      signature.Update(part);
      copied += static_cast<int64_t>(n);
    }
    if (copied != size) return Error("archive size mismatch");
  }
  // 3. Digest and signature.
  if (sha.Digest() != release.info.sha256.bytes) return Error("archive checksum mismatch");
  // The publisher's signature over the archive itself, separate from the one over the envelope. It
  // was fed the same pieces as the digest, so the file needs no second pass.
  if (!signature.Finish(release.info.signature.bytes)) return Error("archive signature invalid");

  // 4. The target.
  const std::string h16 = HexLower(release.info.sha256.bytes).substr(0, 16);
  // For version 1.2.0 and a digest starting 0123456789abcdef the name is "1.2.0-0123456789abcdef".
  // Archives with different digests thus normally get different directories, even under the same
  // version.
  const std::string target = winpath::Join(paths.Releases, release.info.version + "-" + h16);
  const std::string exeName = releaseExecutable(release.component, release.platform);
  Result<win::FileStat> existing = win::Lstat(target);
  // An existing target is never overwritten: either it passes every check in Reuse and is
  // returned, or the call fails.
  if (existing.ok()) return Reuse(release, target, winpath::Join(target, exeName));
  // Only a clear "not found" means the name is free; an access error, for example, must not be
  // read that way.
  if (!IsNotFound(existing.status())) return existing.status();

  // 6. Extraction.
  PEXO_ASSIGN_OR_RETURN(std::string dir, TemporaryName(paths.Releases, kNewPrefix, ""));
  // Created inside Releases, next to the target, so that publishing is a rename within one
  // directory and not a copy.
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(dir, nullptr));
  cleanup.Add(dir);
  config::FlushGroup flushes;
  PEXO_RETURN_IF_ERROR(Extract(ctx, cleanup.download(), size, dir, flushes));

  // 7-9. The executable.
  const std::string exe = winpath::Join(dir, exeName);
  // Lstat does not follow links, so a link under the executable's name is not taken for the file.
  Result<win::FileStat> exeStat = win::Lstat(exe);
  if (!exeStat.ok() || !exeStat->IsRegular()) return Error("update executable missing");
  const std::string exeHash = binaryHash(exe);
  if (release.component == kManagerComponent &&
      (!release.manager || static_cast<int64_t>(exeStat->size) != release.manager->binarySize ||
       exeHash != release.manager->binarySha256)) {
    return Error("Manager executable differs from signed binary identity");
  }
  // This has to come before the self-test, which runs the file. The host of the verifier decides,
  // not the platform named in the release.
  if (verifier.source().Host.os == "windows" && !verifier.source().AllowUnsignedWindowsTest) {
    PEXO_RETURN_IF_ERROR(verifyAuthenticode(ctx, exe));
  }

  // 10-14. The candidate's self-test.
  PEXO_ASSIGN_OR_RETURN(std::string workspace, TemporaryName(paths.Cache, kWorkspacePrefix, ""));
  PEXO_RETURN_IF_ERROR(win::CreateDirectory(workspace, nullptr));
  cleanup.Add(workspace);
  // Runs while the directory still has its temporary name, so a candidate that fails never appears
  // as a staged release.
  PEXO_RETURN_IF_ERROR(SelfTest(ctx, release, exe, workspace));

  // 15. The records, then the tree made durable before it is published.
  {
    archive::MemoryReader r(release.envelope);
    // The envelope is stored exactly as received, because Reuse later compares it byte for byte.
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, "release.json"), r,
                                      static_cast<int64_t>(release.envelope.size()), 0600, &flushes));
  }
  {
    BinaryIdentity identity;
    // The digest computed from the extracted file, recorded for Reuse to compare with the file on
    // a later call.
    identity.sha256 = exeHash;
    identity.version = release.info.version;
    PEXO_ASSIGN_OR_RETURN(std::string text, json::EncodeFile(identity));
    archive::MemoryReader r(text);
    PEXO_RETURN_IF_ERROR(
        config::writeNewFile(winpath::Join(dir, "binary.json"), r, static_cast<int64_t>(text.size()), 0600, &flushes));
  }
  // All file contents must be on disk before the rename; otherwise a power loss could leave a
  // published name with incomplete files. Where the group does not flush whole volumes, syncTree
  // covers the tree.
  PEXO_RETURN_IF_ERROR(flushes.Finish());
  if (!flushes.FlushesVolumes()) PEXO_RETURN_IF_ERROR(config::syncTree(dir));
  // The last point at which cancellation is honoured; from here on the publication is carried
  // through.
  PEXO_RETURN_IF_ERROR(ctx.Err());

  // 16. Publish by one rename that never replaces.
  Result<win::FileStat> raced = win::Lstat(target);
  // The name was free earlier, so something else created it during the download or the self-test.
  // It is left untouched and the work of this call is discarded.
  if (raced.ok()) return Error("release already staged; resolve the existing update before retrying");
  if (!IsNotFound(raced.status())) return raced.status();
  PEXO_RETURN_IF_ERROR(config::publishDirectory(dir, target));
  // Must follow the rename: had publishing failed, the temporary directory would still be on the
  // list and be removed.
  cleanup.Keep(dir);
  // Flushing the parent makes the rename itself durable. If this fails the call reports an error
  // although the target already exists, and a later call for the same release goes through Reuse.
  PEXO_RETURN_IF_ERROR(win::atomic::FlushDirectory(paths.Releases));
  return Staged{target, winpath::Join(target, exeName), release};
}

}  // namespace pexo::manager::updates
