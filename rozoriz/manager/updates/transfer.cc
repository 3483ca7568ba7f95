/*
 * Proves that a directory holding a Manager transfer matches a signed release and a selection of
 * platform, version, key fingerprint and digests. The signed metadata is proven first; the
 * directory, its receipt, the archive and the extracted copies are then compared with it, and
 * files are opened through one helper that checks their identity and privacy. A selection can also
 * be derived from the metadata itself and proven the same way. The Windows installer inspection
 * builds on both for the running executable and, after its Authenticode check, runs its self-test.
 */
#include "rozoriz/manager/updates/transfer.h"

#include <mutex>
#include <set>

#include "core/archive/zip.h"
#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/native/elf.h"
#include "core/platform/bounded_run.h"
#include "core/platform/process.h"
#include "core/platform/protect.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/durable_file.h"
#include "rozoriz/manager/updates/file_source.h"
#include "rozoriz/manager/updates/selftest.h"
#include "rozoriz/manager/updates/stage.h"

namespace pexo::manager::updates {
namespace {

constexpr std::string_view kWindows = "windows-amd64";
constexpr std::string_view kLicenses = "LICENSES.txt";
constexpr std::string_view kInstaller = "install-manager.ps1";
constexpr std::string_view kManagerPackage = "rozoriz/cmd/pexo-runtime-manager";
constexpr std::string_view kBuildInfoSection = ".pexo.buildinfo";
constexpr auto kInitialSelfTestTime = std::chrono::seconds(20);

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// Lets the ELF reader work on an open file. It borrows the file, which has to stay open for as
// long as the reader is used.
class ElfAt final : public native::RandomAccessReader {
 public:
  explicit ElfAt(const win::File& f) : f_(f) {}
  Result<uint64_t> Size() override { return win::GetFileSizeEx(f_); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) override {
    size_t got = 0;
    // One read may return less than was asked for, so reading goes on until the buffer is full. A
    // result below n therefore means the end of the file.
    while (got < n) {
      PEXO_ASSIGN_OR_RETURN(size_t k, win::ReadFileAt(f_, static_cast<char*>(buf) + got, n - got, offset + got));
      if (k == 0) break;
      got += k;
    }
    return got;
  }

