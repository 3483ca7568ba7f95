/*
 * Keeps a configuration as one JSON document whose credentials and token are sealed with
 * AES-256-GCM, and works out the directories an application may use. A save reads or creates the
 * key, draws a nonce, seals the secrets with the label and the configuration's id as associated
 * data, and writes the public fields beside the envelope. A load runs these steps backwards and
 * yields nothing unless the tag verifies. The store's mutex covers a whole load, save or update,
 * and the methods ending in Locked expect it to be held already. The directory code shares no
 * state with the store.
 */
#include "core/platform/configstore.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "core/base/base64.h"
#include "core/base/uuid.h"
#include "core/platform/atomic_write.h"
#include "core/platform/files.h"
#include "core/platform/protect.h"
#include "core/platform/system.h"
#include "core/platform/winpath.h"

namespace pexo::win::configstore {

namespace {

// All three values are Base64 text, since the sealed bytes need not be valid JSON text.
struct Envelope {
  std::string nonce;
  std::string tag;
  std::string ciphertext;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("nonce", &Envelope::nonce), json::Field("tag", &Envelope::tag),
                   json::Field("ciphertext", &Envelope::ciphertext))
          .IgnoreUnknown();
};

// The file: the public record, then `secrets`.
struct FileRecord {
  // Embedding puts the members of config at the top level of the file. Config's own field list
  // leaves out Credentials and Token, so they reach the file only through the envelope.
  Config config;
  Envelope secrets;

  static constexpr auto kJsonFields =
      json::Fields(json::Embed(&FileRecord::config), json::Field("secrets", &FileRecord::secrets)).IgnoreUnknown();
};

// The plaintext that gets sealed. An empty token is left out and loads back as an empty string;
// credentials is written even when the map is empty.
struct Secrets {
  std::string token;
  std::map<std::string, Credential> credentials;

  static constexpr auto kJsonFields =
      json::Fields(json::Field("token", &Secrets::token, json::kOmitEmpty),
                   json::Field("credentials", &Secrets::credentials))
          .IgnoreUnknown();
};

// Decodes one document leniently: unknown members are skipped by the records.
template <class T>
Status lenientJSON(std::string_view bytes, T& out) {
  Result<json::Value> v = json::Parse(bytes);
  if (!v.ok()) return v.status();
  // A member skipped here has no field to hold it, so the next save writes the file without it.
  return json::DecodeValue(*v, out);
}

Result<std::string> readWhole(std::string_view path) {
  PEXO_ASSIGN_OR_RETURN(File f, CreateFile(path, kGenericRead, kFileShareRead, nullptr, kOpenExisting,
                                           kFileAttributeNormal));
  Result<std::string> bytes = ReadAll(f, uint64_t{1} << 32);
  (void)f.Close();
  return bytes;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter key has to be
// stopped before it gets there.
Status checkKey(std::string_view key) {
  if (key.size() != kKeyBytes) return Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  return Status();
}

// Returns the ciphertext and stores the tag in *tag, which is left alone on failure. GCM output is
// as long as its input, so one buffer of plain.size() bytes holds it.
Result<std::string> seal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad,
                         std::string* tag) {
  PEXO_RETURN_IF_ERROR(checkKey(key));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  std::string out(plain.size(), '\0');
  std::string t(kTagBytes, '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. Associated data goes in before the plaintext, with a null output pointer
  // because it yields no bytes, and the tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), t.data()) != 1) {
    return Error("encrypted config sealing failed");
  }
  *tag = std::move(t);
  return out;
}

// The caller must have checked the key size; the tag size is checked here.
Result<std::string> open(std::string_view key, std::string_view nonce, std::string_view ciphertext,
                         std::string_view tag, std::string_view aad) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int n = 0;
  std::string out(ciphertext.size(), '\0');
  std::string t(tag);
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  // EVP_DecryptUpdate produces plaintext before anything is verified. The final call compares the
  // tag, so out may be returned only once that call has succeeded.
  if (!ctx || tag.size() != kTagBytes ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1) ||
      (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                                                reinterpret_cast<const unsigned char*>(ciphertext.data()),
                                                static_cast<int>(ciphertext.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), t.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &n) != 1) {
    return Error(std::string(kAuthenticationFailed));
  }
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("random source unavailable");
  }
  return out;
}

