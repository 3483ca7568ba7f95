// Puts 1 GiB as sixteen 64 MiB objects into the compiled object store (each
// hashed while spooled, flushed, then read back and verified) and times
// `openssl dgst -sha256` plus `cp` and `sync` of the same files in the same
// run; then rebuilds a 32 MiB object from a patch made by `zstd --patch-from`
// and times `zstd -d --patch-from` on the same patch, with `openssl dgst` and
// `sync` of its output (the store checks and flushes what it rebuilt).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/archive/io.h"
#include "core/base/sha256.h"
#include "core/platform/files.h"
#include "core/platform/testing/temp_host.h"
#include "core/presentation/store.h"

namespace win = pexo::win;
namespace pr = pexo::presentation;

namespace {

constexpr char kUploads[] = "C:\\Pexo\\uploads";
constexpr char kStore[] = "C:\\Pexo\\cache\\compiled-objects-v1";
constexpr size_t kObjectBytes = size_t{64} << 20;
// Sixteen objects of 64 MiB make 1 GiB; the report line states both figures as fixed text and has
// to follow any change here.
constexpr int kObjects = 16;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Produces the same bytes for the same seed and different bytes for different seeds. The seed is
// 32 bits wide and so alters only the low half of the state; the high half stays non-zero, which
// keeps the generator from sticking at zero.
std::string Pattern(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Writes the state low byte first. The second bound handles lengths that are not a multiple of
    // 8: for 10 bytes the second step writes only two.
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(x >> (8 * k));
  }
  return out;
}

// Holds a reference, so the File must outlive the reader; main declares the file first for that
// reason. Reading moves the file's own position, so each pass needs a newly opened file.
class FileReader final : public pexo::archive::Reader {
 public:
  explicit FileReader(const win::File& f) : f_(f) {}
  pexo::Result<size_t> Read(char* buf, size_t n) override { return win::ReadFile(f_, buf, n); }

 private:
  const win::File& f_;
};

// An existing path is a failure because of kCreateNew. The handle ends with the function, so the
// file can be opened for reading afterwards.
bool WriteHostFile(const std::string& path, const std::string& bytes) {
  auto f = win::CreateFile(path, win::kGenericWrite, 0, nullptr, win::kCreateNew, 0);
  return f.ok() && win::WriteFile(*f, bytes.data(), bytes.size()).ok();
}

// Flushing first keeps lines already printed here ahead of anything the child prints. Zero means
// that the whole command succeeded.
int Run(const std::string& cmd) {
  std::fflush(stdout);
  return std::system(cmd.c_str());
}

}  // namespace