 private:
  const win::File& f_;
};

// Outcome of a bounded read. After a failure the count and digest cover just the bytes read before
// it, so `read` has to be checked first.
struct Hashed {
  Status read;
  int64_t count = 0;
  std::string digest;
};

// Hashes at most `bound` + 1 bytes of `r`, between reads asking the context.
Hashed HashBounded(const Context& ctx, archive::Reader& r, uint64_t bound) {
  archive::ContextReader live(ctx, r);
  // The extra byte makes an overlong stream visible. With a bound of 10, a stream of 50 bytes
  // stops at a count of 11, which cannot equal a declared size of 10 or less.
  archive::LimitReader limited(live, static_cast<int64_t>(bound) + 1);
  Sha256 sha;
  Hashed out;
  std::string buf(65536, '\0');
  while (true) {
    Result<size_t> n = limited.Read(buf.data(), buf.size());
    if (!n.ok()) {
      out.read = n.status();
      break;
    }
    if (*n == 0) break;
    sha.Update(buf.data(), *n);
    out.count += static_cast<int64_t>(*n);
  }
  out.digest = sha.HexDigest();
  return out;
}

// The archive walk in verify mode.
Status WalkArchive(const Context& ctx, std::string_view dir, const PublicKeyHandle& key, const Release& r,
                   const win::File& archiveFile) {
  // The size comes from the open handle, so it describes the same file that is hashed and unpacked
  // below.
  PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(archiveFile));
  if (info.IsDirectory() || static_cast<int64_t>(info.size) != r.info.size) {
    return Refuse("Manager transfer archive size mismatch");
  }
  {
    // Hashing must cover the file from its first byte, wherever the handle's position stands.
    PEXO_RETURN_IF_ERROR(win::SetFilePointerEx(archiveFile, 0, win::kFileBegin).status());
    config::FileReader raw(archiveFile);
    archive::ContextReader live(ctx, raw);
    Sha256 sha;
    StreamVerifier sig(key);
    std::string buf(65536, '\0');
    // One pass feeds both the digest and the signature. Both are proven before the ZIP structure
    // is parsed, so entry names and sizes are read from signed bytes.
    while (true) {
      PEXO_ASSIGN_OR_RETURN(size_t n, live.Read(buf.data(), buf.size()));
      if (n == 0) break;
      sha.Update(buf.data(), n);
      sig.Update(std::string_view(buf.data(), n));
    }
    if (sha.Digest() != r.info.sha256.bytes || !sig.Finish(r.info.signature.bytes)) {
      return Refuse("Manager transfer archive checksum/signature mismatch");
    }
  }
  const bool windows = r.platform == kWindows;
  const std::string exeName = managerTransferBinary(r.platform);
  FileReaderAt at(archiveFile);
  PEXO_ASSIGN_OR_RETURN(archive::ZipReader zip, archive::ZipReader::Open(at, info.size, {.maxEntries = 3}));
  // Windows needs three entries and the other platforms two. With unknown names and duplicates
  // refused below, the exact count means that no expected entry can be missing.
  if (zip.entries().size() != (windows ? 3u : 2u)) {
    return Refuse("Manager transfer requires the exact executable, notices and declared installer");
  }
  std::set<std::string> seen;
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    const archive::ZipEntry& e = zip.entries()[i];
    uint64_t bound = 0;
    // The name selects the size bound. The installer script is accepted for Windows alone; on
    // another platform it falls through to the unexpected entry.
    if (e.name == exeName) {
      bound = static_cast<uint64_t>(r.manager->binarySize);
    } else if (windows && e.name == kInstaller) {
      bound = kInstallerScriptLimit;
    } else if (e.name == kLicenses) {
      bound = kLicensesLimit;
    } else {
      return Refuse("unexpected Manager transfer entry");
    }
    // An entry must be a regular file of at least one byte within its bound. The executable's size
    // must equal the signed one, since a smaller size already shows that it is not the signed
    // file.
    if (!seen.insert(e.name).second || !e.IsRegular() || e.size == 0 || e.size > bound ||
        (e.name == exeName && static_cast<int64_t>(e.size) != r.manager->binarySize)) {
      return Refuse("duplicate, special or excessive Manager transfer entry");
    }
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<archive::Reader> entry, zip.OpenEntry(i));
    Hashed packed = HashBounded(ctx, *entry, bound);
    // The declared size is compared with the bytes actually unpacked, which catches both a
    // truncated entry and one that holds more than it declares. Join adds the read error, if there
    // was one.
    if (!packed.read.ok() || packed.count != static_cast<int64_t>(e.size)) {
      return Join(Refuse("corrupt/truncated Manager transfer entry"), packed.read);
    }
    PEXO_ASSIGN_OR_RETURN(win::File loose, transferFile(dir, e.name));
    config::FileReader looseStream(loose);
    // Hashes the extracted copy in the directory under the same bound. A copy that has grown gives
    // another count, and one changed in place gives another digest.
    Hashed copy = HashBounded(ctx, looseStream, bound);
    if (!copy.read.ok() || copy.count != packed.count || copy.digest != packed.digest) {
      return Join(Refuse("extracted Manager transfer file changed"), copy.read);
    }
    if (e.name == exeName) {
      // The packed and extracted digests are already known to be equal, so comparing one of them
      // with the signed value covers both.
      if (packed.digest != r.manager->binarySha256) return Refuse("Manager executable differs from its signed identity");
      Result<BuildInfo> build = readBuildInfo(loose);
      if (!build.ok()) return Wrap(build.status(), "Manager executable build metadata required: " + build.status().text());
      // The operating system and architecture are joined to form the platform, so windows and
      // amd64 give windows-amd64. The foreign-native value must be present and start with 0; a
      // record without that key is refused.
      if (build->main != kManagerPackage || build->os + "-" + build->arch != r.platform || !build->foreignNative ||
          build->foreignNative->empty() || (*build->foreignNative)[0] != '0') {
        return Refuse("Manager executable package/architecture/static ABI mismatch");
      }
    }
    PEXO_RETURN_IF_ERROR(loose.Close());
  }
  if (seen.count(exeName) == 0 || seen.count(std::string(kLicenses)) == 0 ||
      (windows && seen.count(std::string(kInstaller)) == 0)) {
    return Refuse("Manager transfer executable or notices missing");
  }
  return Status();
}

// Output of the installer's own self-test: at most 64 KiB in all; a write
// beyond fails the run.
struct InitialOutput {
  std::mutex mu;
  std::string bytes;
};

