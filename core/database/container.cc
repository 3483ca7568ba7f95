/*
 * Encrypts a backup stream into numbered AES-256-GCM frames and decrypts it again, with a key
 * derived by scrypt from the passphrase and a salt. The container is a header of magic and salt,
 * then frames of a 4-byte length, ciphertext and tag, and last a frame with empty plaintext. The
 * frame number forms the nonce and the header is authenticated with each frame, so moved, swapped
 * or altered frames do not open. Writers must call Close to produce the end frame, because
 * decryptFrames treats input without it as truncated. Plaintext is handed on frame by frame, so
 * output counts as whole only after a successful return.
 */
#include "core/database/container.h"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <vector>

#include "core/database/archive_file.h"

namespace pexo::database {

namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSaltSize = 16;
constexpr size_t kNonceSize = 12;
// The largest ciphertext and tag a frame may hold; the reader sizes its buffer by it and refuses
// longer frames.
constexpr size_t kMaxSealed = kContainerFramePlain + kContainerTagSize;
// These three scrypt settings are not stored in the header. Changing one yields another key, and
// existing backups would no longer open.
constexpr uint64_t kScryptN = 32768;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Builds the nonce from four zero bytes and the frame number in big-endian order; frame 258 ends
// in 01 02. GCM must never see a nonce twice under one key, so a number may be used for one frame
// only.
std::array<unsigned char, kNonceSize> nonceFor(uint64_t index) {
  std::array<unsigned char, kNonceSize> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<unsigned char>(index >> (56 - 8 * i));
  return n;
}

void putBigEndian32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// GCM reports a wrong key and changed data in the same way, so one message names both.
const Status& authFailed() {
  static const Status s = Error("backup authentication failed: wrong passphrase or altered backup");
  return s;
}

}  // namespace

// Holds the derived key and seals or opens single frames with it. It keeps no frame counter: the
// callers supply the number and must count alike on both sides.
class BackupCipher {
 public:
  explicit BackupCipher(const unsigned char* key) { std::memcpy(key_, key, kKeySize); }
  // OPENSSL_cleanse is used because a plain memset before destruction could be optimized away.
  ~BackupCipher() { OPENSSL_cleanse(key_, sizeof key_); }

  // Appends ciphertext and tag of `plain` to `out`.
  Status seal(uint64_t index, std::string_view header, std::string_view plain, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    auto nonce = nonceFor(index);
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce.data()) != 1) {
      return Error("AES-256-GCM setup failed");
    }
    int len = 0;
    // Additional data has to be fed in before any plaintext.
    if (!aad(ctx.get(), header, nonce, true)) return Error("AES-256-GCM additional data failed");
    size_t base = out.size();
    out.resize(base + plain.size() + kContainerTagSize);
    // Taken after the resize, which may have moved the string's memory.
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + base);
    // An empty plaintext produces no ciphertext, only a tag that still covers the header and
    // nonce.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return Error("AES-256-GCM encryption failed");
    }
    int fin = 0;
    // The tag exists only after the final call; it is stored right behind the ciphertext, which is
    // as long as the plaintext.
    if (EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kContainerTagSize, dst + plain.size()) != 1) {
      return Error("AES-256-GCM encryption failed");
    }
    return Status();
  }

  // Opens one sealed frame into `plain`; false when it does not authenticate.
  bool open(uint64_t index, std::string_view header, const unsigned char* sealed, size_t n,
            std::vector<unsigned char>& plain) {
    // Keeps the subtraction below from wrapping around.
    if (n < kContainerTagSize) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    auto nonce = nonceFor(index);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_, nonce.data()) != 1) {
      return false;
    }
    if (!aad(ctx.get(), header, nonce, false)) return false;
    size_t body = n - kContainerTagSize;
    // From here until the final call succeeds, `plain` holds unverified bytes, so callers must
    // ignore it when the result is false.
    plain.resize(body);
    int len = 0;
    if (body > 0 && EVP_DecryptUpdate(ctx.get(), plain.data(), &len, sealed, static_cast<int>(body)) != 1) {
      return false;
    }
    unsigned char tag[kContainerTagSize];
    std::memcpy(tag, sealed + body, kContainerTagSize);
    // The expected tag must be set before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kContainerTagSize, tag) != 1) return false;
    int fin = 0;
    return EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
  }

 private:
  // Authenticates header and nonce without encrypting them; the null output pointer tells OpenSSL
  // that this is additional data. `header` must hold at least kContainerHeaderSize bytes, since
  // that many are copied.
  bool aad(EVP_CIPHER_CTX* ctx, std::string_view header, const std::array<unsigned char, kNonceSize>& nonce,
           bool encrypt) {
    unsigned char data[kContainerHeaderSize + kNonceSize];
    std::memcpy(data, header.data(), kContainerHeaderSize);
    std::memcpy(data + kContainerHeaderSize, nonce.data(), kNonceSize);
    int len = 0;
    if (encrypt) return EVP_EncryptUpdate(ctx, nullptr, &len, data, sizeof data) == 1;
    return EVP_DecryptUpdate(ctx, nullptr, &len, data, sizeof data) == 1;
  }

  unsigned char key_[kKeySize];
};

