// Test support for the object store: a store on a fresh emulated host and
// readers that misbehave on purpose.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/archive/io.h"
#include "core/platform/testing/temp_host.h"
#include "core/presentation/store.h"
#include "core/presentation/test_fixture.h"

namespace pexo::presentation::testing {

inline constexpr const char* kStoreRoot = "C:\\ProgramData\\Pexo\\cache\\compiled-objects-v1";

inline Artifact ArtifactOf(std::string_view bytes, std::string path = "media/x.bin") {
  return Artifact{std::move(path), "media", static_cast<int64_t>(bytes.size()), Sha256Hex(bytes), {}};
}

// Fails the test if it is ever read.
class UnreadReader final : public archive::Reader {
 public:
  Result<size_t> Read(char*, size_t) override {
    ADD_FAILURE() << "stream read";
    return size_t{0};
  }
};

// Gives its bytes, then blocks (after telling) until the process ends.
class StallingReader final : public archive::Reader {
 public:
  explicit StallingReader(std::string bytes) : data_(std::move(bytes)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!given_) {
      given_ = true;
      size_t k = std::min(n, data_.size());
      std::memcpy(buf, data_.data(), k);
      return k;
    }
    stalled = true;
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::atomic<bool> stalled{false};

 private:
  std::string data_;
  bool given_ = false;
};

// A scratch directory for files of tools that run outside the host.
inline std::string TempDirOf(const win::testing::TempHost& host) {
  std::string dir = host.root() + "/scratch";
  std::filesystem::create_directories(dir);
  return dir;
}

class StoreTestBase : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<Store> s = NewStore(kStoreRoot, 1 << 30);
    ASSERT_TRUE(s.ok()) << s.status().text();
    store_ = std::make_unique<Store>(*s);
  }
  // The Linux path of a store entry ("objects\\<digest>").
  std::string Host(std::string_view rel) const {
    return host_.HostPath(std::string(kStoreRoot) + (rel.empty() ? "" : "\\") + std::string(rel));
  }
  Result<bool> PutBytes(std::string_view bytes, const Context& ctx = Context::Background()) {
    archive::MemoryReader r(bytes);
    return store_->Put(ctx, &r, ArtifactOf(bytes));
  }
  void Write(std::string_view rel, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(Host(rel)).parent_path());
    std::ofstream(Host(rel), std::ios::binary) << bytes;
  }
  std::vector<std::string> Incoming() const { return win::testing::Names(std::string(kStoreRoot) + "\\incoming"); }

  win::testing::TempHost host_;
  std::unique_ptr<Store> store_;
};

}  // namespace pexo::presentation::testing