// Creates the key file once: a flushed temporary file moved into place
// write-through, never over an existing key, so a crash leaves either no key
// or the whole key.
Result<std::string> createKey(const std::string& keyPath) {
  PEXO_ASSIGN_OR_RETURN(std::string key, randomBytes(kKeyBytes));
  std::string temporary;
  PEXO_ASSIGN_OR_RETURN(File f, atomic::CreateTemporary(winpath::Dir(keyPath), ".machine-key-", &temporary));
  atomic::TemporaryGuard guard(temporary);
  PEXO_RETURN_IF_ERROR(atomic::WriteFlushClose(f, key));
  PEXO_RETURN_IF_ERROR(MoveFileEx(temporary, keyPath, kMoveFileWriteThrough));
  // After the move the temporary name is gone, so the guard has nothing left to clean up. An
  // earlier return leaves it armed.
  guard.Release();
  return key;
}

// Keeps at least three characters so that a drive root survives: "C:\Users\" becomes "C:\Users",
// while "C:\" stays as it is.
std::string stripTrailingSeparator(std::string p) {
  while (p.size() > 3 && winpath::IsSeparator(p.back())) p.pop_back();
  return p;
}

// Opens the envelope of a decoded file with the key and the label.
Result<Config> openRecord(FileRecord record, std::string_view key, std::string_view label) {
  PEXO_RETURN_IF_ERROR(checkKey(key));
  Result<std::string> nonce = DecodeBase64(record.secrets.nonce);
  // Text that is not Base64 and a nonce of the wrong length give the same error: "AAAA" decodes to
  // 3 bytes, not 12, and stops here.
  if (!nonce.ok() || nonce->size() != kNonceBytes) return Error(std::string(kInvalidNonce));
  PEXO_ASSIGN_OR_RETURN(std::string ciphertext, DecodeBase64(record.secrets.ciphertext));
  PEXO_ASSIGN_OR_RETURN(std::string tag, DecodeBase64(record.secrets.tag));
  // Has to equal what Store::Aad built for the seal. With no label and the id "id-1" it is
  // "pexo-config-v1:id-1", so a changed id in the file fails the tag check.
  std::string aad = label.empty() ? std::string(kDefaultLabel) : std::string(label);
  aad += record.config.id;
  PEXO_ASSIGN_OR_RETURN(std::string plain, open(key, *nonce, ciphertext, tag, aad));
  Secrets secrets;
  PEXO_RETURN_IF_ERROR(lenientJSON(plain, secrets));
  // The secrets join the public part only after they were verified and decoded, so no error path
  // returns a half-filled Config.
  Config out = std::move(record.config);
  out.Credentials = std::move(secrets.credentials);
  out.Token = std::move(secrets.token);
  return out;
}

}  // namespace

Result<Config> OpenConfig(std::string_view fileBytes, std::string_view key, std::string_view label) {
  FileRecord record;
  PEXO_RETURN_IF_ERROR(lenientJSON(fileBytes, record));
  return openRecord(std::move(record), key, label);
}

// Effective ports are compared, so 0 and 22 count as equal. The id, credentialRef, transport and
// rozorizPlatform play no part.
bool Target::Matches(const Target& other) const {
  return host == other.host && EffectivePort() == other.EffectivePort() && sshUser == other.sshUser &&
         hostFingerprint == other.hostFingerprint;
}

std::string EncodeBase64(std::string_view bytes) { return pexo::Base64Encode(bytes); }

Result<std::string> DecodeBase64(std::string_view text) { return pexo::Base64Decode(text); }

// Depends on the directory alone, so configurations kept in one directory share a key.
std::string Store::KeyPath() const { return winpath::Join(winpath::Dir(path_), kKeyFileName); }

std::string Store::Aad(std::string_view id) const {
  std::string out = label_.empty() ? std::string(kDefaultLabel) : label_;
  out += id;
  return out;
}

Result<Config> Store::Load() {
  std::lock_guard<std::mutex> hold(mu_);
  return LoadLocked();
}

// The caller holds mu_. The configuration is read before the key, and a not-found error can come
// from either file; Initialize tells the two apart.
Result<Config> Store::LoadLocked() {
  PEXO_ASSIGN_OR_RETURN(std::string bytes, readWhole(path_));
  FileRecord record;
  PEXO_RETURN_IF_ERROR(lenientJSON(bytes, record));
  PEXO_ASSIGN_OR_RETURN(std::string key, readWhole(KeyPath()));
  return openRecord(std::move(record), key, label_);
}

Status Store::Save(const Config& config) {
  std::lock_guard<std::mutex> hold(mu_);
  return SaveLocked(config);
}

