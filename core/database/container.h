// The encrypted backup container: "PEXO-SQL-BACKUP-1\n", a 16-byte salt, then
// AES-256-GCM frames of at most 64 KiB plaintext each, closed by an empty
// end frame. The key is scrypt(pass phrase, salt).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/archive/io.h"
#include "core/base/status.h"
#include "core/platform/files.h"

namespace pexo::database {

inline constexpr std::string_view kContainerMagic = "PEXO-SQL-BACKUP-1\n";
inline constexpr size_t kContainerHeaderSize = 34;
inline constexpr size_t kContainerFramePlain = 65536;
inline constexpr size_t kContainerTagSize = 16;
inline constexpr uint64_t kContainerMaxLimit = uint64_t{64} << 30;  // 64 GiB

// Opaque AES-256-GCM state built from a derived key.
class BackupCipher;

// Checks the pass phrase and derives the frame cipher from it and the salt.
Result<std::shared_ptr<BackupCipher>> backupCipher(std::string_view passphrase,
                                                   std::string_view salt);

// Seals a stream into a container as it is written. The destination is not
// owned and never closed here.
class EncryptedWriter final : public archive::Writer {
 public:
  EncryptedWriter(archive::Writer* dest, std::shared_ptr<BackupCipher> cipher, std::string header);
  // Buffers the bytes; every full 64 KiB is sealed as one frame.
  Status Write(std::string_view data) override;
  // Seals the remaining bytes and writes the end frame. Call once.
  Status Close();

 private:
  Status frame(std::string_view plain);

  archive::Writer* dest_;
  std::shared_ptr<BackupCipher> cipher_;
  std::string header_;
  uint64_t sequence_ = 0;
  std::string buffer_;
  std::string sealed_;
  bool closed_ = false;
  Status failed_;
};

// Draws a new salt, derives the key and writes the 34-byte header.
Result<std::unique_ptr<EncryptedWriter>> EncryptWriter(archive::Writer* dest, std::string_view passphrase);

// The frame loop after a 34-byte header whose key is already derived: every
// frame authenticated in order, the end frame, and nothing after it.
Status decryptFrames(archive::Reader& src, std::string_view header, BackupCipher& cipher, archive::Writer& out,
                     uint64_t limit);

// Checks a whole container from `src` and writes its plaintext to `out` as
// frames are proven. On failure `out` holds an unproven prefix that the
// caller must discard. `limit` bounds the plaintext total (1 byte..64 GiB).
Status DecryptToSink(archive::Reader& src, std::string_view passphrase, archive::Writer& out, uint64_t limit);

// The proven plaintext of a container in a new temporary file.
struct DecryptedBackup {
  win::File file;    // open for reading and writing, positioned at its start
  std::string path;  // the caller closes and removes it
};

// Reads a whole container into a new file ".validated-backup-<random>" in
// `directory`, handed over only when every frame, their order, the end
// frame and the absence of anything after it are proven. On failure no
// file is left behind.
Result<DecryptedBackup> DecryptToFileLimit(archive::Reader& src, std::string_view passphrase,
                                           std::string_view directory, uint64_t limit);

}  // namespace pexo::database
