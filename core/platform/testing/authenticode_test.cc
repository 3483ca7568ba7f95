/*
 * Checks the verification result codes of the emulated host, first through files and
 * WinVerifyTrustEx, then on raw bytes with damaged signature blocks. Each test makes its own
 * temporary host and authority, and the order of steps matters, because trusting a root or
 * publishing a revocation list changes what later checks return.
 */
#include "core/platform/authenticode.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/platform/testing/authenticode.h"
#include "core/platform/testing/temp_host.h"

namespace pexo::win::testing {
namespace {

// Runs a full verify and close cycle on one data object and returns the code of the verify step.
// The state must be set after verifying, even when the verdict is a failure, and be zero again
// after closing.
int32_t Verify(const std::string& path, uint32_t revocation = kWtdRevokeWholeChain) {
  WinTrustData data;
  data.revocation_checks = revocation;
  data.file_path = path;
  data.state_action = kWtdStateActionVerify;
  data.provider_flags = kWtdRevocationCheckChainExcludeRoot | kWtdDisableMd2Md4;
  int32_t code = WinVerifyTrustEx(TrustAction::kGenericVerifyV2, data);
  EXPECT_NE(data.state, 0u);
  data.state_action = kWtdStateActionClose;
  EXPECT_EQ(WinVerifyTrustEx(TrustAction::kGenericVerifyV2, data), kTrustSuccess);
  EXPECT_EQ(data.state, 0u);
  return code;
}

// The emulated host answers with the result codes Windows gives, from the
// signature block, the host's trusted roots, its clock and its revocation lists.
TEST(Authenticode, ResultCodes) {
  TempHost host;
  TestSigning ca = TestSigning::Make("Trusted").value();
  TestSigning stranger = TestSigning::Make("Stranger").value();
  // The literal is split because 'E' is a hexadecimal digit and would otherwise be taken into the
  // \x7f escape.
  const std::string content = "\x7f" "ELF program bytes";
  auto place = [&](const char* name, const std::string& bytes) {
    // Writes through the host path but returns the Windows path that Verify takes. The temporary
    // stream closes at the end of the statement, so the bytes are in the file before it is
    // verified.
    std::ofstream(host.HostPath(std::string("C:\\ProgramData\\") + name), std::ios::binary) << bytes;
    return std::string("C:\\ProgramData\\") + name;
  };
  const std::string good = place("good.exe", ca.Sign(content).value());
  std::string tamperedBytes = ca.Sign(content).value();
  // Flips one bit inside the content and leaves the signature block intact, so the digest is what
  // fails.
  tamperedBytes[3] ^= 1;
  const std::string tampered = place("tampered.exe", tamperedBytes);
  const std::string unsignedFile = place("unsigned.exe", content);
  const std::string foreign = place("foreign.exe", stranger.Sign(content).value());
  const std::string server = place("server.exe", ca.Sign(content, TestSigning::Signer::kWrongUsage).value());
  const std::string expired = place("expired.exe", ca.Sign(content, TestSigning::Signer::kExpired).value());
  // Ends in the right marker, but the eight 0xff bytes before it claim a block far longer than the
  // file.
  const std::string garbage = place("garbage.exe", content + std::string(8, '\xff') + "PEXOSIG1");

  // Before the root is trusted nothing chains to it.
  EXPECT_EQ(Verify(good), kCertEUntrustedRoot);
  ASSERT_TRUE(ca.Trust().ok());
  // The second authority is never trusted, so its file keeps the untrusted-root code. The absent
  // file expects 0x80070002, the HRESULT form of Win32 error 2, file not found.
  struct Case {
    std::string path;
    int32_t code;
  } cases[] = {
      {good, kTrustSuccess},          {tampered, kTrustEBadDigest},     {unsignedFile, kTrustENoSignature},
      {garbage, kTrustENoSignature},  {foreign, kCertEUntrustedRoot},   {server, kCertEWrongUsage},
      {expired, kCertEExpired},       {"C:\\ProgramData\\none.exe", static_cast<int32_t>(0x80070002)},
  };
  for (const Case& c : cases) EXPECT_EQ(Verify(c.path), c.code) << c.path << " " << TrustResultText(Verify(c.path));
  // A signature re-made over a signed file replaces the block, it does not nest.
  EXPECT_EQ(emulated::UnsignedPart(ca.Sign(ca.Sign(content).value()).value()), content);

  // Only the ordinary signer's certificate is listed, so the wrong-usage file keeps its own code,
  // and the good file passes again once revocation checks are turned off.
  ASSERT_TRUE(ca.RevokeSigner().ok());
  EXPECT_EQ(Verify(good), kCertERevoked);
  EXPECT_EQ(Verify(good, kWtdRevokeNone), kTrustSuccess);
  EXPECT_EQ(Verify(server), kCertEWrongUsage);
}

TEST(Authenticode, WithoutARevocationListTheCheckIsOffline) {
  TempHost host;
  TestSigning ca = TestSigning::Make().value();
  // Trusts the root directly, since TestSigning::Trust would also publish an empty revocation list
  // and the check would no longer be offline.
  ASSERT_TRUE(emulated::TrustRoot(host.root(), ca.authority().rootPem).ok());
  std::ofstream(host.HostPath("C:\\ProgramData\\a.exe"), std::ios::binary) << ca.Sign("program").value();
  EXPECT_EQ(Verify("C:\\ProgramData\\a.exe"), kCryptERevocationOffline);
  EXPECT_EQ(TrustResultText(kCryptERevocationOffline).rfind("CRYPT_E_REVOCATION_OFFLINE (0x80092013): ", 0), 0u);
}

// Blocks that are not what they claim: never trusted, and never read beyond
// the file.
TEST(Authenticode, MalformedSignatureBlocks) {
  TempHost host;
  TestSigning ca = TestSigning::Make().value();
  ASSERT_TRUE(ca.Trust().ok());
  const std::string content = "program";
  const std::string good = ca.Sign(content).value();
  ASSERT_EQ(emulated::VerifySignedBytes(host.root(), good, true), kTrustSuccess);
  // The 16 bytes are the trailer: an 8-byte little-endian block length followed by the 8-byte
  // marker.
  const size_t derSize = good.size() - content.size() - 16;
  auto trailer = [](uint64_t n) {
    std::string t;
    for (int i = 0; i < 8; ++i) t += static_cast<char>((n >> (8 * i)) & 0xff);
    return t + "PEXOSIG1";
  };
  auto der = good.substr(content.size(), derSize);
  std::string flippedSignature = good;
  // Changes the last byte of the block, leaving its length and the content as they were; the
  // expected result is a bad digest, not a missing signature.
  flippedSignature[content.size() + derSize - 1] ^= 1;
  // Wrong lengths must read as no signature. With 7 content bytes, "length of everything" claims
  // 23, the size of the whole file including the trailer; "length one too long" makes the block
  // begin at the final 'm' of "program". The last two cases keep a whole block but change the
  // content it covers, so they give a bad digest.
  struct Case {
    const char* name;
    std::string bytes;
    int32_t code;
  } cases[] = {
      {"empty", "", kTrustENoSignature},
      {"marker alone", "PEXOSIG1", kTrustENoSignature},
      {"zero length", content + trailer(0), kTrustENoSignature},
      {"length beyond the file", content + trailer(1u << 20), kTrustENoSignature},
      {"length of everything", content + trailer(content.size() + 16), kTrustENoSignature},
      {"not DER", content + "xxxxx" + trailer(5), kTrustENoSignature},
      {"length one too long", content + der + trailer(derSize + 1), kTrustENoSignature},
      {"signature value changed", flippedSignature, kTrustEBadDigest},
      {"content shortened", content.substr(1) + der + trailer(derSize), kTrustEBadDigest},
      {"content appended", content + "x" + der + trailer(derSize), kTrustEBadDigest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(emulated::VerifySignedBytes(host.root(), c.bytes, true), c.code) << c.name;
  }
}

}  // namespace
}  // namespace pexo::win::testing
