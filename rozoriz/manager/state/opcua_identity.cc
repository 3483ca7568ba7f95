#include "rozoriz/manager/state/opcua_identity.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/manager/config/fileio.h"

namespace pexo::manager::state {
namespace {

constexpr uint64_t kMaxIdentityFile = 1 << 20;

// A key protected by a pass phrase is refused, never prompted for.
int noPassphrase(char*, int, int, void*) { return -1; }

// The file's bytes, none when it does not exist; a link or another kind of
// entry is refused.
Result<std::optional<std::string>> identityFile(const std::string& path) {
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) {
    if (IsNotFound(st.status())) return std::optional<std::string>();
    return Error(std::string(kIncompleteOPCUA));
  }
  if (!st->IsRegular() || (st->attributes & win::kFileAttributeReparsePoint) != 0) {
    return Error(std::string(kIncompleteOPCUA));
  }
  Result<std::string> bytes = config::readBoundedFile(path, kMaxIdentityFile);
  if (!bytes.ok()) return Error(std::string(kIncompleteOPCUA));
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Result<bool> VerifyClientIdentity(std::string_view pkiDir) {
  Result<win::FileStat> dir = win::Lstat(pkiDir);
  if (!dir.ok()) {
    if (IsNotFound(dir.status())) return false;
    return dir.status();
  }
  if (!dir->IsDir() || (dir->attributes & win::kFileAttributeReparsePoint) != 0) {
    return Error(std::string(kIncompleteOPCUA));
  }
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> cert, identityFile(winpath::Join(pkiDir, "client.der")));
  PEXO_ASSIGN_OR_RETURN(std::optional<std::string> key, identityFile(winpath::Join(pkiDir, "client-key.pem")));
  if (!cert && !key) return false;
  if (!cert || !key) return Error(std::string(kIncompleteOPCUA));

  const auto* p = reinterpret_cast<const unsigned char*>(cert->data());
  std::unique_ptr<X509, decltype(&X509_free)> x509(d2i_X509(nullptr, &p, static_cast<long>(cert->size())),
                                                   X509_free);
  if (!x509 || p != reinterpret_cast<const unsigned char*>(cert->data()) + cert->size()) {
    return Error(std::string(kInvalidOPCUA));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())),
                                                BIO_free);
  if (!bio) return Error(std::string(kInvalidOPCUA));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  if (!pkey || X509_check_private_key(x509.get(), pkey.get()) != 1) return Error(std::string(kInvalidOPCUA));
  return true;
}

}  // namespace pexo::manager::state