Result<std::shared_ptr<BackupCipher>> backupCipher(std::string_view passphrase, std::string_view salt) {
  if (passphrase.size() < 16 || passphrase.size() > 4096) {
    return Error("backup passphrase must contain 16..4096 bytes");
  }
  if (salt.size() != kSaltSize) return Error("backup salt must contain 16 bytes");
  // The 64 MiB passed below is a memory cap, not an allocation. With a cap of exactly 32 MiB the
  // derivation would fail, because the working buffers come on top.
  unsigned char key[kKeySize];
  // scrypt at N=32768, r=8 needs 32 MiB for V plus a little for B.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                     salt.size(), kScryptN, kScryptR, kScryptP, uint64_t{64} << 20, key, kKeySize) != 1) {
    return Error("scrypt key derivation failed");
  }
  auto cipher = std::make_shared<BackupCipher>(key);
  // The cipher has its own copy by now, so this one is wiped.
  OPENSSL_cleanse(key, sizeof key);
  return cipher;
}

EncryptedWriter::EncryptedWriter(archive::Writer* dest, std::shared_ptr<BackupCipher> cipher, std::string header)
    : dest_(dest), cipher_(std::move(cipher)), header_(std::move(header)) {
  buffer_.reserve(kContainerFramePlain);
  sealed_.reserve(4 + kMaxSealed);
}

Status EncryptedWriter::frame(std::string_view plain) {
  // Leaves room for the length, which is filled in after sealing; seal appends behind it. The
  // length counts ciphertext and tag, but not its own four bytes.
  sealed_.assign(4, '\0');
  PEXO_RETURN_IF_ERROR(cipher_->seal(sequence_, header_, plain, sealed_));
  ++sequence_;
  putBigEndian32(sealed_.data(), static_cast<uint32_t>(sealed_.size() - 4));
  return dest_->Write(sealed_);
}

// Cuts the stream into full frames however the caller splits it; only the last data frame may be
// shorter. Empty input creates no frame, which matters because an empty frame marks the end. After
// a failed frame the error is returned by every later call.
Status EncryptedWriter::Write(std::string_view data) {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error("encrypted backup writer is closed");
  while (!data.empty()) {
    if (buffer_.empty() && data.size() >= kContainerFramePlain) {
      // Seal straight from the caller's bytes.
      Status st = frame(data.substr(0, kContainerFramePlain));
      if (!st.ok()) return failed_ = st;
      data.remove_prefix(kContainerFramePlain);
      continue;
    }
    // The buffer is never full at this point, so at least one byte is taken and the loop advances.
    size_t take = std::min(data.size(), kContainerFramePlain - buffer_.size());
    buffer_.append(data.substr(0, take));
    data.remove_prefix(take);
    if (buffer_.size() == kContainerFramePlain) {
      Status st = frame(buffer_);
      buffer_.clear();
      if (!st.ok()) return failed_ = st;
    }
  }
  return Status();
}

Status EncryptedWriter::Close() {
  if (!failed_.ok()) return failed_;
  if (closed_) return Error("encrypted backup writer is closed");
  // Set first, so the end frame cannot be written twice; a second Close returns an error.
  closed_ = true;
  if (!buffer_.empty()) {
    Status st = frame(buffer_);
    buffer_.clear();
    if (!st.ok()) return failed_ = st;
  }
  // The empty end frame is written even when no data came before it.
  Status st = frame(std::string_view());
  if (!st.ok()) failed_ = st;
  return st;
}

Result<std::unique_ptr<EncryptedWriter>> EncryptWriter(archive::Writer* dest, std::string_view passphrase) {
  if (passphrase.size() < 16 || passphrase.size() > 4096) {
    return Error("backup passphrase must contain 16..4096 bytes");
  }
  std::string header(kContainerMagic);
  unsigned char salt[kSaltSize];
  // A new salt gives each backup its own key, which is what lets frame numbers start again at
  // zero.
  if (RAND_bytes(salt, sizeof salt) != 1) return Error("read random salt failed");
  header.append(reinterpret_cast<const char*>(salt), sizeof salt);
  PEXO_ASSIGN_OR_RETURN(auto cipher, backupCipher(passphrase, std::string_view(header).substr(kContainerMagic.size())));
  // Written only after the key was derived, so a failure up to here leaves the destination
  // untouched.
  PEXO_RETURN_IF_ERROR(dest->Write(header));
  return std::make_unique<EncryptedWriter>(dest, std::move(cipher), std::move(header));
}

