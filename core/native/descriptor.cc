/*
 * Converts a fixed-size presentation descriptor to and from bytes, and checks it against a
 * manifest and against the metadata embedded in a native module. InspectNative verifies the
 * artifacts, checks the descriptor against the manifest, then reads the bridge section from the
 * module, compares its digest, parses it and cross-checks capacities and counts.
 * EncodeNativeAdmission repeats the manifest checks and packs the descriptor behind four digests.
 * Encoding, decoding and identity checks share one table of string slots, so a layout change there
 * reaches all three.
 */
#include "core/native/descriptor.h"

#include <array>
#include <cstring>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/native/metadata_internal.h"

namespace pexo::native {
namespace {

// The explicit length keeps the trailing zero as the eighth byte of the magic; building the view
// from a plain C string would stop before it.
constexpr std::string_view kDescriptorMagic("PXPRES1\0", 8);
constexpr std::string_view kAdmissionMagic("PXADM01\0", 8);
constexpr uint32_t kStringCount = 8;
// Room for 64 hex digits and a terminating zero.
constexpr size_t kDigestSlot = 65;
// Follows the 16-byte admission header and four digest slots: 16 + 4 * 65 = 276.
constexpr size_t kDescriptorInAdmission = 276;

// Offsets of the descriptor's integers.
enum : size_t {
  // The first two offsets, 8 and 12, serve the admission header as well, so moving them changes
  // both records.
  kAbi = 8,
  kRecordSize = 12,
  kProtocol = 16,
  kStrings = 20,
  kSampleCapacity = 24,
  kFieldBytes = 28,
  kWidgetBytes = 32,
  kSignalCount = 36,
  kFieldCount = 40,
  kWidgetCount = 44,
  kPageCount = 48,
  kMachineCount = 52,
  kConnectionCount = 56,
};

// Position and size of a string in the record, with a pointer to the member it belongs to, so that
// one loop can encode or decode all of them.
struct Slot {
  size_t offset;
  size_t size;
  std::string NativeDescriptor::*field;
};

// The eight identity strings, in offset order.
constexpr std::array<Slot, 8> kSlots = {{
    {60, 65, &NativeDescriptor::engineId},
    {125, 65, &NativeDescriptor::abiId},
    {190, 65, &NativeDescriptor::controlContractId},
    {255, 65, &NativeDescriptor::presentationId},
    {320, 65, &NativeDescriptor::controlMapId},
    {385, 65, &NativeDescriptor::metadataSha256},
    {450, 129, &NativeDescriptor::projectId},
    {579, 129, &NativeDescriptor::profileId},
}};

// Little-endian whatever the host, and free of alignment needs: bytes 22 00 00 00 in hex give 34.
// Going through unsigned char prevents sign extension of bytes from 0x80 up. There is no bounds
// check, so callers test the record size first.
uint32_t Get32(std::string_view b, size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Put32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

// Writes `s` and its terminating zero into a zeroed slot, cut to fit.
void PutString(std::string& b, size_t at, size_t size, std::string_view s) {
  // Keeps the last byte of the slot for the terminator: a 200-byte project id in its 129-byte slot
  // is cut to 128 bytes. The cut counts bytes, not characters.
  s = s.substr(0, size - 1);
  std::memcpy(b.data() + at, s.data(), s.size());
}

// Clearing the lowest set bit leaves zero for a power of two: 512 & 511 is 0, but 768 & 767 is
// 512. Zero would pass that test too, so lo must be above 0.
bool PowerOfTwoIn(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi && (v & (v - 1)) == 0; }

// Accepts three capacity profiles. The smallest works with any protocol and allows 256, 512, 1024,
// 2048 or 4096 widget bytes; the middle one needs protocol 32 or later; the largest needs ABI 2
// with exactly protocol 34.
bool MatchesProfile(const NativeDescriptor& d) {
  if (d.sampleCapacity == 512 && d.fieldBytes == 1024 && PowerOfTwoIn(d.widgetBytes, 256, 4096)) return true;
  if (d.protocol >= 32 && d.sampleCapacity == 4096 && d.fieldBytes == 4096 && d.widgetBytes == 4096) return true;
  return d.abi == 2 && d.protocol == 34 && d.sampleCapacity == 8192 && d.fieldBytes == 4096 && d.widgetBytes == 4096;
}

// The slot holds exactly `want`, a zero byte and zeros after it.
bool SlotHolds(std::string_view b, const Slot& slot, std::string_view want) {
  const std::string_view area = b.substr(slot.offset, slot.size);
  const size_t nul = area.find('\0');
  // Refuses a slot without a terminator and also an empty string, so a manifest with an empty
  // identity can never match.
  if (nul == std::string_view::npos || nul == 0) return false;
  const std::string_view s = area.substr(0, nul);
  if (!ValidUtf8(s) || s != want) return false;
  // Bytes after the terminator must be zero, which leaves a given identity just one valid
  // encoding.
  return area.find_first_not_of('\0', nul) == std::string_view::npos;
}

bool IsDigestForm(std::string_view s) { return IsLowerHex64(s); }

Status CheckManifestIdentities(std::string_view b, const NativeManifest& manifest) {
  const NativeManifest::Native& n = *manifest.native;
  // The order must mirror kSlots, since the loop pairs the two by index. The caller has already
  // made sure that manifest.native is set.
  const std::array<const std::string*, 8> want = {&n.engineId,      &n.abiId,          &manifest.controlContractId,
                                                  &n.presentationId, &n.controlMapId,  &n.metadataSha256,
                                                  &manifest.projectId, &manifest.profileId};
  for (size_t i = 0; i < kSlots.size(); ++i) {
    if (!SlotHolds(b, kSlots[i], *want[i])) return Error("native compiled descriptor identity differs");
  }
  return Status();
}

// Reads the whole of a file, failing when it holds more than `limit` bytes.
Result<std::string> ReadUpTo(RandomAccessReader& r, size_t limit) {
  // One byte more than the limit, so that a longer file yields limit + 1 bytes and the caller can
  // tell by the size.
  std::string out(limit + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    // A read may deliver fewer bytes than asked for, so reading goes on until the buffer is full
    // or a read returns nothing.
    PEXO_ASSIGN_OR_RETURN(size_t n, r.ReadAt(out.data() + got, out.size() - got, got));
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

}  // namespace

// Returns the first match, or null. The pointer refers into the artifacts list and is valid only
// while that list is unchanged.
const NativeArtifact* NativeManifest::Artifact(std::string_view path) const {
  for (const NativeArtifact& a : artifacts) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

// Performs no validation and silently shortens strings that are too long. The zero fill supplies
// terminators and padding, which SlotHolds later insists on.
std::string EncodeNativeDescriptor(const NativeDescriptor& d) {
  std::string b(kDescriptorBytes, '\0');
  std::memcpy(b.data(), kDescriptorMagic.data(), kDescriptorMagic.size());
  Put32(b, kAbi, d.abi);
  Put32(b, kRecordSize, kDescriptorBytes);
  Put32(b, kProtocol, d.protocol);
  Put32(b, kStrings, kStringCount);
  Put32(b, kSampleCapacity, d.sampleCapacity);
  Put32(b, kFieldBytes, d.fieldBytes);
  Put32(b, kWidgetBytes, d.widgetBytes);
  Put32(b, kSignalCount, d.signalCount);
  Put32(b, kFieldCount, d.fieldCount);
  Put32(b, kWidgetCount, d.widgetCount);
  Put32(b, kPageCount, d.pageCount);
  Put32(b, kMachineCount, d.machineCount);
  Put32(b, kConnectionCount, d.connectionCount);
  for (const Slot& s : kSlots) PutString(b, s.offset, s.size, d.*s.field);
  return b;
}

// Only the length is checked here. The magic, the stored record size and the string count are left
// to ValidateNativeDescriptor.
Result<NativeDescriptor> DecodeNativeDescriptor(std::string_view b) {
  if (b.size() != kDescriptorBytes) return Error("native compiled descriptor header differs");
  NativeDescriptor d;
  d.abi = Get32(b, kAbi);
  d.protocol = Get32(b, kProtocol);
  d.sampleCapacity = Get32(b, kSampleCapacity);
  d.fieldBytes = Get32(b, kFieldBytes);
  d.widgetBytes = Get32(b, kWidgetBytes);
  d.signalCount = Get32(b, kSignalCount);
  d.fieldCount = Get32(b, kFieldCount);
  d.widgetCount = Get32(b, kWidgetCount);
  d.pageCount = Get32(b, kPageCount);
  d.machineCount = Get32(b, kMachineCount);
  d.connectionCount = Get32(b, kConnectionCount);
  for (const Slot& s : kSlots) {
    const std::string_view area = b.substr(s.offset, s.size);
    // Without a zero byte, find returns npos and substr takes the whole slot, so decoding never
    // reads past it.
    d.*s.field = std::string(area.substr(0, area.find('\0')));
  }
  return d;
}

Status ValidateNativeDescriptor(std::string_view b, const NativeManifest& manifest) {
  // The length comparison comes first, so the fixed offsets read afterwards all lie inside the
  // record.
  if (b.size() != kDescriptorBytes || b.substr(0, kDescriptorMagic.size()) != kDescriptorMagic ||
      !manifest.native.has_value()) {
    return Error("native compiled descriptor header differs");
  }
  PEXO_ASSIGN_OR_RETURN(NativeDescriptor d, DecodeNativeDescriptor(b));
  const NativeManifest::Native& n = *manifest.native;
  // Besides agreeing with the manifest, each count of signals, fields and widgets must fit its own
  // capacity, while pages, machines and connections have fixed limits.
  if (d.abi != n.abi || d.protocol != n.protocol || Get32(b, kRecordSize) != kDescriptorBytes ||
      Get32(b, kStrings) != kStringCount || !MatchesProfile(d) || d.signalCount > d.sampleCapacity ||
      d.fieldCount > d.fieldBytes || d.widgetCount > d.widgetBytes || d.pageCount > 4096 || d.machineCount > 64 ||
      d.connectionCount > 64) {
    return Error("native compiled descriptor ABI/counts differ");
  }
  return CheckManifestIdentities(b, manifest);
}

Status ValidateNativeDescriptorModel(std::string_view b, const Metadata& m) {
  PEXO_ASSIGN_OR_RETURN(NativeDescriptor d, DecodeNativeDescriptor(b));
  const bool numeric = ListsWord(m, FeatureWord(Feature::kNumericTransform));
  const bool fixed = ListsWord(m, FeatureWord(Feature::kFixedNativeCapacity));
  const bool extended = ListsWord(m, FeatureWord(Feature::kExtendedNativeCapacity));
  const bool adaptive = ListsWord(m, FeatureWord(Feature::kAdaptiveWidgetCapacity));
  // Works both ways: ABI 2 without the numeric word fails, and so does the word with another ABI.
  if ((d.abi == 2) != numeric) return Error("native presentation ABI/numeric feature differs");
  const bool fixed_profile = d.sampleCapacity == 4096 && d.fieldBytes == 4096 && d.widgetBytes == 4096;
  const bool extended_profile = d.abi == 2 && d.protocol == 34 && d.sampleCapacity == 8192 && d.fieldBytes == 4096 &&
                                d.widgetBytes == 4096;
  const Abi& abi = m.abi;
  const int64_t sample = abi.Size("sample");
  // Profiles and feature words must imply each other, so a 4096-sample profile without its word is
  // refused just like the word without the profile. Snapshot widths must follow as well: 8192
  // samples of 136 bytes need 1114112 bytes. A sample size of zero is excluded because zero would
  // equal a zero width.
  const bool ok = fixed_profile == fixed && extended_profile == extended &&
                  (!extended || (m.protocol == 34 && !fixed && !adaptive)) && (!fixed || m.protocol >= 32) &&
                  sample > 0 && SatMul(d.sampleCapacity, sample) == abi.Width("snapshot", "samples") &&
                  int64_t{d.fieldBytes} == abi.Width("snapshot", "fields") &&
                  int64_t{d.widgetBytes} == abi.Width("snapshot", "widgets");
  if (!ok) return Error("native compiled descriptor/bridge capacity feature differs");
  return Status();
}

Result<InspectedNative> InspectNative(const Context& ctx, NativeDirectory& directory, const NativeManifest& manifest) {
  if (!manifest.validated || !manifest.native.has_value() || manifest.platform != "linux-amd64") {
    return Error("qualified Linux native presentation manifest required");
  }
  const NativeManifest::Native& n = *manifest.native;
  std::vector<const std::string*> paths = {&n.enginePath, &n.launcherPath, &n.modulePath, &n.metadataPath};
  for (const std::string& library : n.libraries) paths.push_back(&library);
  for (const std::string* path : paths) {
    const NativeArtifact* artifact = manifest.Artifact(*path);
    if (artifact == nullptr) return Error("native artifact missing from the manifest: " + Quote(*path));
    // All artifacts are verified before the descriptor or the module is opened below.
    PEXO_RETURN_IF_ERROR(directory.Verify(ctx, *artifact));
  }
  // The lookup cannot return null here, because the loop above has already found this path.
  if (manifest.Artifact(n.metadataPath)->bytes != static_cast<int64_t>(kDescriptorBytes)) {
    return Error("native compiled descriptor size differs");
  }

  std::string descriptor;
  {
    Result<std::unique_ptr<RandomAccessReader>> file = directory.Open(ctx, n.metadataPath);
    // A failed open is turned into a failed read, so both end in the same message on the next
    // line.
    Result<std::string> bytes = file.ok() ? ReadUpTo(**file, kDescriptorBytes) : Result<std::string>(file.status());
    if (!bytes.ok() || bytes->size() != kDescriptorBytes) return Error("bounded native compiled descriptor required");
    descriptor = std::move(bytes).value();
  }
  PEXO_RETURN_IF_ERROR(ValidateNativeDescriptor(descriptor, manifest));

  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessReader> module, directory.Open(ctx, n.modulePath));
  PEXO_ASSIGN_OR_RETURN(ElfFile elf, ReadElf(*module, kBridgeSection));
  if (elf.elf_class != kElfClass64 || elf.data != kElfDataLittle || elf.type != kElfTypeShared ||
      elf.machine != kElfMachineX8664) {
    return Error("native presentation ELF target differs");
  }
  // The size is bounded before it is used to allocate the buffer. Compressed sections are refused
  // because the raw bytes are hashed and parsed as they stand.
  if (!elf.section.has_value() || elf.section->type != kSectionProgbits ||
      (elf.section->flags & kSectionCompressed) != 0 || elf.section->size == 0 ||
      elf.section->size > kMaxBridgeBytes) {
    return Error("bounded uncompressed native bridge section required");
  }
  InspectedNative out;
  out.bridge.resize(static_cast<size_t>(elf.section->size));
  {
    Result<size_t> got = module->ReadAt(out.bridge.data(), out.bridge.size(), elf.section->offset);
    if (!got.ok() || *got != out.bridge.size()) return Error("native bridge section changed");
  }
  // The digest is compared before parsing, so the parser sees only bytes that match the manifest,
  // even if the file changed after it was verified.
  if (Sha256Hex(out.bridge) != n.metadataSha256) return Error("native bridge checksum differs");
  PEXO_RETURN_IF_ERROR(ParseMetadata(out.bridge, out.metadata));
  PEXO_RETURN_IF_ERROR(ValidateNativeDescriptorModel(descriptor, out.metadata));

  const Metadata& m = out.metadata;
  PEXO_ASSIGN_OR_RETURN(NativeDescriptor d, DecodeNativeDescriptor(descriptor));
  // The descriptor's counts must equal what the parsed metadata really contains. They are widened
  // to signed 64 bits so that no comparison mixes signs.
  if (m.protocol != int64_t{n.protocol} || m.projectId != manifest.projectId ||
      int64_t{d.signalCount} != static_cast<int64_t>(m.signals.size()) ||
      int64_t{d.fieldCount} != static_cast<int64_t>(m.fields.size()) || int64_t{d.widgetCount} != m.counts.widgets ||
      int64_t{d.pageCount} != m.counts.pages || int64_t{d.machineCount} != static_cast<int64_t>(m.machines.size()) ||
      int64_t{d.connectionCount} != m.counts.connections) {
    return Error("native compiled descriptor/bridge scope differs");
  }
  return out;
}

// The abi argument goes into the admission header as given; it is not compared with the
// descriptor's own ABI.
Result<std::string> EncodeNativeAdmission(std::string_view descriptor, std::string_view release_sha256, uint32_t abi,
                                          const NativeManifest& manifest) {
  if (!manifest.validated || !IsDigestForm(release_sha256)) {
    return Error("validated presentation and release SHA256 required");
  }
  PEXO_RETURN_IF_ERROR(ValidateNativeDescriptor(descriptor, manifest));
  const NativeManifest::Native& n = *manifest.native;
  const NativeArtifact* engine = manifest.Artifact(n.enginePath);
  const NativeArtifact* module = manifest.Artifact(n.modulePath);
  const NativeArtifact* meta = manifest.Artifact(n.metadataPath);
  // Ties the descriptor to the manifest entry by length and digest, since matching fields alone
  // would not prove that these are the listed bytes.
  if (engine == nullptr || module == nullptr || meta == nullptr ||
      meta->bytes != static_cast<int64_t>(descriptor.size()) || Sha256Hex(descriptor) != meta->sha256) {
    return Error("native admission descriptor checksum differs");
  }
  std::string b(kAdmissionBytes, '\0');
  std::memcpy(b.data(), kAdmissionMagic.data(), kAdmissionMagic.size());
  Put32(b, kAbi, abi);
  Put32(b, kRecordSize, kAdmissionBytes);
  size_t at = 16;
  // The order is part of the format: engine at 16, module at 81, metadata at 146 and release at
  // 211, ending at 276 where the descriptor begins.
  for (std::string_view digest : {std::string_view(engine->sha256), std::string_view(module->sha256),
                                  std::string_view(meta->sha256), release_sha256}) {
    PutString(b, at, kDigestSlot, digest);
    at += kDigestSlot;
  }
  std::memcpy(b.data() + kDescriptorInAdmission, descriptor.data(), descriptor.size());
  return b;
}

Result<std::string> EncodeNativeViewerAdmission(std::string_view descriptor, std::string_view release_sha256,
                                                const NativeManifest& manifest) {
  // Checked here because the ABI is read from manifest.native to form the call's argument, before
  // the callee can run its own checks.
  if (!manifest.native.has_value()) return Error("native presentation manifest required");
  return EncodeNativeAdmission(descriptor, release_sha256, manifest.native->abi, manifest);
}

}  // namespace pexo::native
