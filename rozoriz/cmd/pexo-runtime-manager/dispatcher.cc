/*
 * Turns one command line into one piece of work and a single result. Run takes the word after the
 * program name, offers it to RunTableWord, which holds the words with option sets of their own,
 * and passes what is left to RunEnrolledWord. Argument checks, time limits and output are settled
 * here, while the work itself is done through the neighbours. Results go to standard output
 * through writers that share out_mu_, and a failure travels back as a Status that ErrorDocument
 * can render. SortedDocument collects named members first and meets the JSON writer only in
 * Encode.
 */
#include "rozoriz/cmd/pexo-runtime-manager/dispatcher.h"

#include <array>
#include <istream>
#include <ostream>

#include "core/base/text.h"
#include "core/base/uuid.h"
#include "core/json/value.h"
#include "core/platform/winpath.h"
#include "rozoriz/cmd/pexo-runtime-manager/interrupt.h"
#include "rozoriz/cmd/pexo-runtime-manager/runner.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_entry.h"
#include "rozoriz/manager/commands/remote_web.h"

namespace pexo::cli {
namespace {

// Shown when no command word was given. The list is not complete: self-test, storage-check and
// backend-host, for example, are accepted by RunTableWord without being named here.
constexpr std::string_view kUsageText =
    "commands: version, inspect-initial-windows, install-managed-linux, install-managed-windows, "
    "install-signed-windows, repair-recovery-windows, device-request-windows, software-task-status-windows, "
    "install-linux, verify, stage, status, service-unit, desktop-entry, viewer-config, view, serve, start, stop, "
    "activate, rollback, recover, backup-prune";

// The size is written out, so it must change together with the list. A thirteenth word would not
// compile, while a removed one would leave an empty view at the end, and that would make an empty
// command word count as a conversion word.
constexpr std::array<std::string_view, 12> kConversionWords = {
    "original-backup",          "audit-legacy-backup",     "legacy-request-linux",    "candidate-check-linux",
    "original-export-linux",    "original-source-linux",   "migration-export-linux",  "original-capture-linux",
    "source-preflight-linux",   "migration-request-linux", "original-source-auto-linux",
    "original-key-challenge-linux"};

constexpr std::string_view kConversionRefusal =
    "the conversion of an earlier installation is a one-time operator task; run the separate tool "
    "pexo-runtime-convert";

// The limit is inclusive: a request of exactly 1048576 bytes passes, and one of 1048577 bytes
// makes ReadInput report too_long.
constexpr size_t kDeviceRequestLimit = 1048576;

bool IsConversionWord(std::string_view word) {
  for (auto w : kConversionWords) {
    if (w == word) return true;
  }
  return false;
}

// The last element of the program name as the caller passed it.
std::string_view ProgramBase(std::string_view program) {
  // Both separators count and the last one wins, so "C:\tools/x" is cut at index 8 and gives "x".
  // The result is a view into the caller's string and must not outlive it.
  size_t cut = program.find_last_of("\\/");
  return cut == std::string_view::npos ? program : program.substr(cut + 1);
}

// Builds the failure from text alone, without an operator code, so ErrorDocument reports it under
// kDefaultErrorCode.
Status Refuse(std::string_view text) { return Error(std::string(text)); }

// A coded failure from a daemon's `error` member.
Status ResponseFailure(const control::ControlError& e) { return OperationError(e.code, e.message); }

// A failure without any operator error in its chain counts as not unavailable, so a plain Error
// gives false here.
bool IsUnavailable(const Status& st) {
  const auto* op = FindOperationError(st);
  return op != nullptr && op->code() == manager::services::kOperationUnavailableCode;
}

}  // namespace

std::string ErrorDocument(const Status& failure) {
  const auto* op = FindOperationError(failure);
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("error");
  w.BeginObject();
  w.Key("code");
  w.String(op != nullptr ? op->code() : std::string(kDefaultErrorCode));
  w.Key("message");
  // The message is the text of the whole failure, not just of the coded error found inside it, so
  // context added around that error is kept.
  w.String(failure.text());
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// The Runner lives only for this call. Callbacks from StatusLines hold a pointer to it, so they
// must not be called after this returns.
Status runWithContext(const Context& ctx, const Invocation& invocation, const Neighbours& neighbours) {
  Runner r(ctx, invocation, neighbours);
  return r.Run();
}

// ---------------------------------------------------------------------------
// Runner: shared mechanics

std::function<void()> Runner::ReadyCallback() const {
  // Copies just serviceReady into a fresh Invocation. The callback therefore holds no pointer to
  // this Runner or its streams and stays valid after both are gone.
  Invocation service;
  service.serviceReady = inv_.serviceReady;
  return [service] { nativeServiceReady(service); };
}

Status Runner::Parse(FlagSet& set, const std::vector<std::string>& args) {
  std::string diagnostics;
  Status st = set.Parse(args, diagnostics);
  // Diagnostics are shown only for a failed parse. Without an error stream they are dropped, but
  // the failure itself is returned either way, so the caller must still stop.
  if (!st.ok() && inv_.err != nullptr) {
    *inv_.err << diagnostics;
    inv_.err->flush();
  }
  return st;
}

Status Runner::WriteText(std::string_view text) {
  // While serving, state changes and log notes also arrive here through callbacks, so the lock
  // keeps each text whole on the stream.
  std::lock_guard<std::mutex> lock(out_mu_);
  if (inv_.out == nullptr) return Error("write result: no standard output");
  inv_.out->write(text.data(), static_cast<std::streamsize>(text.size()));
  // The flush comes before the check because a buffered write may fail only when it is flushed.
  // Checking earlier could report success for a result that did not arrive.
  inv_.out->flush();
  if (!inv_.out->good()) return Error("write result: standard output failed");
  return Status();
}

Status Runner::WriteLine(std::string_view text) {
  // The line feed is joined on before the lock is taken, so text and line feed go out in one write
  // and no other line can fall between them. WriteText takes the lock itself, and std::mutex is
  // not recursive, so this method must not hold it.
  std::string line(text);
  line += '\n';
  return WriteText(line);
}

// The returned callback captures this Runner and takes the same lock as standard output. Status
// lines are a side channel: a missing error stream drops them, and a failed write is not reported.
std::function<void(std::string_view)> Runner::StatusLines() {
  return [this](std::string_view status) {
    std::lock_guard<std::mutex> lock(out_mu_);
    if (inv_.err == nullptr) return;
    std::string line(status);
    line += '\n';
    inv_.err->write(line.data(), static_cast<std::streamsize>(line.size()));
    inv_.err->flush();
  };
}

Result<std::string> Runner::Compact(std::string_view json) {
  json::Writer w(json::Writer::Style::kCompact);
  w.Raw(json);
  // Raw does not hand back a result, so a fault in the given JSON has to be asked for here before
  // the text is taken.
  if (!w.status().ok()) return w.status();
  return w.Take();
}

Status Runner::WriteDocument(std::string_view json) {
  PEXO_ASSIGN_OR_RETURN(std::string compact, Compact(json));
  return WriteLine(compact);
}

// Reads up to one byte more than the limit, which is how an oversized input is told from one that
// just fits. With limit 4 the buffer holds 5 bytes: a 4-byte input ends with got at 4 and too_long
// false, a 5-byte input gives got 5 and too_long true. What follows the extra byte stays unread. A
// missing input stream counts as empty input, and an oversized input is still a successful result,
// so callers must test both the result and too_long.
Result<std::string> Runner::ReadInput(size_t limit, bool& too_long) {
  too_long = false;
  if (inv_.in == nullptr) return std::string();
  std::string data;
  data.resize(limit + 1);
  size_t got = 0;
  while (got < data.size()) {
    inv_.in->read(data.data() + got, static_cast<std::streamsize>(data.size() - got));
    std::streamsize n = inv_.in->gcount();
    got += static_cast<size_t>(n);
    // A read that meets the end of input early sets both the eof and the fail bit. The end must be
    // tested first, or each input shorter than the buffer would be taken for a read failure.
    if (inv_.in->eof()) break;
    if (inv_.in->fail()) return Error("read standard input failed");
  }
  if (inv_.in->bad()) return Error("read standard input failed");
  // Drops the unused tail of the buffer, which would otherwise follow the input as zero bytes.
  data.resize(got);
  too_long = got > limit;
  return data;
}

// ---------------------------------------------------------------------------
// Selection

Status Runner::Run() {
  const auto& args = inv_.args;
  // The program's own name is judged before any word. Under this name no command runs at all; the
  // argument count only selects the refusal text.
  if (!args.empty() && ProgramBase(args[0]) == "pexo-runtime-control") {
    if (args.size() == 1) return Refuse("device helper requires the enrolled privileged account");
    return Refuse("device helper does not accept arguments");
  }
  if (args.size() < 2) return Refuse(kUsageText);
  const std::string& word = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  // Conversion words are stopped before either table sees them. Otherwise they would reach the
  // enrolled path and fail there with a message about its options.
  if (IsConversionWord(word)) return Refuse(kConversionRefusal);
  // The status alone cannot tell a word that ran well from one the table does not know, since both
  // come back as success. The flag makes that difference.
  bool handled = false;
  Status st = RunTableWord(word, rest, handled);
  if (handled) return st;
  return RunEnrolledWord(word, rest);
}

// ---------------------------------------------------------------------------
// Words with option sets of their own

Status Runner::RunTableWord(const std::string& word, const std::vector<std::string>& rest, bool& handled) {
  // Set first so that each early return below, refusals included, counts as handled. Only falling
  // through to the end clears it.
  handled = true;
  const std::string version(kManagerVersion);

  if (word == "version") {
    return WriteLine(std::string(kProductName) + " " + version);
  }

  if (word == "self-test") {
    FlagSet set("self-test");
    set.Text("data-root", "Unused isolated self-test directory");
    set.Integer("feature-catalog-version", "Explicit opt-in feature catalog version");
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    // data-root may be left out, but if given it must be absolute. Its value is checked and then
    // goes no further: neither path below passes it on.
    if (!set.positional().empty() || (set.given("data-root") && !winpath::IsAbs(set.text("data-root")))) {
      return Refuse("invalid isolated Manager self-test arguments");
    }
    int64_t catalog = set.integer("feature-catalog-version");
    // Catalog 0 selects the short self description, for which projectFeatures is the one neighbour
    // called. Its plcContacted and servicesStarted members are constants, not measured results.
    if (catalog == 0) {
      PEXO_ASSIGN_OR_RETURN(std::vector<std::string> features, n_.features->projectFeatures());
      // Members in the self description's declared order.
      json::Writer w(json::Writer::Style::kCompact);
      w.BeginObject();
      w.Key("application");
      w.String(kProductName);
      w.Key("features");
      w.BeginArray();
      w.String("software-update-v1");
      w.String("software-boot-recovery-v1");
      w.EndArray();
      w.Key("managerProtocol");
      w.Int(1);
      w.Key("plcContacted");
      w.Bool(false);
      w.Key("projectFeatures");
      w.BeginArray();
      for (const auto& f : features) w.String(f);
      w.EndArray();
      w.Key("servicesStarted");
      w.Bool(false);
      w.Key("stateSchema");
      w.Int(1);
      w.Key("version");
      w.String(kManagerVersion);
      w.EndObject();
      // Faults from the whole chain of writer calls above are collected and looked at once, before
      // anything is printed.
      PEXO_RETURN_IF_ERROR(w.status());
      return WriteLine(w.text());
    }
    if (catalog != 2 && catalog != 3) return Refuse("only explicit Manager feature catalog version 2 is supported");
    PEXO_ASSIGN_OR_RETURN(Json doc, n_.features->featureCatalog(ctx_, catalog, version));
    return WriteDocument(doc);
  }

  if (word == "storage-check") {
    if (!rest.empty()) return Refuse("storage-check accepts no paths, credentials or service arguments");
    PEXO_ASSIGN_OR_RETURN(Json doc, n_.state->checkWindowsStorage());
    return WriteDocument(doc);
  }

  if (word == "inspect-initial-windows") {
    if (!rest.empty()) return Refuse("inspect-initial-windows uses only its fixed adjacent signed transfer");
    Context limited = Context::WithTimeout(ctx_, std::chrono::seconds(60));
    PEXO_ASSIGN_OR_RETURN(Json doc, n_.software->inspectInitialWindowsManager(limited, version));
    return WriteDocument(doc);
  }

  if (word == "install-managed-windows") {
    FlagSet set(word);
    set.Text("request", "Private Windows initial enrollment");
    set.Switch("confirm", "Install the inactive Manager services only");
    set.Switch("engineering-unsigned", "Explicitly accept the unsigned unqualified Windows engineering build");
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    // Both switches and an absolute path must be present before provisioning is called, and one
    // message covers whichever is missing.
    if (!set.positional().empty() || !set.on("confirm") || !set.on("engineering-unsigned") ||
        !winpath::IsAbs(set.text("request"))) {
      return Refuse("install-managed-windows requires absolute --request, --confirm and --engineering-unsigned");
    }
    Context limited = Context::WithTimeout(ctx_, std::chrono::seconds(120));
    PEXO_ASSIGN_OR_RETURN(Json doc,
                          n_.provisioning->provisionManagedWindows(limited, set.text("request"), version, true));
    return WriteDocument(doc);
  }

  // These two words share a path because both produce a RecordOutcome, in which a record and a
  // failure can stand side by side. They differ in their options, time limit and neighbour.
  if (word == "install-signed-windows" || word == "repair-recovery-windows") {
    const bool install = word == "install-signed-windows";
    FlagSet set(word);
    // The last three switches exist for the install word only. For the repair word they are
    // unknown to the parser, and they may be asked for only inside the install branch.
    if (install) {
      set.Text("request", "Private signed Windows provisioning request");
      set.Switch("confirm", "Enroll only the verified signed inactive Manager");
      set.Switch("accept-unqualified-platform", "Explicitly accept Windows hardware qualification is still pending");
      set.Switch("recover", "Recover only this recorded initial signed enrollment");
      set.Switch("adopt-engineering",
                 "Adopt only the exact inactive engineering enrollment without resetting its data or secrets");
    } else {
      set.Text("request", "Private reviewed interrupted recovery identity and hashes");
      set.Switch("confirm", "Restore observe-only Manager controls, never start a project");
    }
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    // Holds the checks common to both words. The refusal waits for the branch, so that each word
    // answers with its own list of required options.
    bool ok = set.positional().empty() && set.on("confirm") && winpath::IsAbs(set.text("request"));
    RecordOutcome outcome;
    if (install) {
      if (!ok || !set.on("accept-unqualified-platform")) {
        return Refuse(
            "install-signed-windows requires absolute --request, --confirm and --accept-unqualified-platform");
      }
      Context limited = Context::WithTimeout(ctx_, kLongLimit);
      outcome = n_.provisioning->provisionSignedWindows(limited, set.text("request"), version, true,
                                                        set.on("recover"), set.on("adopt-engineering"));
    } else {
      if (!ok) return Refuse("repair-recovery-windows requires absolute --request and --confirm");
      Context limited = Context::WithTimeout(ctx_, std::chrono::seconds(90));
      outcome = n_.recovery->repairWindowsRecovery(limited, set.text("request"), version, true);
    }
    // A record is written even when the operation failed, and Join then carries the write result
    // and the operation's status together. With no record, written stays successful and the
    // outcome's status decides alone.
    Status written;
    if (outcome.record) written = WriteDocument(*outcome.record);
    return Join(written, outcome.status);
  }

  if (word == "remote-web-enroll") {
    FlagSet set(word);
    set.Text("data-root", "Private enrolled backend data root");
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    if (set.text("data-root").empty() || !set.positional().empty()) {
      return Refuse("explicit private backend root required");
    }
    bool too_long = false;
    // Read and decode failures are replaced with fixed texts, so neither the cause nor any part of
    // the enrollment read from standard input appears in the message.
    auto input = ReadInput(manager::commands::kRemoteWebSetupLimit, too_long);
    if (!input.ok() || too_long) return Refuse("bounded remote Web enrollment required");
    Result<RemoteWebSetup> decoded = manager::commands::DecodeRemoteWebSetup(*input);
    if (!decoded.ok()) return Refuse("strict remote Web enrollment required");
    const RemoteWebSetup& setup = *decoded;
    Status valid = n_.remoteWeb->remoteWebAuthorities(setup);
    // An unavailable operation keeps its own code, so the caller can tell it from a setup that was
    // judged and found wrong.
    if (!valid.ok()) return IsUnavailable(valid) ? valid : Refuse("strict remote Web enrollment required");
    PEXO_ASSIGN_OR_RETURN(Json report, n_.remoteWeb->remoteWebConfigure(set.text("data-root"), setup, false, true));
    return WriteDocument(report);
  }

  // Both words share the bounded read. The proxy word hands the bytes on undecoded, while the
  // request word decodes them first, so a malformed request fails before its time limit starts.
  if (word == "device-proxy-windows" || word == "device-request-windows") {
    const bool proxy = word == "device-proxy-windows";
    if (!rest.empty()) {
      return Refuse(proxy ? "device-proxy-windows accepts only a bounded JSON request on stdin"
                          : "device-request-windows reads only a bounded JSON request from stdin");
    }
    bool too_long = false;
    auto input = ReadInput(kDeviceRequestLimit, too_long);
    if (!input.ok() || too_long) return Refuse("bounded Windows device request required");
    if (proxy) {
      Context limited = Context::WithTimeout(ctx_, kLongLimit);
      return n_.device->windowsDeviceProxy(limited, *input, *inv_.out, *inv_.err);
    }
    PEXO_ASSIGN_OR_RETURN(managerwire::ManagerRequest request, n_.device->decodeDeviceRequest(*input));
    Context limited = Context::WithTimeout(ctx_, kLongLimit);
    auto [response, st] = n_.device->windowsDeviceRequest(limited, request);
    // The document goes out first, and then the first failure wins: writing, then the call itself,
    // then the error member. A response that carries an error is therefore printed and still ends
    // the run with that coded failure.
    Status written;
    if (response) written = WriteDocument(response->document);
    if (!written.ok()) return written;
    if (!st.ok()) return st;
    if (response && response->error) return ResponseFailure(*response->error);
    return Status();
  }

  if (word == "software-task-status-windows" || word == "software-worker-windows") {
    const bool status = word == "software-task-status-windows";
    FlagSet set(word);
    set.Text("request-id", status ? "Recorded software task UUID" : "Protected one-start software task UUID");
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    const std::string& id = set.text("request-id");
    // The id is checked for both words before a neighbour sees it, so neither the status query nor
    // the worker is started with free text.
    if (!set.positional().empty() || !IsUuid(id)) {
      return Refuse(status ? "software-task-status-windows requires only --request-id"
                           : "software-worker-windows requires only its --request-id UUID");
    }
    if (status) {
      PEXO_ASSIGN_OR_RETURN(Json doc, n_.device->windowsSoftwareTaskStatus(id));
      return WriteDocument(doc);
    }
    Context limited = Context::WithTimeout(ctx_, kLongLimit);
    return n_.software->runWindowsSoftwareWorker(limited, id, version);
  }

  if (word == "software-recovery-windows") {
    if (!rest.empty()) return Refuse("software-recovery-windows accepts only its fixed SCM enrollment");
    // A service role gets the run's own context with no added time limit, since it has to keep
    // running until it is told to end.
    return n_.software->runWindowsSoftwareRecovery(ctx_, version, ReadyCallback());
  }

  if (word == "backend-host") {
    FlagSet set(word);
    set.Text("launch-file", "Protected one-start SCM backend launch");
    // Arguments given at service start are added behind those of the command line and parsed as
    // one list, so --launch-file may come from either place. The copy is needed because rest is
    // const.
    std::vector<std::string> options = rest;
    if (inv_.serviceArguments) options.insert(options.end(), inv_.serviceArguments->begin(), inv_.serviceArguments->end());
    PEXO_RETURN_IF_ERROR(Parse(set, options));
    if (!set.positional().empty() || !winpath::IsAbs(set.text("launch-file"))) {
      return Refuse("backend-host requires only its protected absolute --launch-file");
    }
    return n_.supervision->runWindowsBackendHost(ctx_, set.text("launch-file"), ReadyCallback());
  }

  if (word == "view-enrolled-windows") {
    if (!rest.empty()) return Refuse("view-enrolled-windows accepts no account, path or backend overrides");
    // The watch must live as long as the viewer call, because it owns the context through which an
    // interrupt cancels the viewer.
    InterruptWatch watch(ctx_);
    return n_.viewer->runEnrolledWindowsViewer(watch.context(), StatusLines());
  }

  // Fixed refusals of the Linux form.
  struct LinuxWord {
    // An empty recover_help means the word has no --recover switch. check answers wrong arguments,
    // and refusal answers correct ones.
    std::string_view word;
    std::string_view request_help, confirm_help, recover_help;
    std::string_view check, refusal;
  };
  static const LinuxWord kLinuxWords[] = {
      {"install-linux", "Private provisioning request, including off-device recovery secret",
       "Install only the inactive Manager; no project or desktop cutover", "",
       "install-linux requires an absolute --request and explicit --confirm",
       "Linux systemd provisioning is not available on this platform"},
      {"install-managed-linux", "Private signed initial installation request",
       "Install only a signed inactive Manager/recovery pair", "Restore only an interrupted initial software enrollment",
       "install-managed-linux requires an absolute --request and explicit --confirm",
       "signed Linux initial installation is unavailable on this platform"},
      {"bootstrap-software-linux", "Owner-only signed inactive-Manager bootstrap request",
       "Upgrade only the never-activated supervisor", "Restore only an interrupted bootstrap",
       "bootstrap-software-linux requires --request and --confirm", "Linux inactive software bootstrap unavailable"},
      {"software-request", "Owner-only scoped software request", "Run only a signed Manager software operation", "",
       "software-request requires --request and --confirm", "Linux software request controller unavailable"},
  };
  // Arguments are still parsed and checked although each of these words ends in a refusal. A
  // caller with a wrong option learns about the option, and one with a correct line learns that
  // the platform is the obstacle. Passing --recover to install-linux already fails in the parser.
  for (const auto& lw : kLinuxWords) {
    if (word != lw.word) continue;
    FlagSet set(word);
    set.Text("request", std::string(lw.request_help));
    set.Switch("confirm", std::string(lw.confirm_help));
    if (!lw.recover_help.empty()) set.Switch("recover", std::string(lw.recover_help));
    PEXO_RETURN_IF_ERROR(Parse(set, rest));
    if (!set.positional().empty() || !set.on("confirm") || !winpath::IsAbs(set.text("request"))) {
      return Refuse(lw.check);
    }
    return Refuse(lw.refusal);
  }
  // These words and device-request below have no successful outcome either; stray arguments just
  // get a different text from a clean call.
  if (word == "software-recover-boot" || word == "software-check-boot") {
    if (!rest.empty()) return Refuse("software boot commands do not accept caller paths or arguments");
    return Refuse("native software service role unavailable");
  }
  if (word == "device-request") {
    if (!rest.empty()) return Refuse("device-request does not accept arguments");
    return Refuse("device helper requires the enrolled privileged account");
  }

  // No word matched. Run ignores the returned success once the flag is cleared and goes on to the
  // enrolled words.
  handled = false;
  return Status();
}

// ---------------------------------------------------------------------------
// SortedDocument

SortedDocument& SortedDocument::Bool(std::string name, bool v) {
  // The kind decides which field of the member Encode reads, so each setter must fill the field
  // that belongs to its kind. Setting a name twice replaces the earlier member, and returning the
  // document allows the calls to be chained.
  Member m{Member::Kind::kBool};
  m.b = v;
  members_[std::move(name)] = std::move(m);
  return *this;
}
SortedDocument& SortedDocument::Int(std::string name, int64_t v) {
  Member m{Member::Kind::kInt};
  m.i = v;
  members_[std::move(name)] = std::move(m);
  return *this;
}
SortedDocument& SortedDocument::String(std::string name, std::string v) {
  Member m{Member::Kind::kString};
  m.s = std::move(v);
  members_[std::move(name)] = std::move(m);
  return *this;
}
SortedDocument& SortedDocument::Strings(std::string name, const std::vector<std::string>& v) {
  Member m{Member::Kind::kStrings};
  m.list = v;
  members_[std::move(name)] = std::move(m);
  return *this;
}
SortedDocument& SortedDocument::Null(std::string name) {
  // Writes an explicit null, which readers can tell from a member that is absent.
  members_[std::move(name)] = Member{Member::Kind::kNull};
  return *this;
}
SortedDocument& SortedDocument::Raw(std::string name, std::string json) {
  Member m{Member::Kind::kRaw};
  // The JSON text is stored as given. A fault in it cannot show here and surfaces only as a
  // failure of Encode.
  m.s = std::move(json);
  members_[std::move(name)] = std::move(m);
  return *this;
}

Result<std::string> SortedDocument::Encode() const {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  for (const auto& [name, m] : members_) {
    w.Key(name);
    switch (m.kind) {
      case Member::Kind::kBool: w.Bool(m.b); break;
      case Member::Kind::kInt: w.Int(m.i); break;
      case Member::Kind::kString: w.String(m.s); break;
      case Member::Kind::kNull: w.Null(); break;
      case Member::Kind::kRaw: w.Raw(m.s); break;
      // An empty list is written as [], so it stays distinct from the null of a kNull member.
      case Member::Kind::kStrings:
        w.BeginArray();
        for (const auto& s : m.list) w.String(s);
        w.EndArray();
        break;
    }
  }
  w.EndObject();
  // A single check after the last member covers them all, including text stored by Raw, so a
  // faulty document is not returned in part.
  if (!w.status().ok()) return w.status();
  return w.Take();
}

}  // namespace pexo::cli
