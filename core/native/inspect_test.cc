/*
 * Runs InspectNative on a release written to a temporary directory, with a real shared object
 * built by g++ and given its bridge section by objcopy, so both tools must be installed. SetUp
 * writes the release's files and a plain module; a test then installs a module, may patch its
 * bytes, and calls Inspect, which returns the error text or an empty string. The manifest in
 * `release_` carries artifact digests, so a file changed on disk has to be recorded again, or the
 * artifact check refuses it before the check under test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/sha256.h"
#include "core/native/descriptor.h"
#include "core/native/platform_directory.h"
#include "core/native/testing/native_release.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::native {
namespace {

namespace fs = std::filesystem;
using testing::Build;
using testing::Json;
using testing::MakeRelease;
using testing::NativeRelease;

constexpr const char* kRoot = "C:\\ProgramData\\Pexo\\presentation";

// A file that cannot be opened reads as an empty string; no error is raised.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spill(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Finds the section header of `name` in a 64-bit little-endian ELF image and
// returns its offset in the file, or 0.
size_t SectionHeader(const std::string& elf, const std::string& name) {
  // The casts keep bytes of 0x80 and above from being sign-extended into a wrong value.
  auto u16 = [&](size_t at) {
    return static_cast<size_t>(static_cast<uint8_t>(elf[at]) | static_cast<uint8_t>(elf[at + 1]) << 8);
  };
  auto u64 = [&](size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, elf.data() + at, 8);
    return static_cast<size_t>(v);
  };
  const size_t shoff = u64(40);
  const size_t count = u16(60);
  // The header word at 62 is the index of the name table's section. Its header lies index * 64
  // bytes into the table, and the file offset of its content is 24 bytes into that.
  const size_t strtab = u64(shoff + u16(62) * 64 + 24);
  for (size_t i = 0; i < count; ++i) {
    const size_t h = shoff + i * 64;
    uint32_t n = 0;
    std::memcpy(&n, elf.data() + h, 4);
    if (std::strcmp(elf.c_str() + strtab + n, name.c_str()) == 0) return h;
  }
  // Offset 0 is the file header, so it can stand for not found. Callers that patch relative to the
  // result need the section to exist, or they would alter the file header instead.
  return 0;
}

class NativeInspection : public ::testing::Test {
 protected:
  void SetUp() override {
    release_ = MakeRelease(Build(34, {"page-scoped-telemetry-v1", "widget-tabs-v1"}));
    // Tests write through this host path, while PlatformNativeDirectory is given kRoot; both lead
    // to the same directory.
    dir_ = host_.HostPath(kRoot);
    work_ = host_.root() + "/build";
    fs::create_directories(work_);
    Spill(work_ + "/module.cc", "extern \"C\" int pexo_module_entry() { return 34; }\n");
    ASSERT_EQ(Shell("g++ -shared -fPIC -o " + work_ + "/plain.so " + work_ + "/module.cc"), 0);
    for (const auto& [path, content] : release_.files) Spill(dir_ + "/" + path, content);
  }

  // Builds the module with `bridge` as its section and records it.
  void InstallModule(const std::string& bridge) {
    Spill(work_ + "/bridge.json", bridge);
    const std::string module = dir_ + "/" + release_.manifest.native->modulePath;
    fs::create_directories(fs::path(module).parent_path());
    // Starts from plain.so each time, so sections and patches of an earlier install do not pile
    // up.
    const std::string add = "objcopy --add-section .pexo.native=" + work_ + "/bridge.json ";
    ASSERT_EQ(Shell(add + work_ + "/plain.so " + module), 0);
    Record(module);
  }
  // Updates the manifest to the module's present content, so that a patched module still passes
  // the artifact check and reaches the ELF checks.
  void Record(const std::string& module) { release_.SetArtifact(release_.manifest.native->modulePath, Slurp(module)); }
  std::string ModulePath() const { return dir_ + "/" + release_.manifest.native->modulePath; }

  // Rewrites bytes of the installed module and records the result.
  void Patch(const std::function<void(std::string&)>& edit) {
    std::string elf = Slurp(ModulePath());
    edit(elf);
    Spill(ModulePath(), elf);
    Record(ModulePath());
  }

  std::string Inspect(NativeDirectory* directory = nullptr) {
    PlatformNativeDirectory files(kRoot);
    Result<InspectedNative> r = InspectNative(Context::Background(), directory ? *directory : files, release_.manifest);
    if (r.ok()) {
      // Set on success only; after a refusal both members keep what an earlier call left.
      bridge_ = r->bridge;
      metadata_ = r->metadata;
    }
    return r.ok() ? std::string() : r.status().text();
  }

  win::testing::TempHost host_;
  NativeRelease release_;
  std::string dir_;
  std::string work_;
  std::string bridge_;
  Metadata metadata_;
};

TEST_F(NativeInspection, ReadsTheBridgeOfABuiltModule) {
  InstallModule(release_.bridge);
  ASSERT_EQ(Inspect(), "");
  EXPECT_EQ(bridge_, release_.bridge);
  EXPECT_EQ(metadata_.protocol, 34);
  EXPECT_EQ(metadata_.projectId, "plant-a");
  ASSERT_TRUE(metadata_.tabTelemetry.has_value());
}

TEST_F(NativeInspection, RefusesModulesWithoutABoundedBridge) {
  const char* kBounded = "bounded uncompressed native bridge section required";
  {
    SCOPED_TRACE("no section");
    Spill(ModulePath(), Slurp(work_ + "/plain.so"));
    Record(ModulePath());
    EXPECT_EQ(Inspect(), kBounded);
  }
  {
    SCOPED_TRACE("empty section");
    InstallModule("");
    EXPECT_EQ(Inspect(), kBounded);
  }
  {
    SCOPED_TRACE("section without contents");
    InstallModule(release_.bridge);
    Patch([](std::string& elf) { elf[SectionHeader(elf, ".pexo.native") + 4] = 8; });  // SHT_NOBITS
    EXPECT_EQ(Inspect(), kBounded);
  }
  {
    SCOPED_TRACE("compressed section");
    InstallModule(release_.bridge);
    // The flags start 8 bytes into the header. 0x800 is 0x08 in their second byte, hence offset 9.
    Patch([](std::string& elf) { elf[SectionHeader(elf, ".pexo.native") + 9] |= 0x08; });  // SHF_COMPRESSED
    EXPECT_EQ(Inspect(), kBounded);
  }
  {
    SCOPED_TRACE("section above 4 MiB");
    // Pads with spaces to 4194305 bytes, one more than the limit.
    InstallModule(release_.bridge + std::string(kMaxBridgeBytes + 1 - release_.bridge.size(), ' '));
    EXPECT_EQ(Inspect(), kBounded);
  }
  {
    SCOPED_TRACE("section past the end of the file");
    InstallModule(release_.bridge);
    Patch([](std::string& elf) {
      const size_t h = SectionHeader(elf, ".pexo.native");
      // Leaves 10 bytes of file after the new offset while the header still claims the full size.
      // ReadElf accepts that, and the refusal comes when the content is read.
      const uint64_t offset = elf.size() - 10;
      std::memcpy(elf.data() + h + 24, &offset, 8);
    });
    EXPECT_EQ(Inspect(), "native bridge section changed");
  }
}

TEST_F(NativeInspection, RefusesOtherTargets) {
  // Offsets into the file header: class at 4, byte order at 5, and the low bytes of type at 16 and
  // machine at 18. These files still parse, so the error is about the target, not a malformed
  // file.
  const struct {
    const char* name;
    size_t at;
    char value;
  } cases[] = {{"32-bit class", 4, 1}, {"big-endian", 5, 2}, {"an executable", 16, 2}, {"another machine", 18, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallModule(release_.bridge);
    Patch([&](std::string& elf) { elf[c.at] = c.value; });
    EXPECT_EQ(Inspect(), "native presentation ELF target differs");
  }
  InstallModule(release_.bridge);
  Patch([](std::string& elf) { elf[1] = 'X'; });
  EXPECT_NE(Inspect().find("malformed ELF"), std::string::npos);
}

TEST_F(NativeInspection, RefusesDisagreements) {
  {
    SCOPED_TRACE("bridge other than the manifest's digest");
    // A trailing space leaves the JSON meaning alone but changes the digest, which shows that the
    // exact bytes are compared.
    InstallModule(release_.bridge + " ");
    EXPECT_EQ(Inspect(), "native bridge checksum differs");
  }
  {
    SCOPED_TRACE("descriptor signal count apart from the bridge");
    InstallModule(release_.bridge);
    release_.descriptor.signalCount = 3;
    Spill(dir_ + "/" + release_.manifest.native->metadataPath, release_.DescriptorBytes());
    // Without this the changed file would fail as an artifact, and the comparison with the bridge
    // would not be reached.
    release_.SetArtifact(release_.manifest.native->metadataPath, release_.DescriptorBytes());
    EXPECT_EQ(Inspect(), "native compiled descriptor/bridge scope differs");
  }
  {
    SCOPED_TRACE("manifest of another platform");
    // The descriptor from the block above is still wrong, so this message also shows that the
    // platform is checked first.
    release_.manifest.platform = "windows-amd64";
    EXPECT_EQ(Inspect(), "qualified Linux native presentation manifest required");
  }
}

TEST_F(NativeInspection, PassesOnMetadataAndArtifactErrors) {
  {
    SCOPED_TRACE("bridge metadata refused");
    Json doc = Build(34, {"page-scoped-telemetry-v1", "widget-tabs-v1"});
    doc["tabTelemetry"][0]["page"] = 7;
    // Rebuilding the release gives the manifest the digest of the altered bridge, so the bridge
    // passes the checksum and is refused by the metadata parser. The files are written again to
    // match.
    release_ = MakeRelease(doc);
    for (const auto& [path, content] : release_.files) Spill(dir_ + "/" + path, content);
    InstallModule(release_.bridge);
    EXPECT_EQ(Inspect(), "native Tabs scope invalid");
  }
  {
    SCOPED_TRACE("a library changed on disk");
    // Deliberately not recorded. The bad bridge is still installed, so an error naming the library
    // shows that artifacts are verified before the bridge is parsed.
    Spill(dir_ + "/" + release_.manifest.native->libraries[0], "changed");
    EXPECT_NE(Inspect().find("native/bin/libhelper.so"), std::string::npos);
  }
}

// A directory whose object check always passes, to reach the descriptor
// reading with a file that changed after the check.
class UncheckedDirectory final : public NativeDirectory {
 public:
  Status Verify(const Context&, const NativeArtifact&) override { return Status(); }
  Result<std::unique_ptr<RandomAccessReader>> Open(const Context& ctx, std::string_view path) override {
    return files_.Open(ctx, path);
  }

 private:
  PlatformNativeDirectory files_{kRoot};
};

TEST_F(NativeInspection, DescriptorSizes) {
  InstallModule(release_.bridge);
  UncheckedDirectory unchecked;
  const std::string path = dir_ + "/" + release_.manifest.native->metadataPath;
  // The manifest still records 708 bytes while the file holds 707, then 709 below: a change after
  // the check, in either direction.
  Spill(path, release_.DescriptorBytes().substr(1));
  EXPECT_EQ(Inspect(&unchecked), "bounded native compiled descriptor required");
  Spill(path, release_.DescriptorBytes() + '\0');
  EXPECT_EQ(Inspect(&unchecked), "bounded native compiled descriptor required");
  // Now the manifest itself records 707 bytes. The file on disk still has 709, so the different
  // message shows that the recorded size is tested before the file's content.
  release_.SetArtifact(release_.manifest.native->metadataPath, release_.DescriptorBytes().substr(1));
  EXPECT_EQ(Inspect(&unchecked), "native compiled descriptor size differs");
}

}  // namespace
}  // namespace pexo::native
