/*
 * Turns the payload archive of a verified package into a release directory. ExtractManagedRelease
 * verifies the manifest again, refuses a destination name that is taken and makes a temporary
 * directory beside it. There assemble hashes the archive, unpacks it entry by entry, compares what
 * was unpacked with the build report carried inside, adds the manifest and signature, flushes and
 * publishes. The order matters: nothing is unpacked before the archive's digest matches, and the
 * final name appears only after the checks and flushes. The trackers for names, directories and
 * free space live for one assembly.
 */
#include "rozoriz/manager/release/extract.h"

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/archive/io.h"
#include "core/archive/tar_input.h"
#include "core/base/text.h"
#include "core/platform/files.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/compat/feature_words.h"
#include "rozoriz/manager/config/fileio.h"
#include "rozoriz/manager/release/manifest_check.h"

namespace pexo::manager::release {
namespace {

using archive::HashingReader;

constexpr std::string_view kReportName = "build-report.json";
constexpr std::string_view kInitializationFeature = "rozoriz-initialization-v1";

// Empty segments are kept, so "bin//x" gives "bin", "" and "x", and validPayloadName gets to see
// the empty one. A path without a slash gives one segment.
std::vector<std::string_view> splitSlash(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t i = p.find('/', start);
    out.push_back(p.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Only swaps separators and joins. A ".." segment or a leading slash is not looked for here, so
// the path must have passed validPayloadName first.
std::string nativePath(std::string_view root, std::string_view slashPath) {
  std::string rel(slashPath);
  for (char& c : rel) {
    if (c == '/') c = '\\';
  }
  return winpath::Join(root, rel);
}

// Splits a manifest target such as "x-windows-amd64", whose second word is compared with the
// host's system and third with its architecture. Callers must check the number of words before
// indexing, since a target without a hyphen gives just one.
std::vector<std::string> hyphenWords(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find('-', start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) break;
    start = i + 1;
  }
  return out;
}

Status unsafeEntry() { return Error("unsafe, unexpected or excessive managed payload entry"); }
Status duplicateEntry() { return Error("duplicate managed payload entry"); }

// Tracks names as the file system compares them, so that no two entries
// (or an entry and a directory) land on one name that differs only by case.
class NameSpace {
 public:
  // False when `path` collides with an earlier file or directory.
  bool Add(std::string_view path) {
    // The first pass only checks, so a refused path leaves nothing behind in the map. With
    // "bin/App/x" held, "bin/app/y" is refused: its parent folds to the same key, but the exact
    // spelling held there is "bin/App". "bin/App/y" passes.
    std::vector<std::string_view> segs = splitSlash(path);
    std::string prefix;
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      if (i > 0) prefix += '/';
      prefix.append(segs[i]);
      auto it = names_.find(winpath::FoldCase(prefix));
      if (it != names_.end() && (it->second.file || it->second.exact != prefix)) return false;
    }
    // The full path must be new both as a file and as a directory: once "lib/a/b" is held, a file
    // "lib/a" is refused here.
    if (names_.count(winpath::FoldCase(path)) != 0) return false;
    prefix.clear();
    for (size_t i = 0; i + 1 < segs.size(); ++i) {
      if (i > 0) prefix += '/';
      prefix.append(segs[i]);
      // For a parent that is already held emplace changes nothing, and the first pass has shown
      // that its spelling is the same.
      names_.emplace(winpath::FoldCase(prefix), Name{prefix, false});
    }
    names_.emplace(winpath::FoldCase(path), Name{std::string(path), true});
    return true;
  }

 private:
  // The spelling first seen under a folded key, and whether it was an entry itself or only a
  // parent directory of one.
  struct Name {
    std::string exact;
    bool file = false;
  };
  std::map<std::string, Name> names_;
};

// Handles of the directories made for the payload, held for one assembly:
// each is made (or found) and judged once, and every file is created by its
// last name through its directory's handle, with no walk from the drive.
class MadeDirectories {
 public:
  // The pointer stays valid while more directories are added, because std::map does not move its
  // elements, and ends with Clear. The folded key gives two spellings of one directory the same
  // handle.
  Result<const win::File*> For(const std::string& dir) {
    const std::string key = winpath::FoldCase(dir);
    auto it = dirs_.find(key);
    if (it != dirs_.end()) return &it->second;
    PEXO_RETURN_IF_ERROR(config::mkdirAllExact(dir, 0755));
    // Opening with the reparse flag yields a link itself and not its target, so the check below
    // sees a junction standing where the directory should be.
    PEXO_ASSIGN_OR_RETURN(
        win::File f, win::CreateFile(dir, win::kFileListDirectory | win::kFileAddFile | win::kFileTraverse,
                                     win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                                     win::kOpenExisting,
                                     win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
    PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(f));
    if (!info.IsDirectory() || info.IsReparsePoint()) return Error("directory required: " + dir);
    return &dirs_.emplace(key, std::move(f)).first->second;
  }
  void Clear() { dirs_.clear(); }

 private:
  std::map<std::string, win::File> dirs_;
};

// The free space of the volume before each entry. The volume is asked again
// once the entries written since its last answer could have used half of the
// room it left above the reserve, and at least every kRecheck entries, so a
// volume filled by another writer is still seen within a few entries.
class SpaceCheck {
 public:
  static constexpr int kRecheck = 32;