Status Store::SaveLocked(const Config& config) {
  // The directory must exist before createKey puts its temporary file there.
  PEXO_RETURN_IF_ERROR(MkdirAll(winpath::Dir(path_)));
  std::string keyPath = KeyPath();
  Result<std::string> key = readWhole(keyPath);
  if (!key.ok()) {
    // Only a missing key leads to a new one. Any other read error is returned, because the key may
    // still exist and be needed.
    if (!IsNotFound(key.status())) return key.status();
    key = createKey(keyPath);
    if (!key.ok()) return key.status();
  }
  // GCM must not see a nonce twice under one key, so each save draws a new one, even for unchanged
  // content.
  PEXO_ASSIGN_OR_RETURN(std::string nonce, randomBytes(kNonceBytes));
  Secrets secrets{config.Token, config.Credentials};
  PEXO_ASSIGN_OR_RETURN(std::string plain, json::EncodeCompact(secrets));
  std::string tag;
  PEXO_ASSIGN_OR_RETURN(std::string ciphertext, seal(*key, nonce, plain, Aad(config.id), &tag));
  FileRecord record{config, Envelope{EncodeBase64(nonce), EncodeBase64(tag), EncodeBase64(ciphertext)}};
  return AtomicJSON(path_, record);
}

// The callback runs with mu_ held, and std::mutex is not recursive: it must not call Load, Save,
// Update or Initialize on the same store.
Status Store::Update(const std::function<Status(Config&)>& change) {
  std::lock_guard<std::mutex> hold(mu_);
  PEXO_ASSIGN_OR_RETURN(Config config, LoadLocked());
  PEXO_RETURN_IF_ERROR(change(config));
  return SaveLocked(config);
}

// Takes no lock itself, since Load and Save each lock mu_.
Status Store::Initialize() {
  Result<Config> loaded = Load();
  if (loaded.ok()) return Status();
  if (!IsNotFound(loaded.status())) return loaded.status();
  // Only a missing configuration file means "create"; a missing key beside
  // an existing file is refused rather than replaced.
  Result<FileStat> st = Lstat(path_);
  // If the configuration is there, the not-found error came from the key, and that error is what
  // the caller gets.
  if (st.ok() || !IsNotFound(st.status())) return loaded.status();
  Config fresh;
  PEXO_ASSIGN_OR_RETURN(fresh.id, NewUuidString());
  Result<std::string> host = GetComputerName();
  // The name is optional: when the computer name cannot be read it stays empty and creation goes
  // on.
  if (host.ok()) fresh.name = *host;
  return Save(fresh);
}

Status Paths::Initialize() const {
  // The first failure returns at once and keeps the directories already made; the root is
  // protected only after all six exist.
  for (const std::string* dir : {&Root, &Data, &Logs, &Cache, &Releases, &Backups}) {
    PEXO_RETURN_IF_ERROR(MkdirAll(*dir));
  }
  return ProtectPrivateDirectory(Root);
}

Result<Paths> UserPaths(std::string_view component, std::string_view rootOverride) {
  if (component != "Connector" && component != "Rozoriz" && component != "Studio") {
    return Error(std::string(kInvalidComponent));
  }
  std::string root;
  if (!rootOverride.empty()) {
    root = std::string(rootOverride);
  } else {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local == nullptr || *local == '\0') return Error(std::string(kNoLocalAppData));
    std::string folder = component == "Studio" ? "Pexo Studio" : "Pexo Studio " + std::string(component);
    root = winpath::Join({local, "Pexo Technology", folder});
  }
  // Made absolute before the checks, so that "C:\x\.." is compared as the volume root it resolves
  // to.
  PEXO_ASSIGN_OR_RETURN(root, GetFullPathName(root));
  std::string volume(winpath::VolumeName(root));
  if (root == volume + "\\" || root == volume) return Error(std::string(kVolumeRootRefused));
  Result<std::string> home = GetKnownFolderPath(KnownFolder::kProfile);
  if (home.ok() && root == stripTrailingSeparator(*home)) return Error(std::string(kHomeRefused));
  Result<std::string> temp = GetTempPath();
  // Windows returns the temporary path with a trailing backslash, which has to go before the texts
  // can be equal.
  if (temp.ok() && root == stripTrailingSeparator(*temp)) return Error(std::string(kTempRefused));
  Paths p;
  p.Root = root;
  p.Data = winpath::Join(root, "data");
  p.Logs = winpath::Join(root, "logs");
  p.Cache = winpath::Join(root, "cache");
  p.Releases = winpath::Join(root, "releases");
  p.Backups = winpath::Join(root, "backups");
  return p;
}

}  // namespace pexo::win::configstore
