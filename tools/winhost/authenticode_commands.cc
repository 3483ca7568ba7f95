// Authenticode on a host: the administrator's machine trust store (trusted
// roots and revocation lists), signing a file with a signature block, a
// verification as the product asks for it, and a test authority for scripts.
#include <cstdio>
#include <string>
#include <vector>

#include "core/platform/authenticode.h"
#include "core/platform/emulated/authenticode_store.h"
#include "core/platform/emulated/posix.h"
#include "tools/winhost/commands.h"

namespace pexo::winhost {
namespace {

namespace emu = win::emulated;

// Every verb expects the host root in args[0], but test-ca and sign work on files of this machine:
// they return before UseHost, so their root argument is ignored and need not name a host.
constexpr const char* kName = "authenticode";

// Reads paths[from] and everything after it in order, so element 0 of the result is paths[from].
// The first unreadable file ends the call with its error and no partial list.
Result<std::vector<std::string>> ReadAll(const std::vector<std::string>& paths, size_t from) {
  std::vector<std::string> out;
  for (size_t i = from; i < paths.size(); ++i) {
    PEXO_ASSIGN_OR_RETURN(std::string bytes, emu::ReadWholeFile(paths[i]));
    out.push_back(std::move(bytes));
  }
  return out;
}

int RunAuthenticode(const std::vector<std::string>& args) {
  if (args.size() < 2) return Usage(kName);
  const std::string& verb = args[1];
  if (verb == "test-ca") {
    if (args.size() != 3) return Usage(kName);
    Result<emu::TestAuthority> a = emu::MakeTestAuthority("Pexo Test");
    if (!a.ok()) return Fail(kName, a.status());
    // The table holds pointers into the strings of `a`, which must stay alive until the loop ends.
    // The pair with the wrong key usage is written under the name "server".
    const std::pair<const char*, const std::string*> files[] = {
        {"root.pem", &a->rootPem},           {"root.key", &a->rootKeyPem},
        {"signer.pem", &a->signerPem},       {"signer.key", &a->signerKeyPem},
        {"server.pem", &a->wrongUsagePem},   {"server.key", &a->wrongUsageKeyPem},
        {"expired.pem", &a->expiredPem},     {"expired.key", &a->expiredKeyPem}};
    // The writes stop at the first failure; files already written stay in the directory.
    for (const auto& [name, bytes] : files) {
      Status st = emu::WriteFileAtomically(args[2] + "/" + name, *bytes);
      if (!st.ok()) return Fail(kName, st);
    }
    return 0;
  }
  if (verb == "sign") {
    // sign FILE CERT KEY [CHAIN...]: FILE is a path on this machine.
    if (args.size() < 5) return Usage(kName);
    Result<std::vector<std::string>> in = ReadAll(args, 2);
    if (!in.ok()) return Fail(kName, in.status());
    // `in` starts at args[2], so indexes shift by two: for "sign F C K X" it holds F, C, K, X, and
    // the chain starts at index 3. With no X the chain is empty.
    std::vector<std::string> chain(in->begin() + 3, in->end());
    Result<std::string> out = emu::SignContent((*in)[0], (*in)[1], (*in)[2], chain);
    if (!out.ok()) return Fail(kName, out.status());
    // The result replaces FILE itself, and only once signing has succeeded, so a bad key or
    // certificate leaves the file as it was.
    Status st = emu::WriteFileAtomically(args[2], *out);
    return st.ok() ? 0 : Fail(kName, st);
  }
  Result<std::string> root = UseHost(args[0]);
  if (!root.ok()) return Fail(kName, root.status());
  if (verb == "trust") {
    if (args.size() != 3) return Usage(kName);
    Result<std::vector<std::string>> in = ReadAll(args, 2);
    if (!in.ok()) return Fail(kName, in.status());
    Status st = emu::TrustRoot(*root, (*in)[0]);
    return st.ok() ? 0 : Fail(kName, st);
  }
  if (verb == "revoke") {
    // revoke CA CA-KEY [CERT...]: the authority's list, naming each CERT.
    if (args.size() < 4) return Usage(kName);
    Result<std::vector<std::string>> in = ReadAll(args, 2);
    if (!in.ok()) return Fail(kName, in.status());
    // Elements 0 and 1 are the authority's certificate and key. With no CERT given, the list
    // passed on is empty.
    std::vector<std::string> revoked(in->begin() + 2, in->end());
    Status st = emu::PublishRevocations(*root, (*in)[0], (*in)[1], revoked);
    return st.ok() ? 0 : Fail(kName, st);
  }
  if (verb == "verify") {
    if (args.size() != 3) return Usage(kName);
    win::WinTrustData data;
    data.revocation_checks = win::kWtdRevokeWholeChain;
    data.file_path = args[2];
    data.state_action = win::kWtdStateActionVerify;
    data.provider_flags = win::kWtdRevocationCheckChainExcludeRoot | win::kWtdDisableMd2Md4;
    const int32_t code = win::WinVerifyTrustEx(win::TrustAction::kGenericVerifyV2, data);
    // WinTrust pairs each verify with a close on the same data, which releases the state the
    // verify kept. The verdict is already in `code`, so the result of the close doesn't matter.
    data.state_action = win::kWtdStateActionClose;
    (void)win::WinVerifyTrustEx(win::TrustAction::kGenericVerifyV2, data);
    // A refusal is an answer, not a failure of the tool: it goes to standard output, with exit
    // status 1.
    std::printf("%s\n", code == 0 ? "trusted" : win::TrustResultText(code).c_str());
    return code == 0 ? 0 : 1;
  }
  return Usage(kName);
}

}  // namespace

PEXO_WINHOST_COMMAND(kAuthenticode,
                     {kName,
                      "authenticode <root> trust CA.pem | revoke CA.pem CA.key [CERT.pem...] | "
                      "verify 'C:\\path' | sign FILE CERT.pem KEY.pem [CHAIN.pem...] | test-ca DIR",
                      "the host's code-signing trust: trusted roots, revocation lists, signing and verification",
                      &RunAuthenticode});

}  // namespace pexo::winhost