int main() {
  win::testing::TempHost host;
  // Parents come before children. The results are dropped because a missing directory shows up
  // later, when a write or the cp into it fails.
  for (const char* d : {"C:\\Pexo", kUploads, "C:\\Pexo\\raw"}) (void)win::CreateDirectory(d, nullptr);
  auto store = pr::NewStore(kStore, pr::kMaxStoreBytes);
  if (!store.ok()) {
    std::fprintf(stderr, "store: %s\n", store.status().text().c_str());
    return 1;
  }
  std::vector<pr::Artifact> artifacts;
  std::string files;
  // Creating and hashing the inputs happens before the clock starts. The index is the seed, so all
  // sixteen objects differ in content and digest.
  for (int i = 0; i < kObjects; ++i) {
    std::string bytes = Pattern(kObjectBytes, static_cast<uint32_t>(i));
    std::string path = std::string(kUploads) + "\\object" + std::to_string(i);
    if (!WriteHostFile(path, bytes)) return 1;
    artifacts.push_back(pr::Artifact{"o", "media", static_cast<int64_t>(bytes.size()), pexo::Sha256Hex(bytes), {}});
    // Collects quoted Linux paths, each with a leading space, so that one openssl and one cp can
    // take all the files.
    files += " '" + host.HostPath(path) + "'";
  }

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kObjects; ++i) {
    auto f = win::CreateFile(std::string(kUploads) + "\\object" + std::to_string(i), win::kGenericRead,
                             win::kFileShareRead, nullptr, win::kOpenExisting, 0);
    if (!f.ok()) return 1;
    FileReader r(*f);
    auto put = store->Put(pexo::Context::Background(), &r, artifacts[static_cast<size_t>(i)]);
    // A false value without an error also stops the run, since a put that stored nothing would
    // give a meaningless time.
    if (!put.ok() || !*put) {
      std::fprintf(stderr, "put: %s\n", put.ok() ? "not stored" : put.status().text().c_str());
      return 1;
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  const std::string raw = host.HostPath("C:\\Pexo\\raw");
  // The star stands outside the quotes so that the shell expands it to the copied files. The &&
  // chain makes a failure of any tool visible in the exit status.
  if (Run("openssl dgst -sha256" + files + " > /dev/null && cp" + files + " '" + raw + "' && sync '" + raw +
          "'/*") != 0) {
    return 1;
  }
  auto t2 = std::chrono::steady_clock::now();
  std::printf("Put 1 GiB in 16 objects  store %.3f s  openssl dgst+cp+sync %.3f s  ratio %.2f\n", Seconds(t1 - t0),
              Seconds(t2 - t1), Seconds(t1 - t0) / Seconds(t2 - t1));

  // Delta: a 32 MiB base changed in a few places.
  const std::string base = Pattern(size_t{32} << 20, 99);
  std::string output = base;
  // Overwrites 4096 bytes at every 4 MiB, from 0 to 28 MiB: eight places, 32 KiB in all. The
  // length stays the same, and the offset serves as the seed.
  for (size_t at = 0; at < output.size(); at += size_t{4} << 20) output.replace(at, 4096, Pattern(4096, static_cast<uint32_t>(at)));
  const std::string dir = host.root() + "/scratch";
  if (Run("mkdir -p '" + dir + "'") != 0) return 1;
  // The stream is a temporary, so it is flushed and closed at the end of the statement, before
  // zstd reads the file.
  std::ofstream(dir + "/base", std::ios::binary) << base;
  std::ofstream(dir + "/new", std::ios::binary) << output;
  if (Run("zstd -q -f --patch-from='" + dir + "/base' '" + dir + "/new' -o '" + dir + "/patch'") != 0) return 1;
  std::ifstream in(dir + "/patch", std::ios::binary);
  const std::string patch((std::istreambuf_iterator<char>(in)), {});
  {
    // The base has to be in the store before PutDelta, because the delta names it only by digest
    // and size.
    pexo::archive::MemoryReader r(base);
    if (!store->Put(pexo::Context::Background(), &r,
                    pr::Artifact{"b", "media", static_cast<int64_t>(base.size()), pexo::Sha256Hex(base), {}})
             .ok()) {
      return 1;
    }
  }
  if (!WriteHostFile("C:\\Pexo\\uploads\\patch", patch)) return 1;
  // Filled by position: after the algorithm come digest and size of the base, then of the output,
  // then of the patch. A swapped pair would still compile, so the order needs care.
  pr::BinaryDelta delta{1,
                        std::string(pr::kDeltaAlgorithm),
                        pexo::Sha256Hex(base),
                        static_cast<int64_t>(base.size()),
                        pexo::Sha256Hex(output),
                        static_cast<int64_t>(output.size()),
                        pexo::Sha256Hex(patch),
                        static_cast<int64_t>(patch.size())};
  auto t3 = std::chrono::steady_clock::now();
  {
    auto f = win::CreateFile("C:\\Pexo\\uploads\\patch", win::kGenericRead, win::kFileShareRead, nullptr,
                             win::kOpenExisting, 0);
    if (!f.ok()) return 1;
    FileReader r(*f);
    auto put = store->PutDelta(pexo::Context::Background(), &r, delta);
    if (!put.ok() || !*put) {
      std::fprintf(stderr, "delta: %s\n", put.ok() ? "not stored" : put.status().text().c_str());
      return 1;
    }
  }
  auto t4 = std::chrono::steady_clock::now();
  // Uses the same base and patch files as above, and syncs and hashes the rebuilt file so that
  // this side also pays for flushing and checking.
  if (Run("zstd -q -f -d --patch-from='" + dir + "/base' '" + dir + "/patch' -o '" + dir + "/rebuilt' && sync '" +
          dir + "/rebuilt' && openssl dgst -sha256 '" + dir + "/rebuilt' > /dev/null") != 0) {
    return 1;
  }
  auto t5 = std::chrono::steady_clock::now();
  // The ratio is store time over tool time: 0.3 s against 0.2 s prints 1.50, so above 1 means the
  // store is slower.
  std::printf("Delta 32 MiB from a %zu-byte patch  PutDelta %.3f s  zstd -d --patch-from+sync+openssl dgst %.3f s  ratio %.2f\n",
              patch.size(), Seconds(t4 - t3), Seconds(t5 - t4), Seconds(t4 - t3) / Seconds(t5 - t4));
  return 0;
}
