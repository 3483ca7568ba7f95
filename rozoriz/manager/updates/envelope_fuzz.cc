// Arbitrary bytes as a release envelope, as a release key and as a release
// record.
#include <cstddef>
#include <cstdint>

#include "rozoriz/manager/updates/release.h"

// Feeds the same bytes to several parsers and comparisons and drops their results: a finding is a
// crash or a sanitizer report, not a wrong answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pexo::manager::updates;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A fixed, well-formed key lets Verify get past key parsing to the signature check.
  static const std::string kKey =
      "-----BEGIN PUBLIC KEY-----\n"
      "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAu1SU1LfVLPHCozMxH2Mo\n"
      "4lgOEePzNm0tRgeLezV6ffAt0gunVTLw7onLRnrq0/IzW7yWR7QkrmBL7jTKEn5u\n"
      "+qKhbwKfBstIs+bMY2Zkp18gnTxKLxoS2tFczGkPLPgizskuemMghRniWaoLcyeh\n"
      "kd3qqGElvW/VDL5AaWTg0nLVkjRo9z+40RQzuVaE8AkAFmxZzow3x+VJYKdjykkJ\n"
      "0iT9wCS0DRTXu269V264Vf/3jvredZiKRkgwlL9xNAwxXFg0x/XFw005UWVRIkdg\n"
      "cKWTjpBP2dPwVZ4WWC+9aGVd+Gyn1o0CLelf4rEjGoXbAAEgAqeGUxrcIlbjXfbc\n"
      "mwIDAQAB\n"
      "-----END PUBLIC KEY-----\n";
  Source src;
  src.PublicKey = kKey;
  src.Component = "rozoriz-manager";
  src.Version = "1.0.0";
  (void)New(src, {}).Verify(bytes);
  (void)PublicKey(bytes);
  (void)Fingerprint(bytes);
  // Decoding the bytes directly skips the signature, which random input will not satisfy, so that
  // Admit and ReleaseJSON are reached with odd field values.
  auto release = DecodeRelease(bytes);
  if (release.ok()) {
    (void)New(src, {}).Admit(*release);
    (void)ReleaseJSON(*release);
  }
  (void)compareNumericVersion(bytes, "2.31");
  (void)newer(bytes, "1.2.3");
  return 0;
}
