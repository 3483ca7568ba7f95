/*
 * Creates an emulated host in a unique temporary directory and makes it the current one for the
 * lifetime of the object. The constructor remembers the root that was current before, and the
 * destructor puts it back, so nested hosts must end in reverse order. The remaining methods
 * forward to the emulated host's controls, while ReadBack and Names look at files through the
 * platform calls.
 */
#include "core/platform/testing/temp_host.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>

#include "core/platform/emulated/host.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"

namespace pexo::win::testing {

TempHost::TempHost() : TempHost("Operator") {}

TempHost::TempHost(std::string operator_name) : operator_(std::move(operator_name)) {
  auto previous = emulated::HostRoot();
  if (previous.ok()) previous_root_ = *previous;
  std::string base = std::filesystem::temp_directory_path().string() + "/pexo-host.XXXXXX";
  // mkdtemp replaces the X's inside base itself, so root_ can only be taken from it afterwards.
  if (mkdtemp(base.data()) == nullptr) {
    std::perror("TempHost: mkdtemp");
    std::abort();
  }
  root_ = base;
  emulated::CreateHostOptions options;
  options.operator_name = operator_;
  Status st = emulated::CreateHost(root_, options);
  if (!st.ok()) {
    std::fprintf(stderr, "TempHost: creating the host at %s: %s\n", root_.c_str(), st.text().c_str());
    std::abort();
  }
  // The new root becomes current only after the host was created in it.
  emulated::SetHostRoot(root_);
}

TempHost::~TempHost() {
  emulated::SetHostRoot(previous_root_);
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

std::string TempHost::HostPath(std::string_view windows_path) const {
  std::string out = root_ + "/drives/";
  char drive = winpath::DriveLetter(windows_path);
  // A path without a drive letter is placed on drive C.
  out.push_back(drive ? drive : 'C');
  for (const std::string& e : winpath::SplitElements(windows_path)) out += "/" + e;
  return out;
}

Status TempHost::SetFreeSpace(char drive, uint64_t free_bytes, std::optional<uint64_t> total_bytes) {
  return emulated::SetFreeSpace(drive, free_bytes, total_bytes);
}

Status TempHost::ClearFreeSpace(char drive) { return emulated::SetFreeSpace(drive, std::nullopt, std::nullopt); }

Status TempHost::AddDrive(char drive) { return emulated::AddFixedDrive(drive); }

Status TempHost::Break(std::string_view semantics, bool broken) {
  return emulated::SetBrokenSemantics(semantics, broken);
}

std::string ReadBack(const std::string& path) {
  Result<File> f = CreateFile(path, kGenericRead, kFileShareRead, nullptr, kOpenExisting, kFileAttributeNormal);
  // The error comes back as text instead of failing the test here, so a comparison with the
  // expected bytes shows the reason.
  if (!f.ok()) return "<" + f.status().text() + ">";
  Result<std::string> all = ReadAll(*f, 1 << 20);
  return all.ok() ? *all : "<unreadable>";
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  Result<std::vector<DirEntry>> entries = ReadDirectory(dir);
  if (entries.ok()) {
    for (const DirEntry& e : *entries) out.push_back(e.name);
  }
  // Sorting lets tests compare names without depending on the order of enumeration.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace pexo::win::testing