  // Answers from memory while it can. If the volume had 100 MiB above the reserve and a 10 MiB
  // entry was counted, a 30 MiB entry brings the sum to 40, within half of 100, and passes without
  // a query. A further 20 MiB would make 60, so the volume is asked again and the counters
  // restart.
  Status Before(const std::string& dir, uint64_t bytes) {
    const uint64_t need = bytes + kSpaceReserve;
    if (asked_ && since_ < kRecheck && written_ + need <= free_ && written_ + need - kSpaceReserve <= headroom_ / 2) {
      ++since_;
      written_ += bytes;
      return Status();
    }
    Result<win::DiskFreeSpace> space = win::GetDiskFreeSpaceEx(dir);
    if (!space.ok()) return space.status();
    if (space->free_bytes_available < need) return Error("insufficient space for verified release and recovery reserve");
    asked_ = true;
    free_ = space->free_bytes_available;
    // The test above left free_ no smaller than the reserve plus this entry, so the unsigned
    // subtraction cannot wrap.
    headroom_ = free_ - kSpaceReserve;
    since_ = 0;
    // The entry being admitted was not yet written when the volume answered, so it already counts
    // against that answer.
    written_ = bytes;
    return Status();
  }

 private:
  bool asked_ = false;
  uint64_t free_ = 0;
  uint64_t headroom_ = 0;
  uint64_t written_ = 0;
  int since_ = 0;
};

// What was unpacked under one name: the size from the tar header and the digest of the bytes read,
// kept for the comparison with the report's artifacts.
struct Accepted {
  int64_t size = 0;
  std::string sha256;
};

// The buffer is allocated before a byte is read, so the caller must have bounded the size;
// assemble does so with kMaxBuildReport and kSmallFile. A reader that ends early gives an error,
// never a short string.
Result<std::string> readWhole(archive::Reader& r, int64_t size) {
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    PEXO_ASSIGN_OR_RETURN(size_t n, r.Read(out.data() + got, out.size() - got));
    if (n == 0) return archive::UnexpectedEof();
    got += n;
  }
  return out;
}

// Hashes the payload through the very handle that assemble then unpacks from. A manifest that
// lists no hash for the payload fails just like a wrong hash.
Status checkPayloadDigest(const Context& ctx, const win::File& f, const format::Manifest& m) {
  auto want = m.hashes.find(std::string(kManagedPayloadName));
  config::FileReader raw(f);
  archive::ContextReader guarded(ctx, raw);
  HashingReader hashed(guarded);
  char buf[64 * 1024];
  while (true) {
    PEXO_ASSIGN_OR_RETURN(size_t n, hashed.Read(buf, sizeof buf));
    if (n == 0) break;
  }
  if (want == m.hashes.end() || hashed.HexDigest() != want->second) {
    return Error("managed payload changed after verification");
  }
  // Hashing left the file position at the end; the second reader on this handle has to start from
  // the first byte.
  PEXO_RETURN_IF_ERROR(win::SetFilePointerEx(f, 0, win::kFileBegin).status());
  return Status();
}

// Looks only at the names in the report, which is enough because assemble has already matched them
// one to one with the unpacked files. Needs m.rozoriz to be set, as ExtractManagedRelease makes
// sure. For a target "x-windows-amd64" the backend must be "bin/pexo-rozoriz.exe"; the native
// renderer is asked for only when nativeProtocol is above zero.
Status requiredFiles(const format::BuildReport& report, const format::Manifest& m) {
  const format::RozorizContract& c = *m.rozoriz;
  const std::vector<std::string> target = hyphenWords(m.target);
  const std::string exe = target.size() > 1 && target[1] == "windows" ? ".exe" : "";
  std::set<std::string> files;
  for (const format::PayloadArtifact& a : report.artifacts) files.insert(a.file);
  auto has = [&](std::string_view p) { return files.count(std::string(p)) != 0; };
  if (!has("bin/pexo-rozoriz" + exe) || (c.nativeProtocol > 0 && !has("bin/pexo-hmi" + exe))) {
    return Error("managed backend/native renderer missing");
  }
  if (c.defaultRenderer == "web" && !has("bin/pexo-webview" + exe)) return Error("selected internal Web host missing");
  for (const std::string& r : c.renderers) {
    if (r == "web" && !has("web/index.html")) return Error("compiled Web renderer missing");
  }
  // Both spellings are refused whatever the target is, so a Windows release cannot carry the names
  // without ".exe" either.
  for (std::string_view f : {"bin/pexo-core", "bin/pexo-auth", "bin/pexo-core.exe", "bin/pexo-auth.exe"}) {
    if (has(f)) return Error("second PLC/authentication engine forbidden in managed release");
  }
  return Status();
}

// Everything after the assembly directory exists; the caller removes it on
// any failure.
Result<format::Release> assemble(const Context& ctx, const VerifiedPackage& pkg, const format::Manifest& m,
                                 const std::string& dir, const std::string& dest, const std::string& name) {
  // Sharing for reading only keeps others from opening the payload for writing between the hashing
  // and the end of the unpacking.
  PEXO_ASSIGN_OR_RETURN(win::File payload,
                        win::CreateFile(winpath::Join(pkg.directory, kManagedPayloadName), win::kGenericRead,
                                        win::kFileShareRead, nullptr, win::kOpenExisting,
                                        win::kFileFlagOpenReparsePoint));
  PEXO_RETURN_IF_ERROR(checkPayloadDigest(ctx, payload, m));
  config::FileReader raw(payload);
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<archive::TarInput> in,
                        archive::openTar(ctx, raw, kPayloadRawLimit, kPayloadBudget));
  archive::TarReader& tar = in->tar();

