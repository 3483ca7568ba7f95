/*
 * Opens artifacts below a root directory and checks them against their recorded size and SHA-256.
 * Verify goes through Open and reads by explicit offset, so no file position is shared between
 * calls.
 */
#include "core/native/platform_directory.h"

#include <vector>

#include "core/base/sha256.h"
#include "core/base/text.h"
#include "core/platform/files.h"

namespace pexo::native {
namespace {

class FileReader final : public RandomAccessReader {
 public:
  explicit FileReader(win::File file) : file_(std::move(file)) {}
  Result<uint64_t> Size() override { return win::GetFileSizeEx(file_); }
  Result<size_t> ReadAt(void* buf, size_t n, uint64_t offset) override {
    size_t got = 0;
    auto* out = static_cast<char*>(buf);
    // A single read may return fewer bytes than asked, so reading continues until the buffer is
    // full or a read returns zero at the end of the file.
    while (got < n) {
      PEXO_ASSIGN_OR_RETURN(size_t k, win::ReadFileAt(file_, out + got, n - got, offset + got));
      if (k == 0) break;
      got += k;
    }
    return got;
  }

 private:
  win::File file_;
};

}  // namespace

Result<std::unique_ptr<RandomAccessReader>> PlatformNativeDirectory::Open(const Context& ctx, std::string_view path) {
  PEXO_RETURN_IF_ERROR(ctx.Err());
  std::string full = root_;
  full += '\\';
  // Artifact paths use forward slashes; Windows separators are put in before the open.
  for (char c : path) full += c == '/' ? '\\' : c;
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(full, win::kGenericRead, win::kFileShareRead, nullptr,
                                                     win::kOpenExisting, win::kFileAttributeNormal));
  return std::unique_ptr<RandomAccessReader>(std::make_unique<FileReader>(std::move(f)));
}

Status PlatformNativeDirectory::Verify(const Context& ctx, const NativeArtifact& artifact) {
  PEXO_ASSIGN_OR_RETURN(std::unique_ptr<RandomAccessReader> file, Open(ctx, artifact.path));
  Sha256 hash;
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  while (true) {
    // Checked for every 1 MiB block, so cancelling takes effect midway through a large file.
    PEXO_RETURN_IF_ERROR(ctx.Err());
    PEXO_ASSIGN_OR_RETURN(size_t n, file->ReadAt(buf.data(), buf.size(), total));
    if (n == 0) break;
    hash.Update(buf.data(), n);
    total += n;
    // Stops once the file proves too long; the length comparison below then refuses it without
    // reading the rest.
    if (total > static_cast<uint64_t>(artifact.bytes)) break;
  }
  if (total != static_cast<uint64_t>(artifact.bytes) || hash.HexDigest() != artifact.sha256) {
    return Error("compiled artifact differs from its object: " + Quote(artifact.path));
  }
  return Status();
}

}  // namespace pexo::native
