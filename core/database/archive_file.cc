/*
 * Adapts open files to the archive stream interfaces and ties a temporary file's life to an
 * object. FileSource and FileSink keep a plain pointer, so the win::File must outlive them. In
 * TempFile a non-empty path means that the object still has a file to delete; moving, Remove and
 * Release all clear it.
 */
#include "core/database/archive_file.h"

#include <openssl/rand.h>

#include "core/base/text.h"
#include "core/platform/winpath.h"

namespace pexo::database {

Result<size_t> FileSource::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  return win::ReadFile(*f_, buf, n);
}

Status FileSink::Write(std::string_view data) {
  if (data.empty()) return Status();
  return win::WriteFile(*f_, data.data(), data.size()).status();
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view prefix, std::string_view suffix) {
  unsigned char rnd[8];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Error("read random name failed");
  TempFile t;
  t.path_ = winpath::Join(dir, std::string(prefix) +
                                   HexLower(std::string_view(reinterpret_cast<const char*>(rnd), sizeof rnd)) +
                                   std::string(suffix));
  PEXO_ASSIGN_OR_RETURN(t.file_, win::CreateFile(t.path_, win::kGenericRead | win::kGenericWrite | win::kDelete, 0,
                                                 nullptr, win::kCreateNew,
                                                 win::kFileAttributeNormal | win::kFileFlagOpenReparsePoint));
  return t;
}

// A moved-from string need not be empty, so it is cleared explicitly; otherwise the source's
// destructor could delete the file that now belongs here.
TempFile::TempFile(TempFile&& o) noexcept : file_(std::move(o.file_)), path_(std::move(o.path_)) { o.path_.clear(); }

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    (void)Remove();
    file_ = std::move(o.file_);
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { (void)Remove(); }

Status TempFile::Rewind() { return win::SetFilePointerEx(file_, 0, win::kFileBegin).status(); }

// The handle is closed first because the file was opened without sharing, which would make the
// delete fail. The path is cleared even if deletion fails, so a second call does nothing.
Status TempFile::Remove() {
  Status closed;
  if (file_.valid()) closed = file_.Close();
  file_ = win::File();
  if (path_.empty()) return closed;
  Status removed = win::DeleteFile(path_);
  path_.clear();
  if (!closed.ok()) return closed;
  return removed;
}

win::File TempFile::Release() {
  path_.clear();
  return std::move(file_);
}

}  // namespace pexo::database