  NameSpace names;
  // The files are flushed together before the tree is published.
  config::FlushGroup flushes;
  MadeDirectories made;
  SpaceCheck space;
  std::map<std::string, Accepted> accepted;
  std::optional<std::string> reportBytes;
  size_t count = 0;
  int64_t total = 0;
  // Declared last: its threads are joined before the directories they write in are let go.
  config::SmallFileWriters writers(flushes);
  // Takes one archive member, in archive order. Shape, name collision, running total and free
  // space are checked before a directory or file is made, so a member refused by one of them
  // leaves nothing on disk. Directory and link members are refused, as are empty files; parent
  // directories come from the file names alone. With 4096 members accepted, the next one is
  // refused.
  auto entry = [&](const archive::TarHeader& h) -> Status {
    if (!validPayloadName(h.name) || !h.Regular() || !h.linkName.empty() || h.size < 1 ||
        h.size > kMaxPayloadEntry || count >= kMaxPayloadEntries) {
      return unsafeEntry();
    }
    if (!names.Add(h.name)) return duplicateEntry();
    // Cannot overflow: the total was at most 512 MiB before and one entry adds at most 256 MiB, so
    // it is refused at 768 MiB at the latest.
    total += h.size;
    if (total > kMaxPayloadTotal) return Error("managed payload exceeds 512 MiB");
    PEXO_RETURN_IF_ERROR(space.Before(dir, static_cast<uint64_t>(h.size)));
    const std::string path = nativePath(dir, h.name);
    PEXO_ASSIGN_OR_RETURN(const win::File* parent, made.For(winpath::Dir(path)));
    archive::ContextReader data(ctx, tar);
    std::string digest;
    // The report is written like the other files but also kept in memory, because it can be
    // compared only after the last member is known.
    if (h.name == kReportName) {
      if (h.size > kMaxBuildReport) return Error("build report oversized");
      PEXO_ASSIGN_OR_RETURN(std::string bytes, readWhole(data, h.size));
      archive::MemoryReader mem(bytes);
      PEXO_RETURN_IF_ERROR(config::writeNewFileIn(parent, path, mem, h.size, 0644, &flushes));
      digest = format::manifestDigest(bytes);
      reportBytes = std::move(bytes);
    } else {
      // The digest is taken while the bytes pass through, so each member is read once. HexDigest
      // may be asked only after the whole member was read, which both branches below do.
      HashingReader hashed(data);
      const uint32_t mode = h.name.rfind("bin/", 0) == 0 ? 0755 : 0644;
      // The tar stream can be read only in order, so even a small file is read here and just its
      // writing is handed over. Larger files are streamed to disk without being held in memory.
      if (h.size <= config::SmallFileWriters::kSmallFile) {
        PEXO_ASSIGN_OR_RETURN(std::string bytes, readWhole(hashed, h.size));
        PEXO_RETURN_IF_ERROR(writers.Write(count, parent, path, std::move(bytes), mode));
      } else {
        PEXO_RETURN_IF_ERROR(config::writeNewFileIn(parent, path, hashed, h.size, mode, &flushes));
      }
      digest = hashed.HexDigest();
    }
    accepted[h.name] = Accepted{h.size, std::move(digest)};
    ++count;
    return Status();
  };
  while (true) {
    Result<std::optional<archive::TarHeader>> h = tar.Next();
    // A small file handed over earlier may have failed while this loop went on, so the error goes
    // through the writers together with the number of entries accepted so far.
    if (!h.ok()) return writers.FirstOf(count, h.status());
    if (!*h) break;
    if (Status st = entry(**h); !st.ok()) return writers.FirstOf(count, st);
  }
  // Pending writes still use the directory handles, so the writers must finish before the handles
  // are cleared. The handles must go before publishing, because Windows refuses to rename a
  // directory while something beneath it is open.
  PEXO_RETURN_IF_ERROR(writers.Finish());
  made.Clear();
  PEXO_RETURN_IF_ERROR(in->Finish());
  in->Close();