// The stdout and stderr views are given the same InitialOutput, so the limit applies to their sum
// and the lock keeps their writes apart. Text on stderr ends up among the report's bytes.
class InitialOutputView final : public win::OutputBuffer {
 public:
  explicit InitialOutputView(std::shared_ptr<InitialOutput> s) : s_(std::move(s)) {}
  Status Write(std::string_view data) override {
    std::lock_guard<std::mutex> l(s_->mu);
    // A write that would cross the limit is refused whole, so the stored bytes stay within it.
    if (s_->bytes.size() + data.size() > kInitialSelfTestLimit) return Error("installer self-test output exceeds bound");
    s_->bytes.append(data);
    return Status();
  }
  // The reference is returned with no lock held, so it is stable only while no write is under way.
  const std::string& bytes() const override { return s_->bytes; }

 private:
  std::shared_ptr<InitialOutput> s_;
};

bool Has(const std::vector<std::string>& words, std::string_view w) {
  for (const auto& x : words) {
    if (x == w) return true;
  }
  return false;
}

}  // namespace

bool managerTransferPlatform(std::string_view platform) {
  return platform == "linux-amd64" || platform == "linux-arm" || platform == "linux-arm64" || platform == kWindows;
}

std::string managerTransferBinary(std::string_view platform) {
  return platform == kWindows ? "pexo-runtime-manager.exe" : "pexo-runtime-manager";
}

// VerifyManagerTransfer uses the length of this list as the exact number of directory entries:
// seven on Windows, six elsewhere. A new file in the transfer has to be added here as well.
std::vector<std::string> ManagerTransferFiles(std::string_view platform) {
  std::vector<std::string> files = {managerTransferBinary(platform), std::string(kLicenses), "release.zip",
                                    "release.json", "release-public.pem", "transfer.json"};
  if (platform == kWindows) files.emplace_back(kInstaller);
  return files;
}

// Rebuilds the receipt from the proven release and the selection. VerifyManagerTransfer compares
// its encoding byte for byte with transfer.json, so changing a field or value here makes receipts
// written before the change fail.
PreparedManagerTransfer transferReceipt(const Release& release, const ManagerTransferSelection& s) {
  const bool windows = s.platform == kWindows;
  PreparedManagerTransfer p;
  // Format 2 belongs to Windows, where the receipt also states that Authenticode is still to be
  // checked on the device.
  p.formatVersion = windows ? 2 : 1;
  p.platform = s.platform;
  p.version = s.version;
  p.keyFingerprint = s.keyFingerprint;
  p.archiveSha256 = s.archiveSha256;
  p.binarySha256 = s.binarySha256;
  p.archiveBytes = release.info.size;
  p.binaryBytes = release.manager ? release.manager->binarySize : 0;
  p.archiveFile = "release.zip";
  p.binaryFile = managerTransferBinary(s.platform);
  p.localExecution = false;
  p.selfTest = "required-on-device";
  if (windows) p.authenticode = "required-on-device";
  return p;
}

// Opens a file of the transfer for reading and hands the open handle to the caller. Type, identity
// and privacy are checked on that handle, so later reads concern the file that was checked.
Result<win::File> transferFile(std::string_view dir, std::string_view name) {
  const std::string path = winpath::Join(dir, name);
  PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
  if (!st.IsRegular()) return Refuse("private regular Manager transfer file required");
  // Sharing for reading alone keeps others from opening the file for writing or deletion while the
  // handle is open. The reparse flag opens a link itself instead of its target, so the check below
  // can see it.
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileGenericRead | win::kReadControl,
                                                     win::kFileShareRead, nullptr, win::kOpenExisting,
                                                     win::kFileFlagOpenReparsePoint));
  Result<win::FileInformation> info = win::GetFileInformationByHandle(f);
  // The volume serial and file index must match those found by Lstat; a file swapped in between
  // the two calls has a different index and is refused.
  if (!info.ok() || info->IsDirectory() || info->IsReparsePoint() || info->volume_serial != st.volume_serial ||
      info->file_index != st.file_index || !win::CheckPrivateHandle(f, false).ok()) {
    (void)f.Close();
    return Refuse("Manager transfer file ownership or identity changed");
  }
  return f;
}

Result<std::string> readTransferFile(std::string_view dir, std::string_view name, uint64_t bound) {
  PEXO_ASSIGN_OR_RETURN(win::File f, transferFile(dir, name));
  // Reads one byte beyond the bound, so content of exactly the bound passes and anything longer is
  // noticed without being read in full.
  Result<std::string> bytes = win::ReadAll(f, bound + 1);
  (void)f.Close();
  if (!bytes.ok() || bytes->size() > bound) return Refuse("Manager transfer metadata exceeds its bound");
  return bytes;
}