namespace {

// Steps 1-4 of reading: the limit, the header and the key.
Status openContainer(archive::Reader& src, std::string_view passphrase, uint64_t limit, char* header,
                     std::shared_ptr<BackupCipher>* cipher) {
  if (limit < 1 || limit > kContainerMaxLimit) {
    return Error("explicit encrypted backup limit must be within 1 byte..64 GiB");
  }
  PEXO_ASSIGN_OR_RETURN(bool got, archive::ReadFull(src, header, kContainerHeaderSize));
  if (!got) return archive::Eof();
  // Compared before the key derivation, so foreign input is refused without the cost of scrypt.
  if (std::string_view(header, kContainerMagic.size()) != kContainerMagic) {
    return Error("unsupported encrypted database backup");
  }
  std::string_view head(header, kContainerHeaderSize);
  PEXO_ASSIGN_OR_RETURN(*cipher, backupCipher(passphrase, head.substr(kContainerMagic.size())));
  return Status();
}

}  // namespace

Status decryptFrames(archive::Reader& src, std::string_view head, BackupCipher& cipher, archive::Writer& out,
                     uint64_t limit) {
  if (head.size() != kContainerHeaderSize) return Error("encrypted backup header must contain 34 bytes");
  std::vector<unsigned char> sealed(kMaxSealed);
  std::vector<unsigned char> plain;
  plain.reserve(kContainerFramePlain);
  uint64_t index = 0;
  uint64_t total = 0;
  for (;;) {
    unsigned char lenBytes[4];
    Result<bool> got = archive::ReadFull(src, reinterpret_cast<char*>(lenBytes), 4);
    if (!got.ok()) return Wrap(got.status(), "encrypted backup truncated");
    if (!*got) return Wrap(archive::Eof(), "encrypted backup truncated");
    uint32_t n = (uint32_t{lenBytes[0]} << 24) | (uint32_t{lenBytes[1]} << 16) | (uint32_t{lenBytes[2]} << 8) |
                 uint32_t{lenBytes[3]};
    // The smallest valid frame is a bare tag, which is the end frame. The upper bound must be
    // checked before the read, as `sealed` has a fixed size.
    if (n < kContainerTagSize || n > kMaxSealed) return Error("invalid encrypted backup frame");
    PEXO_ASSIGN_OR_RETURN(bool body, archive::ReadFull(src, reinterpret_cast<char*>(sealed.data()), n));
    if (!body) return archive::Eof();
    // `index` is counted here and not read from the input, so a missing or repeated frame fails to
    // authenticate.
    if (!cipher.open(index, head, sealed.data(), n, plain)) return authFailed();
    if (!plain.empty()) {
      total += plain.size();
      // Checked before writing, so `out` never receives more than `limit` bytes; a total equal to
      // the limit passes.
      if (total > limit) return Error("backup exceeds explicit plaintext limit");
      PEXO_RETURN_IF_ERROR(out.Write(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())));
      ++index;
      continue;
    }
    char extra;
    // Nothing may follow the end frame; a read error at this point is reported as trailing content
    // as well.
    Result<size_t> more = src.Read(&extra, 1);
    if (!more.ok() || *more != 0) return Error("trailing encrypted backup content");
    return Status();
  }
}

// On an error `out` may already hold the frames opened before it, so the caller has to discard
// them.
Status DecryptToSink(archive::Reader& src, std::string_view passphrase, archive::Writer& out, uint64_t limit) {
  char header[kContainerHeaderSize];
  std::shared_ptr<BackupCipher> cipher;
  PEXO_RETURN_IF_ERROR(openContainer(src, passphrase, limit, header, &cipher));
  return decryptFrames(src, std::string_view(header, sizeof header), *cipher, out, limit);
}

Result<DecryptedBackup> DecryptToFileLimit(archive::Reader& src, std::string_view passphrase,
                                           std::string_view directory, uint64_t limit) {
  char header[kContainerHeaderSize];
  std::shared_ptr<BackupCipher> cipher;
  PEXO_RETURN_IF_ERROR(openContainer(src, passphrase, limit, header, &cipher));
  // Created only after the header and passphrase length were accepted and the key derived, so
  // refused input creates no file.
  PEXO_ASSIGN_OR_RETURN(TempFile tmp, TempFile::Create(directory, ".validated-backup-", ""));
  FileSink sink(&tmp.file());
  PEXO_RETURN_IF_ERROR(decryptFrames(src, std::string_view(header, sizeof header), *cipher, sink, limit));
  // The file is flushed and rewound before it is handed over, so the caller reads from the first
  // byte.
  PEXO_RETURN_IF_ERROR(win::FlushFileBuffers(tmp.file()));
  PEXO_RETURN_IF_ERROR(tmp.Rewind());
  DecryptedBackup out;
  // The path is taken before Release gives the file away.
  out.path = tmp.path();
  out.file = tmp.Release();
  return out;
}

}  // namespace pexo::database