  // The signed manifest names the report's digest. Checking it before parsing lets every
  // comparison below rest on the signature.
  if (!reportBytes || format::manifestDigest(*reportBytes) != m.payloadReportSha256) {
    return Error("managed payload report checksum mismatch");
  }
  format::BuildReport report;
  if (Status st = json::strictJSON(*reportBytes, report); !st.ok()) return Annotate("managed build report", st);
  PEXO_RETURN_IF_ERROR(validateReportInitialization(report, m));
  if (!reportMatchesManifest(report, m)) return Error("managed report identity/platform/contracts mismatch");
  // The report is unpacked but is not one of its own artifacts, so it leaves the map before the
  // counts are compared. Equal counts, no repeated name and each name found together prove that
  // both sets are the same: a report listing "bin/a" twice against "bin/a" and "bin/b" passes the
  // count but fails on the repeat.
  accepted.erase(std::string(kReportName));
  if (accepted.size() != report.artifacts.size()) return Error("managed report artifact inventory mismatch");
  std::set<std::string> seen;
  for (const format::PayloadArtifact& a : report.artifacts) {
    auto it = accepted.find(a.file);
    if (!seen.insert(a.file).second || it == accepted.end() || it->second.size != a.bytes ||
        it->second.sha256 != a.sha256) {
      return Error("managed report artifact checksum/size mismatch");
    }
  }
  PEXO_RETURN_IF_ERROR(requiredFiles(report, m));

  {
    // The raw bytes are written, not a new encoding, because the signature covers exactly these.
    // No payload entry can hold this name, since validPayloadName wants a directory in front of
    // everything but the report.
    archive::MemoryReader r(pkg.rawManifest);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, "manifest.json"), r,
                                              static_cast<int64_t>(pkg.rawManifest.size()), 0644, &flushes));
  }
  {
    archive::MemoryReader r(pkg.signature);
    PEXO_RETURN_IF_ERROR(config::writeNewFile(winpath::Join(dir, "manifest.sig"), r,
                                              static_cast<int64_t>(pkg.signature.size()), 0644, &flushes));
  }
  // Contents must be durable before the rename, or a power cut could leave the final name on
  // incomplete files. Cancellation is looked at once more after this wait.
  PEXO_RETURN_IF_ERROR(flushes.Finish());
  PEXO_RETURN_IF_ERROR(ctx.Err());
  // A volume flush made the directories durable with the files.
  if (!flushes.FlushesVolumes()) PEXO_RETURN_IF_ERROR(config::syncTree(dir));
  // The directory was closed to others during assembly and is opened up only now that it is
  // complete.
  PEXO_RETURN_IF_ERROR(win::Chmod(dir, 0755));
  PEXO_RETURN_IF_ERROR(config::publishDirectory(dir, dest));
  return format::Release{name, m, format::manifestDigest(pkg.rawManifest)};
}

}  // namespace