// Proves the signed metadata under the given key and then holds it against the selection. Every
// selected value has to match, so a validly signed release of another version or build is refused
// too.
Result<ProvenTransfer> managerTransferRelease(std::string_view metadata, std::string_view keyPem,
                                              const ManagerTransferSelection& s) {
  if (!managerTransferPlatform(s.platform) || metadata.empty() || metadata.size() > kTransferMetadataLimit ||
      keyPem.size() > kTransferMetadataLimit) {
    return Refuse("bounded signed Manager transfer selection required");
  }
  Result<PublicKeyHandle> key = PublicKey(keyPem);
  if (!key.ok() || key->bits() < 3072) return Refuse("Manager transfer requires a verified RSA key of at least 3072 bits");
  PEXO_ASSIGN_OR_RETURN(std::string fingerprint, Fingerprint(keyPem));
  // Ties the key to the selection before it is used to verify anything. Without this, metadata
  // signed by any large enough key would get through.
  if (fingerprint != s.keyFingerprint) return Refuse("Manager signing key differs from the selected fingerprint");
  Source src;
  src.PublicKey = std::string(keyPem);
  src.Component = std::string(kManagerComponent);
  // No installed version is claimed here; the version wanted is compared exactly further down.
  src.Version = "0.0.0";
  src.Host = HostFromPlatform(s.platform);
  PEXO_ASSIGN_OR_RETURN(Release r, New(src, {}).Verify(metadata));
  // For version 0.47.31 on windows-amd64 this gives
  // pexo-runtime-manager-0.47.31-windows-amd64.zip. The signed path must equal this name, so it
  // cannot contain a directory.
  const std::string artifact = "pexo-runtime-manager-" + s.version + "-" + s.platform + ".zip";
  if (r.info.version != s.version || HexLower(r.info.sha256.bytes) != s.archiveSha256 ||
      r.manager->binarySha256 != s.binarySha256 || r.artifact != artifact || r.info.path != r.artifact) {
    return Refuse("signed Manager release differs from the selected transfer");
  }
  return ProvenTransfer{*key, std::move(r)};
}

// Derives a selection from the metadata and proves it. The payload is decoded before its signature
// is checked, but just to fill in the selection; managerTransferRelease then verifies the
// envelope, and nothing is returned if that fails.
Result<ManagerOffer> InspectManagerTransfer(std::string_view metadata, std::string_view keyPem,
                                            std::string_view platform) {
  if (!managerTransferPlatform(platform) || metadata.empty() || metadata.size() > kTransferMetadataLimit) {
    return Refuse("bounded supported Manager offer required");
  }
  Envelope env;
  {
    size_t end = 0;
    PEXO_ASSIGN_OR_RETURN(json::Value v, json::ParseFirst(metadata, &end));
    PEXO_RETURN_IF_ERROR(json::DecodeValue(v, env));
  }
  PEXO_ASSIGN_OR_RETURN(Release r, DecodeRelease(env.payload.bytes));
  if (!r.manager) return Refuse("Manager software contract required");
  ManagerOffer offer;
  offer.selection.platform = std::string(platform);
  offer.selection.version = r.info.version;
  // The fingerprint is computed from the key passed in, so the offer tells which key signed the
  // release. Whether that is the expected key is for the caller to decide.
  PEXO_ASSIGN_OR_RETURN(offer.selection.keyFingerprint, Fingerprint(keyPem));
  offer.selection.archiveSha256 = HexLower(r.info.sha256.bytes);
  offer.selection.binarySha256 = r.manager->binarySha256;
  PEXO_RETURN_IF_ERROR(managerTransferRelease(metadata, keyPem, offer.selection).status());
  offer.artifact = r.artifact;
  offer.archiveSize = r.info.size;
  offer.binarySize = r.manager->binarySize;
  return offer;
}

