/*
 * Exercises encoding, decoding and validating the descriptor, and building the admission record,
 * all in memory. MakeRelease gives a test a descriptor, manifest and bridge that agree; the test
 * then alters one side and compares the status text with the exact message it expects, an empty
 * text meaning success. Validation runs on encoded bytes, so a changed field takes effect only
 * after DescriptorBytes is called again. Layout is checked at fixed offsets, because a round trip
 * alone would not notice encoder and decoder moving a field together.
 */
#include "core/native/descriptor.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base/sha256.h"
#include "core/native/testing/native_release.h"

namespace pexo::native {
namespace {

using testing::Build;
using testing::Hex64;
using testing::Json;
using testing::MakeRelease;
using testing::NativeRelease;

// Success becomes the empty string, so a table row needs just one `want` for both outcomes.
std::string Message(const Status& s) { return s.ok() ? std::string() : s.text(); }

// Overwrites four bytes in place, lowest first: 709 is 0x2c5 and becomes c5 02 00 00. It reaches
// the record size and string count, which NativeDescriptor has no fields for. The string must
// already hold at + 4 bytes.
void Put32(std::string& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(NativeDescriptor, LayoutIsByteExactAndRoundTrips) {
  const NativeRelease r = MakeRelease(Build(34));
  const std::string b = r.DescriptorBytes();
  ASSERT_EQ(b.size(), 708u);
  // The explicit length keeps the NUL in the expected value; without it the string would end at
  // the first zero byte.
  EXPECT_EQ(b.substr(0, 8), std::string("PXPRES1\0", 8));
  EXPECT_EQ(b.substr(8, 4), std::string("\x02\0\0\0", 4));     // ABI
  EXPECT_EQ(b.substr(12, 4), std::string("\xc4\x02\0\0", 4));  // 708
  EXPECT_EQ(b.substr(16, 4), std::string("\x22\0\0\0", 4));    // protocol 34
  EXPECT_EQ(b.substr(20, 4), std::string("\x08\0\0\0", 4));    // eight strings
  // Magic, four header words and nine capacities and counts take 8 + 13 * 4 = 60 bytes. Six slots
  // of 65 follow, up to 60 + 6 * 65 = 450, then two of 129, at 450 and 579, which end at 708.
  EXPECT_EQ(b.substr(60, 65), Hex64('1') + std::string(1, '\0'));
  EXPECT_EQ(b.substr(450, 8), std::string("plant-a\0", 8));
  EXPECT_EQ(b.substr(579, 8), std::string("panel-1\0", 8));
  Result<NativeDescriptor> d = DecodeNativeDescriptor(b);
  ASSERT_TRUE(d.ok());
  // Comparing the re-encoded bytes also covers the fields that have no offset check above.
  EXPECT_EQ(EncodeNativeDescriptor(*d), b);
  EXPECT_EQ(Message(ValidateNativeDescriptor(b, r.manifest)), "");
}

// Each row breaks one rule, or stays just inside it, and the message shows which group of checks
// refused: header, counts or identity.
TEST(NativeDescriptor, ValidationAgainstTheManifest) {
  const char* kHeader = "native compiled descriptor header differs";
  const char* kCounts = "native compiled descriptor ABI/counts differ";
  const char* kIdentity = "native compiled descriptor identity differs";
  struct Case {
    const char* name;
    int protocol;
    std::function<void(NativeRelease&, std::string&)> mutate;
    std::string want;
  };
  // Builds a mutation that sets one field and encodes again. It captures by value because the
  // returned lambda outlives this call. The fresh encoding replaces `b`, so a byte patch made
  // earlier would be lost.
  auto field = [](uint32_t NativeDescriptor::*f, uint32_t v) {
    return [=](NativeRelease& r, std::string& b) {
      r.descriptor.*f = v;
      b = r.DescriptorBytes();
    };
  };
  // Capacities are judged as a set, so they change together. The rows show 512/1024 with 256, 1024
  // or 4096 widget bytes passing at protocol 31, 4096/4096/4096 passing at 32 but not 31, and
  // 8192/4096/4096 passing at 34 but not 33.
  auto capacities = [](uint32_t samples, uint32_t fields, uint32_t widgets) {
    return [=](NativeRelease& r, std::string& b) {
      r.descriptor.sampleCapacity = samples;
      r.descriptor.fieldBytes = fields;
      r.descriptor.widgetBytes = widgets;
      b = r.DescriptorBytes();
    };
  };
  const Case cases[] = {
      {"707 bytes", 34, [](NativeRelease&, std::string& b) { b.pop_back(); }, kHeader},
      {"709 bytes", 34, [](NativeRelease&, std::string& b) { b.push_back('\0'); }, kHeader},
      {"another magic", 34, [](NativeRelease&, std::string& b) { b[6] = '2'; }, kHeader},
      {"manifest without a native part", 34, [](NativeRelease& r, std::string&) { r.manifest.native.reset(); },
       kHeader},
      {"another ABI", 34, field(&NativeDescriptor::abi, 1), kCounts},
      {"another protocol", 34, field(&NativeDescriptor::protocol, 33), kCounts},
      {"record size 709", 34, [](NativeRelease&, std::string& b) { Put32(b, 12, 709); }, kCounts},
      {"seven strings", 34, [](NativeRelease&, std::string& b) { Put32(b, 20, 7); }, kCounts},
      {"base widgets 256", 31, capacities(512, 1024, 256), ""},
      {"base widgets 1024", 31, capacities(512, 1024, 1024), ""},
      {"base widgets 4096", 31, capacities(512, 1024, 4096), ""},
      {"base widgets 768", 31, capacities(512, 1024, 768), kCounts},
      {"base widgets 8192", 31, capacities(512, 1024, 8192), kCounts},
      {"fixed at protocol 31", 31, capacities(4096, 4096, 4096), kCounts},
      {"fixed at protocol 32", 32, capacities(4096, 4096, 4096), ""},
      {"extended at ABI 2 protocol 34", 34, capacities(8192, 4096, 4096), ""},
      {"extended at protocol 33", 33, capacities(8192, 4096, 4096), kCounts},
      {"more signals than samples", 34, field(&NativeDescriptor::signalCount, 513), kCounts},
      {"more widgets than widget bytes", 34, field(&NativeDescriptor::widgetCount, 257), kCounts},
      {"4097 pages", 34, field(&NativeDescriptor::pageCount, 4097), kCounts},
      {"65 machines", 34, field(&NativeDescriptor::machineCount, 65), kCounts},
      {"65 connections", 34, field(&NativeDescriptor::connectionCount, 65), kCounts},
      {"a stray byte after a terminator", 34, [](NativeRelease&, std::string& b) { b[450 + 10] = 'x'; }, kIdentity},
      {"a slot filled to its end", 34,
       [](NativeRelease& r, std::string& b) {
         // Manifest and descriptor hold the same 65 characters, so a plain comparison would pass.
         // The refusal comes from the slot having no room left for its NUL.
         r.manifest.native->engineId = std::string(65, 'e');
         b.replace(60, 65, std::string(65, 'e'));
       },
       kIdentity},
      {"an empty slot", 34,
       [](NativeRelease& r, std::string& b) {
         // Both sides are empty and therefore equal, which shows that an empty identity is refused
         // for itself. The slot is the fifth: 60 + 4 * 65 = 320.
         r.manifest.native->controlMapId.clear();
         b.replace(320, 65, std::string(65, '\0'));
       },
       kIdentity},
      {"another profile", 34, [](NativeRelease& r, std::string&) { r.manifest.profileId = "panel-2"; }, kIdentity},
      {"a project of invalid UTF-8", 34,
       [](NativeRelease& r, std::string& b) {
         // The bad byte 0xff goes into both sides, so they agree and the encoding of the text is
         // what gets refused.
         r.manifest.projectId = "plant-\xff";
         r.descriptor.projectId = r.manifest.projectId;
         b = r.DescriptorBytes();
       },
       kIdentity},
      {"a project of 128 bytes", 34,
       [](NativeRelease& r, std::string& b) {
         // The longest project that fits: 128 characters and one NUL fill the 129-byte slot.
         r.manifest.projectId = std::string(128, 'p');
         r.descriptor.projectId = r.manifest.projectId;
         b = r.DescriptorBytes();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new release for each row keeps one mutation from leaking into the next.
    NativeRelease r = MakeRelease(Build(c.protocol));
    // Protocols below 33 go with ABI 1. Descriptor and manifest must both change, and before the
    // encoding below, or the row would fail on the ABI instead of on its own mutation.
    if (c.protocol < 33) r.descriptor.abi = r.manifest.native->abi = 1;
    std::string b = r.DescriptorBytes();
    // Runs after encoding, so a row that changes just the manifest leaves the descriptor bytes as
    // they were.
    c.mutate(r, b);
    EXPECT_EQ(Message(ValidateNativeDescriptor(b, r.manifest)), c.want);
  }
}

// Checks the descriptor against the parsed bridge metadata. Build's protocol and features shape
// both sides alike; a mutation then pulls them apart.
TEST(NativeDescriptor, ValidationAgainstTheMetadata) {
  const char* kNumeric = "native presentation ABI/numeric feature differs";
  const char* kCapacity = "native compiled descriptor/bridge capacity feature differs";
  struct Case {
    const char* name;
    int protocol;
    std::vector<std::string> features;
    std::function<void(NativeDescriptor&, Metadata&)> mutate;
    std::string want;
  };
  const Case cases[] = {
      {"agreeing", 34, {}, nullptr, ""},
      {"fixed profile", 32, {"fixed-native-capacity-v1"}, nullptr, ""},
      {"extended profile", 34, {"extended-native-capacity-v1"}, nullptr, ""},
      {"ABI 1 with the numeric word", 33, {}, [](NativeDescriptor& d, Metadata&) { d.abi = 1; }, kNumeric},
      {"ABI 2 without the numeric word", 32, {}, [](NativeDescriptor& d, Metadata&) { d.abi = 2; }, kNumeric},
      {"fixed capacities without the fixed word", 32, {},
       [](NativeDescriptor& d, Metadata&) { d.sampleCapacity = d.fieldBytes = d.widgetBytes = 4096; }, kCapacity},
      {"fixed word with base capacities", 32, {"fixed-native-capacity-v1"},
       [](NativeDescriptor& d, Metadata&) {
         // widgetBytes keeps the value of the fixed release; moving the other two is enough to
         // leave the profile that the fixed word demands.
         d.sampleCapacity = 512;
         d.fieldBytes = 1024;
       },
       kCapacity},
      {"extended word with adaptive", 34, {"extended-native-capacity-v1"},
       [](NativeDescriptor&, Metadata& m) { m.requiredFeatures.push_back("adaptive-widget-capacity-v1"); }, kCapacity},
      {"samples of another capacity", 34, {},
       [](NativeDescriptor&, Metadata& m) { m.abi.structs["snapshot"].fields["samples"].bytes -= 128; }, kCapacity},
      {"sample structure missing", 34, {}, [](NativeDescriptor&, Metadata& m) { m.abi.structs.erase("sample"); },
       kCapacity},
      {"widget bytes apart from the snapshot", 34, {}, [](NativeDescriptor& d, Metadata&) { d.widgetBytes = 512; },
       kCapacity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeRelease r = MakeRelease(Build(c.protocol, c.features));
    // The mutation below works on parsed metadata rather than on the JSON, so the parser cannot
    // refuse the disagreement before the check under test sees it.
    Result<Metadata> m = ParseMetadata(r.bridge);
    ASSERT_TRUE(m.ok()) << m.status().text();
    // Rows without a mutation hold an empty std::function, and calling one throws.
    if (c.mutate) c.mutate(r.descriptor, *m);
    EXPECT_EQ(Message(ValidateNativeDescriptorModel(r.DescriptorBytes(), *m)), c.want);
  }
}

// Adds a module artifact with placeholder content. Admission uses the digest the manifest records
// for the module, so no real ELF file is needed here.
NativeRelease WithModule(NativeRelease r) {
  r.SetArtifact(r.manifest.native->modulePath, "module bytes");
  return r;
}

TEST(NativeAdmission, RecordIsByteExactAndDeterministic) {
  const NativeRelease r = WithModule(MakeRelease(Build(34)));
  const std::string descriptor = r.DescriptorBytes();
  const std::string release = Hex64('r');
  Result<std::string> a = EncodeNativeAdmission(descriptor, release, 1, r.manifest);
  ASSERT_TRUE(a.ok()) << a.status().text();
  // After 16 bytes of magic, ABI and size come four 65-byte digest slots, 16 + 4 * 65 = 276, and
  // then the whole descriptor, 276 + 708 = 984.
  ASSERT_EQ(a->size(), 984u);
  EXPECT_EQ(a->substr(0, 8), std::string("PXADM01\0", 8));
  EXPECT_EQ(a->substr(8, 4), std::string("\x01\0\0\0", 4));
  EXPECT_EQ(a->substr(12, 4), std::string("\xd8\x03\0\0", 4));  // 984
  const NativeManifest& m = r.manifest;
  EXPECT_EQ(a->substr(16, 65), m.Artifact(m.native->enginePath)->sha256 + std::string(1, '\0'));
  EXPECT_EQ(a->substr(81, 65), Sha256Hex("module bytes") + std::string(1, '\0'));
  EXPECT_EQ(a->substr(146, 65), Sha256Hex(descriptor) + std::string(1, '\0'));
  EXPECT_EQ(a->substr(211, 65), release + std::string(1, '\0'));
  EXPECT_EQ(a->substr(276), descriptor);
  Result<std::string> again = EncodeNativeAdmission(descriptor, release, 1, r.manifest);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *a);

  Result<std::string> viewer = EncodeNativeViewerAdmission(descriptor, release, r.manifest);
  ASSERT_TRUE(viewer.ok());
  // The viewer record takes ABI 2 from the manifest, whereas the first record was asked for ABI 1.
  // Just bytes 8 to 11 may differ, so everything from 12 on must match.
  EXPECT_EQ(viewer->substr(8, 4), std::string("\x02\0\0\0", 4));
  EXPECT_EQ(viewer->substr(12), a->substr(12));
}

TEST(NativeAdmission, Refusals) {
  NativeRelease r = WithModule(MakeRelease(Build(34)));
  const std::string descriptor = r.DescriptorBytes();
  const std::string release = Hex64('r');
  std::string upper = release;
  // The digest differs from the accepted one in letter case alone. The cast is needed because
  // toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor, upper, 1, r.manifest).status()),
            "validated presentation and release SHA256 required");
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor, release.substr(1), 1, r.manifest).status()),
            "validated presentation and release SHA256 required");
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor.substr(1), release, 1, r.manifest).status()),
            "native compiled descriptor header differs");
  // Adding the char '\0' really appends a byte, giving 709.
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor + '\0', release, 1, r.manifest).status()),
            "native compiled descriptor header differs");

  NativeRelease other = r;
  // The descriptor itself stays valid; what changes is the digest the manifest records for it, so
  // the two no longer match.
  other.SetArtifact(r.manifest.native->metadataPath, descriptor + "x");
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor, release, 1, other.manifest).status()),
            "native admission descriptor checksum differs");
  other = r;
  other.manifest.validated = false;
  EXPECT_EQ(Message(EncodeNativeAdmission(descriptor, release, 1, other.manifest).status()),
            "validated presentation and release SHA256 required");
  other = r;
  other.manifest.native.reset();
  EXPECT_EQ(Message(EncodeNativeViewerAdmission(descriptor, release, other.manifest).status()),
            "native presentation manifest required");
}

}  // namespace
}  // namespace pexo::native