// The report is accepted first because it is the one name allowed without a directory.
// "web/app.js" passes, "app.js" has too few segments, and "web/app.js.map" is refused for its
// suffix.
bool validPayloadName(std::string_view path) {
  if (path == kReportName) return true;
  if (path.size() > 240 || path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos) {
    return false;
  }
  std::vector<std::string_view> segs = splitSlash(path);
  if (segs.size() < 2) return false;
  if (segs[0] != "bin" && segs[0] != "lib" && segs[0] != "web" && segs[0] != "licenses") return false;
  for (std::string_view s : segs) {
    // Empty, "." and ".." segments would not survive cleaning; the identifier
    // rule refuses all three.
    if (!format::PackageIdentifier(s) || s == "." || s == "..") return false;
    // The name must also be one plain Windows file name.
    if (!winpath::ValidateName(s).ok()) return false;
  }
  std::string_view last = segs.back();
  static constexpr std::string_view kSuffixes[] = {".vue", ".ts",  ".tsx", ".go",  ".c",   ".h",
                                                   ".rs",  ".map", ".py",  ".sh",  ".ps1", ".bat",
                                                   ".mjs", ".cjs", ".pexostudio",       ".pexoproject"};
  for (std::string_view s : kSuffixes) {
    if (endsWith(last, s)) return false;
  }
  return last != "project.json" && last != "toolchain.lock" && last != "rozoriz-inventory.json";
}

Status validateReportInitialization(const format::BuildReport& report, const format::Manifest& manifest) {
  if (!report.initialization) return Status();
  PEXO_RETURN_IF_ERROR(report.initialization->Validate());
  return compat::requireProjectFeatures({std::string(kInitializationFeature)}, manifest.RozorizFeatures());
}

// The order of the tests guards the later ones: m.rozoriz is known to be set before it is
// dereferenced, and the target is known to have three words before the second and third are read.
bool reportMatchesManifest(const format::BuildReport& r, const format::Manifest& m) {
  const std::vector<std::string> words = hyphenWords(m.target);
  return m.rozoriz && r.formatVersion == 1 && r.projectId == m.projectId && r.profileId == m.profileId &&
         r.buildId == m.buildId && r.toolchainDigest == m.compiler.digest && r.protocolVersion == m.protocolVersion &&
         words.size() >= 3 && r.host.os == words[1] && r.host.arch == words[2] && r.rozoriz == *m.rozoriz;
}

Result<format::Release> ExtractManagedRelease(const Context& ctx, const VerifiedPackage& pkg,
                                              std::string_view releaseRoot, const format::SigningKeys& keys,
                                              std::string_view projectId, std::string_view profileId) {
  PEXO_ASSIGN_OR_RETURN(format::Manifest m, VerifyManifest(pkg.rawManifest, pkg.signature, keys, projectId, profileId));
  // The manifest just verified from the raw bytes must encode to the same JSON as the parsed one
  // in the package, so a parsed copy that differs from the signed bytes is refused.
  Result<std::string> fresh = json::EncodeCompact(m);
  Result<std::string> held = json::EncodeCompact(pkg.manifest);
  if (m.formatVersion != 4 || !fresh.ok() || !held.ok() || *fresh != *held || !m.rozoriz) {
    return Error("managed activation requires an unchanged format-4 package");
  }
  const std::string name = ReleaseName(m.buildId, pkg.rawManifest);
  if (!format::PackageIdentifier(name)) return Error("invalid immutable release name");
  const std::string dest = winpath::Join(releaseRoot, name);
  // Lstat looks at the name itself, so a link whose target is gone still counts as taken. Any
  // error other than not found also refuses, because it does not prove the name free.
  Result<win::FileStat> existing = win::Lstat(dest);
  if (existing.ok() || !IsNotFound(existing.status())) {
    return Error("immutable release destination already exists or is inaccessible");
  }

  // Made in the release root itself, so that publishing is a rename within one directory.
  PEXO_ASSIGN_OR_RETURN(std::string dir, CreateUniqueDirectory(releaseRoot, ".release-"));
  Status mode = win::Chmod(dir, 0700);
  Result<format::Release> out = mode.ok() ? assemble(ctx, pkg, m, dir, dest, name) : Result<format::Release>(mode);
  // On success the directory already bears its final name and nothing is left to remove. If the
  // removal fails too, both errors are returned, so the leftover path is not lost.
  if (!out.ok()) {
    Status removed = RemovePackageDirectory(dir);
    if (!removed.ok()) return Join(out.status(), Annotate("removing " + dir, removed));
  }
  return out;
}

}  // namespace pexo::manager::release