// Checks a whole transfer directory and returns the receipt it must contain. It works from the
// signed metadata outwards, so later steps compare against values that are already proven.
Result<PreparedManagerTransfer> VerifyManagerTransfer(const Context& ctx, std::string_view dir,
                                                      std::string_view keyPem, const ManagerTransferSelection& s) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  if (!winpath::IsAbs(dir) || winpath::Clean(dir) != dir) {
    return Refuse("canonical absolute private transfer path required");
  }
  {
    // Windows needs backup semantics to open a directory. Comparing the final path with the given
    // one reveals links in parent directories as well, and ignores case because the stored
    // spelling may differ.
    PEXO_ASSIGN_OR_RETURN(win::File d, win::CreateFile(dir, win::kFileGenericRead | win::kReadControl,
                                                       win::kFileShareRead | win::kFileShareWrite, nullptr,
                                                       win::kOpenExisting,
                                                       win::kFileFlagBackupSemantics | win::kFileFlagOpenReparsePoint));
    Result<std::string> final = win::GetFinalPathNameByHandle(d);
    Result<win::FileInformation> info = win::GetFileInformationByHandle(d);
    if (!final.ok() || !winpath::EqualFold(*final, dir) || !info.ok() || info->IsReparsePoint()) {
      return Refuse("transfer path must not contain links or aliases");
    }
    PEXO_RETURN_IF_ERROR(win::CheckPrivateHandle(d, true));
  }
  PEXO_ASSIGN_OR_RETURN(std::string metadata, readTransferFile(dir, "release.json", kTransferMetadataLimit));
  PEXO_ASSIGN_OR_RETURN(ProvenTransfer proven, managerTransferRelease(metadata, keyPem, s));
  Result<std::vector<std::string>> names = win::ReadDirectoryNames(dir);
  // The count alone rejects extra entries. Missing ones are found because each listed file is
  // opened later, here or in WalkArchive.
  if (!names.ok() || names->size() != ManagerTransferFiles(s.platform).size()) {
    return Refuse("complete scoped Manager transfer required");
  }
  Result<std::string> storedKey = readTransferFile(dir, "release-public.pem", kTransferMetadataLimit);
  if (!storedKey.ok() || *storedKey != keyPem) return Refuse("stored Manager public key changed");
  PEXO_ASSIGN_OR_RETURN(std::string receiptBytes, readTransferFile(dir, "transfer.json", kTransferMetadataLimit));
  const PreparedManagerTransfer expected = transferReceipt(proven.release, s);
  PEXO_ASSIGN_OR_RETURN(std::string expectedBytes, json::EncodeCompact(expected));
  // Compares text and not decoded fields, so different spacing, key order or an additional key is
  // refused as well.
  if (receiptBytes != expectedBytes) return Refuse("Manager transfer receipt changed or incomplete");
  PEXO_ASSIGN_OR_RETURN(win::File archiveFile, transferFile(dir, "release.zip"));
  PEXO_RETURN_IF_ERROR(WalkArchive(ctx, dir, proven.key, proven.release, archiveFile));
  return expected;
}

// Reads the build record from its ELF section. The section must hold between 1 and 4096 bytes,
// which bounds the allocation below whatever the file declares.
Result<BuildInfo> readBuildInfo(const win::File& executable) {
  ElfAt at(executable);
  PEXO_ASSIGN_OR_RETURN(native::ElfFile elf, native::ReadElf(at, kBuildInfoSection));
  if (!elf.section || elf.section->type != native::kSectionProgbits || elf.section->size == 0 ||
      elf.section->size > 4096) {
    return Refuse("no build-information record");
  }
  std::string bytes(static_cast<size_t>(elf.section->size), '\0');
  PEXO_ASSIGN_OR_RETURN(size_t got, at.ReadAt(bytes.data(), bytes.size(), elf.section->offset));
  if (got != bytes.size()) return Refuse("truncated build-information record");
  // Drops everything from the first NUL on, so padding after the record is not parsed.
  bytes.resize(bytes.find('\0') == std::string::npos ? bytes.size() : bytes.find('\0'));
  if (bytes.rfind("pexo-buildinfo-v1\n", 0) != 0) return Refuse("unknown build-information record");
  BuildInfo info;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    size_t eq = line.find('=');
    // Splits at the first equals sign, so os=windows sets os to windows and a value may itself
    // contain the sign. The header line has none and is skipped, unknown keys are ignored, and a
    // repeated key keeps its last value.
    if (eq != std::string_view::npos) {
      std::string_view k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "main") info.main = std::string(v);
      if (k == "os") info.os = std::string(v);
      if (k == "arch") info.arch = std::string(v);
      if (k == "foreign-native") info.foreignNative = std::string(v);
    }
    start = end + 1;
  }
  return info;
}

// Inspects the running installer from the transfer files lying next to it. The executable is
// started only after its digest, the whole transfer and its Authenticode signature have been
// proven.
Result<InitialWindowsInspection> InspectInitialWindowsManager(const Context& ctx, std::string_view runningVersion,
                                                              std::string_view self) {
  if (!winpath::EqualFold(winpath::Base(self), "pexo-runtime-manager.exe")) {
    return Refuse("fixed Windows installer executable name required");
  }
  const std::string dir = winpath::Dir(self);
  PEXO_ASSIGN_OR_RETURN(std::string keyPem, readTransferFile(dir, "release-public.pem", kTransferMetadataLimit));
  PEXO_ASSIGN_OR_RETURN(std::string metadata, readTransferFile(dir, "release.json", kTransferMetadataLimit));
  PEXO_ASSIGN_OR_RETURN(ManagerOffer offer, InspectManagerTransfer(metadata, keyPem, kWindows));
  const ManagerTransferSelection& s = offer.selection;
  // binaryHash returns an empty string when the file cannot be read, so a read failure ends in
  // this refusal too.
  if (s.version != runningVersion || binaryHash(self) != s.binarySha256) {
    return Refuse("actual installer differs from signed software selection");
  }
  PEXO_RETURN_IF_ERROR(VerifyManagerTransfer(ctx, dir, keyPem, s).status());
  PEXO_RETURN_IF_ERROR(verifyAuthenticode(ctx, self));

  // The installer's own self-test, inactive and isolated.
  PEXO_ASSIGN_OR_RETURN(std::vector<std::string> env, managerProbeEnvironment(dir));
  // The data root is a path inside the transfer directory. If something were left there, a later
  // VerifyManagerTransfer would count one entry too many and refuse the directory.
  PEXO_ASSIGN_OR_RETURN(std::string line, win::BuildCommandLine({std::string(self), "self-test", "--data-root",
                                                                 winpath::Join(dir, ".inactive-self-test")}));
  win::ProcessStartup startup;
  startup.application_name = std::string(self);
  startup.command_line = line;
  // The probe environment is passed as the complete one, so the self-test does not inherit the
  // caller's variables.
  startup.environment = std::move(env);
  startup.current_directory = dir;
  startup.creation_flags = win::kCreateNoWindow | win::kCreateNewProcessGroup;
  auto out = std::make_shared<InitialOutput>();
  // The 20 seconds are set on top of the caller's context, so a cancellation or an earlier
  // deadline there still ends the run.
  Context limited = Context::WithTimeout(ctx, kInitialSelfTestTime);
  win::BoundedRunResult run =
      win::RunBounded(std::move(startup), "", limited, std::make_unique<InitialOutputView>(out),
                      std::make_unique<InitialOutputView>(out), {.label = "installer self-test"});
  if (!run.failure.ok()) return Wrap(run.failure, "signed Windows installer self-test failed");
  Result<SelfTestReport> report = decodeSelfTestReport(run.out);
  // The two service flags are optional values, and an absent one does not equal false. The report
  // therefore has to state both explicitly; leaving a key out is refused like true.
  if (run.out.empty() || run.out.size() > kInitialSelfTestLimit || !report.ok() ||
      report->application != kApplicationName || report->version != runningVersion || report->managerProtocol != 1 ||
      report->stateSchema != 1 || report->servicesStarted != std::optional<bool>(false) ||
      report->plcContacted != std::optional<bool>(false)) {
    return Refuse("bounded inactive Windows Manager self-test required");
  }
  if (!Has(report->projectFeatures, "windows-initial-install-v1")) {
    return Refuse("Windows initial-install capability missing from actual executable");
  }
  PEXO_ASSIGN_OR_RETURN(std::string script, readTransferFile(dir, kInstaller, kInstallerScriptLimit));
  InitialWindowsInspection r;
  r.application = std::string(kApplicationName);
  r.version = std::string(runningVersion);
  r.platform = std::string(kWindows);
  r.sha256 = s.binarySha256;
  // The digest is taken from the extracted script, which WalkArchive has already matched with the
  // signed archive.
  r.installerSha256 = Sha256Hex(script);
  r.archiveSha256 = s.archiveSha256;
  r.softwareKeyFingerprint = s.keyFingerprint;
  r.authenticode = true;
  // These capabilities are reported and not required, unlike the initial-install feature above.
  // Host control counts as supported when both of its features are present.
  r.remoteWebSupported = Has(report->projectFeatures, "windows-initial-remote-web-v1");
  r.hostControlSupported =
      Has(report->projectFeatures, "managed-host-control-v1") && Has(report->projectFeatures, "windows-host-recovery-v1");
  r.keyFingerprintNotice = std::string(kKeyFingerprintNotice);
  return r;
}

}  // namespace pexo::manager::updates
