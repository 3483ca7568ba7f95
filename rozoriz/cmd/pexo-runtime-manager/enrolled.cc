// The words of the common enrolled option set: option checks, the enrollment,
// the control pipe first, the mode gate, the controllers and each word's work.
#include <memory>

#include "core/base/uuid.h"
#include "core/json/json.h"
#include "core/platform/files.h"
#include "core/platform/winpath.h"
#include "rozoriz/cmd/pexo-runtime-manager/interrupt.h"
#include "rozoriz/cmd/pexo-runtime-manager/runner.h"
#include "rozoriz/cmd/pexo-runtime-manager/service_failure.h"
#include "rozoriz/manager/control/commands.h"
#include "rozoriz/manager/state/restore.h"

namespace pexo::cli {
namespace {

// 3 times 1073741824. The bound is inclusive, and the value does not fit a signed 32-bit integer,
// so sizes compared with it must stay 64-bit.
constexpr uint64_t kPackageLimit = 3221225472;  // 3 GiB

// A word the command line sends to the running daemon first.
bool IsControlWord(std::string_view w) {
  // A word can be missing from the command table or be listed without the command line mark. In
  // both cases it is not sent to the daemon.
  const control::Command* c = control::findCommand(w);
  return c != nullptr && c->commandLine;
}

Status Refuse(std::string_view text) { return Error(std::string(text)); }

// One compact line of a serve state change.
Result<std::string> StateLine(const manager::services::BootStatus& s) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("event");
  w.String("rozoriz-state");
  w.Key("state");
  // The status is encoded into the same writer, so it becomes the value of "state" and shares the
  // one status check below.
  json::EncodeTo(w, s);
  w.EndObject();
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// One compact line of a note for the service log.
Result<std::string> LogLine(std::string_view text) {
  json::Writer w(json::Writer::Style::kCompact);
  w.BeginObject();
  w.Key("event");
  w.String("manager-log");
  w.Key("message");
  // String escapes line feeds inside the text, so a note of several lines still occupies one line
  // of output.
  w.String(text);
  w.EndObject();
  if (!w.status().ok()) return w.status();
  return w.Take();
}

// The options of the common set.
struct Options {
  FlagSet set{"pexo-runtime-manager"};
  // All enrolled words share this one set, so the parser also accepts options that mean nothing to
  // the chosen word. Each handler has to refuse those itself, and a new option needs a look at the
  // checks in every handler.
  Options() {
    set.Text("config", "Protected enrollment configuration");
    set.Text("package", "Signed compiled project package");
    set.Text("release", "Already verified immutable release");
    set.Text("private-settings", "Private backend settings and portable backup key");
    set.Switch("development-pilot", "Explicit isolated pilot; never enables production mode");
    set.Text("request-id", "Stable operation identity for safe retry");
    set.Text("viewer-enrollment", "Public protected desktop enrollment");
    set.Text("viewer-state", "Private state owned by the desktop user");
    set.Text("viewer-renderer-sid", "Actual Windows desktop account SID; viewer-config only");
  }
  const std::string& config() const { return set.text("config"); }
  const std::string& privateSettings() const { return set.text("private-settings"); }
  const std::string& release() const { return set.text("release"); }
  bool pilot() const { return set.on("development-pilot"); }
};

// Process options from the private settings.
manager::services::ProcessOptions ProcessOptionsOf(const PrivateSettings& ps, bool allow_pilot) {
  // allow_pilot comes from the caller and not from the settings file. The backup passphrase and
  // the database address are left out here; GateAndBuild passes them to the state options instead.
  manager::services::ProcessOptions o;
  o.port = ps.port;
  o.environment = ps.environment;
  o.uid = ps.uid;
  o.gid = ps.gid;
  o.nativeSocketDirectory = ps.nativeSocketDirectory;
  o.rendererUid = ps.rendererUid;
  o.rendererGid = ps.rendererGid;
  o.windowsRendererSid = ps.windowsRendererSid;
  o.allowPilot = allow_pilot;
  return o;
}

// Carries one enrolled word from its options to its result. Run fills o_ and then config_, and the
// handlers rely on both, so they must be reached through Run. The Runner and the neighbours are
// held by reference and must outlive the object.
class Enrolled {
 public:
  Enrolled(Runner& r, std::string word) : r_(r), n_(r.n()), word_(std::move(word)) {}

  Status Run(const std::vector<std::string>& rest) {
    PEXO_RETURN_IF_ERROR(r_.Parse(o_.set, rest));
    const FlagSet& s = o_.set;
    if (s.given("viewer-renderer-sid") && word_ != "viewer-config") {
      return Refuse("--viewer-renderer-sid is accepted only when generating protected desktop policy");
    }
    // These two words must branch off before the next check: they refuse --config, while all the
    // words after them require it.
    if (word_ == "view" || word_ == "desktop-entry") return View();
    if (!s.positional().empty() || o_.config().empty() || s.given("viewer-enrollment") || s.given("viewer-state")) {
      return Refuse("explicit --config required; unknown positional arguments rejected");
    }
    // From here on the handlers can rely on a loaded enrollment; a configuration that fails to
    // load ends the run before any of them.
    PEXO_ASSIGN_OR_RETURN(config_, manager::config::LoadConfig(o_.config(), *n_.pathRules));
    if (word_ == "recover-abnormal-offline") return RecoverAbnormalOffline();
    if (word_ == "viewer-config") return ViewerConfig();
    if (word_ == "service-unit") return ServiceUnit();
    if (IsControlWord(word_)) return ControlFirst();
    if (word_ == "verify" || word_ == "stage") return VerifyOrStage();
    if (word_ == "serve") return GateAndBuild();
    // An unknown word ends here, but only after its configuration was loaded. A mistyped word
    // without --config is therefore answered with the message about --config instead.
    return Refuse("activation/service operations are not exposed until trusted controllers are integrated");
  }

 private:
  // -- control words ---------------------------------------------------------

  Status ControlFirst() {
    control::ControlRequest request;
    request.requestId = o_.set.text("request-id");
    // A caller who wants to repeat an operation under the same identity passes the id. Otherwise
    // each run gets a new one, so the daemon sees a separate request.
    if (request.requestId.empty()) {
      PEXO_ASSIGN_OR_RETURN(request.requestId, NewUuidString());
    }
    request.command = word_;
    request.release = o_.release();
    // Built on the background context and not on the run's own, so the end of the run's context
    // does not cut off a request already sent. Only the time limit bounds the wait.
    Context limited = Context::WithTimeout(Context::Background(), kLongLimit);
    auto response = n_.supervision->remoteControl(limited, 0, config_, request);
    if (response.ok()) {
      // The daemon answered, so its verdict is final and no direct work follows. When it reports
      // an error, its document is not printed.
      if (response->error) return OperationError(response->error->code, response->error->message);
      return r_.WriteDocument(response->document);
    }
    // Only "not found" opens the way to working without the daemon. Any other failure leaves open
    // whether a daemon is running, so it is returned instead of starting a second controller
    // beside it.
    if (!IsNotFound(response.status())) return response.status();
    // No Manager service listens for this enrollment.
    if (word_ == "start" || word_ == "stop") {
      return Refuse("Manager service not running; start the enrolled service first");
    }
    if (word_ == "status") return OfflineStatus();
    // The remaining control words, such as activate or rollback, are now carried out in this
    // process, under the direct control lock.
    return GateAndBuild();
  }

  Status OfflineStatus() {
    // The manager gets neither services nor state, which is enough because only its journal is
    // read. This path also needs no private settings, pilot switch or lock, so status can answer
    // when the direct words would be refused.
    PEXO_ASSIGN_OR_RETURN(auto manager, n_.managers->newManager(nullptr, nullptr, config_));
    PEXO_ASSIGN_OR_RETURN(Json journal, manager->ReadJournal());
    SortedDocument doc;
    // "implementation" is fixed: the operator tools that read this document
    // expect the member and its value.
    doc.String("implementation", "go")
        .Raw("journal", journal)
        .String("managerVersion", std::string(kManagerVersion))
        .Bool("productionReady", false)
        .String("profileId", config_.profileId)
        .String("projectId", config_.projectId);
    return WriteSorted(doc);
  }

  // -- mode gate and controllers --------------------------------------------

  Status GateAndBuild() {
    // The order matters: the mode and option checks come before anything is prepared, and a direct
    // word takes its lock before settings are read and state is opened. Services, state and
    // manager are then built in the same way for the daemon and for the direct words.
    const bool serve = word_ == "serve";
    // Development mode needs the pilot switch for every word that gets here. Production mode
    // admits serve alone, and only without the switch. So serve in development without the switch
    // is refused, and so is activate in production.
    const bool allowed = (config_.mode == manager::config::kModeDevelopment && o_.pilot()) ||
                         (config_.mode == manager::config::kModeProduction && serve && !o_.pilot());
    if (!allowed) {
      return Refuse(
          "activation is restricted to explicitly enrolled isolated development pilots until production parity is "
          "validated");
    }
    // Options that would have no effect are refused instead of ignored. --release means something
    // to activate only.
    if (o_.privateSettings().empty() || o_.set.given("package") || (o_.set.given("release") && word_ != "activate")) {
      return Refuse("--private-settings required; package and unrelated release arguments rejected");
    }
    const std::string version(kManagerVersion);
    if (serve) {
      PEXO_RETURN_IF_ERROR(
          n_.provisioning->preparePlatformServe(o_.config(), o_.privateSettings(), version, config_));
    }
    PEXO_RETURN_IF_ERROR(manager::config::PrepareLayout(config_, *n_.pathRules));
    // Declared outside the block on purpose: inside it, the lock would be released before any work
    // had begun. serve does not take this lock here.
    manager::services::HeldPtr direct_lock;  // held until the command returns
    if (!serve) {
      PEXO_ASSIGN_OR_RETURN(direct_lock, n_.supervision->directControlLock(config_));
    }
    // The settings file is checked before its contents are read and used, so a file that fails the
    // check supplies no secrets to the steps below.
    PEXO_RETURN_IF_ERROR(manager::config::CheckPrivateSettings(o_.privateSettings(), config_, *n_.pathRules));
    PEXO_ASSIGN_OR_RETURN(PrivateSettings ps, n_.provisioning->readPrivateSettings(o_.privateSettings()));
    StateOptions so;
    so.backupPassphrase = ps.backupPassphrase;
    so.environment = ps.environment;
    so.uid = ps.uid;
    so.gid = ps.gid;
    so.mysqlAdminUrl = ps.mysqlAdminUrl;
    // The result is kept whole because it is used twice: the manager receives the state it holds,
    // and prune and the restore step below work on that same state directly.
    auto state = n_.state->newSQLiteState(so, config_);
    PEXO_RETURN_IF_ERROR(state.status());
    const bool development = config_.mode == manager::config::kModeDevelopment;
    // The daemon runs before the process services exist: missing ones answer
    // each operation with "not available". A later service failure redacts
    // this backend's secrets too.
    RegisterServiceFailureEnrollment(config_);
    auto services = n_.supervision->newProcessServices(config_, ProcessOptionsOf(ps, development));
    PEXO_RETURN_IF_ERROR(services.status());
    PEXO_ASSIGN_OR_RETURN(auto manager, n_.managers->newManager(*services, *state, config_));

    if (serve) {
      // Decided before the daemon starts, so that its very first action already respects the
      // observe-only choice.
      PEXO_ASSIGN_OR_RETURN(bool observe_only, n_.software->platformSoftwareStartup(config_, ps));
      manager::services::DaemonOptions options;
      options.Version = version;
      options.ControlReady = r_.ReadyCallback();
      options.InitialObserveOnly = observe_only;
      // The callbacks hold the Runner and not this object. A line that cannot be encoded or
      // written is dropped, so trouble on the output does not stop the daemon.
      Runner* runner = &r_;
      options.StateChanged = [runner](const manager::services::BootStatus& s) {
        auto line = StateLine(s);
        if (line.ok()) (void)runner->WriteLine(*line);
      };
      options.Log = [runner](std::string_view text) {
        auto line = LogLine(text);
        if (line.ok()) (void)runner->WriteLine(*line);
      };
      // Uses the run's context and no time limit, unlike the direct words below, which run on a
      // background context bounded by kLongLimit.
      InterruptWatch watch(r_.ctx());
      return n_.supervision->serve(watch.context(), manager, options);
    }

    Context limited = Context::WithTimeout(Context::Background(), kLongLimit);
    if (word_ == "backup-prune") {
      PEXO_ASSIGN_OR_RETURN(auto removed, n_.state->prune(limited, **state));
      SortedDocument doc;
      // No list at all is written as null, while a list without entries would be written as [], so
      // readers can tell the two apart.
      if (removed) {
        doc.Strings("removedBackupIds", *removed);
      } else {
        doc.Null("removedBackupIds");
      }
      doc.Int("retentionDays", config_.backupDays);
      return WriteSorted(doc);
    }
    // A placeholder: each branch below either assigns the journal or returns before it is read.
    Result<Json> journal = Status();
    // The last branch takes whatever word is left, so a new command that can reach this point
    // needs a branch of its own or it will run a recovery.
    if (word_ == "activate") {
      journal = manager->Activate(limited, o_.release());
    } else if (word_ == "rollback") {
      journal = manager->Rollback(limited);
    } else {
      // An interrupted state restore is settled first: until it is, the
      // state gate refuses every start the recovery may attempt.
      PEXO_RETURN_IF_ERROR(manager::state::RecoverInterruptedRestore(limited, **state));
      journal = manager->Recover(limited);
    }
    if (!journal.ok()) return journal.status();
    SortedDocument doc;
    // developmentPilot can be a constant because the mode gate lets words other than serve through
    // only in development mode with the pilot switch.
    doc.Bool("developmentPilot", true).Raw("journal", *journal).Bool("productionReady", false);
    return WriteSorted(doc);
  }

  // -- verify and stage -------------------------------------------------------

  Status VerifyOrStage() {
    const std::string& path = o_.set.text("package");
    if (path.empty()) return Refuse("--package required");
    // Runs for verify as well as for stage, so even a mere check of a package needs a usable
    // layout.
    PEXO_RETURN_IF_ERROR(manager::config::PrepareLayout(config_, *n_.pathRules));
    // Accepts sizes from 1 byte up to and including the limit, so an empty file is refused. Both
    // checks below use the same rule.
    auto bounded = [](bool regular, uint64_t size) { return regular && size >= 1 && size <= kPackageLimit; };
    // Judges the name itself without following a link, which refuses most unsuitable paths before
    // anything is opened.
    PEXO_ASSIGN_OR_RETURN(win::FileStat st, win::Lstat(path));
    if (!bounded(st.IsRegular(), st.size)) return Refuse("regular signed package of at most 3 GiB required");
    // The handle is judged again: the object verified is the object opened.
    PEXO_ASSIGN_OR_RETURN(win::File file, win::CreateFile(path, win::kGenericRead, win::kFileShareRead, nullptr,
                                                          win::kOpenExisting, win::kFileFlagOpenReparsePoint));
    PEXO_ASSIGN_OR_RETURN(win::FileInformation info, win::GetFileInformationByHandle(file));
    // Volume serial and file index together identify the file. If the path was replaced between
    // the two looks, one of them differs, same is false and the package is refused, whatever its
    // size.
    const bool same = st.volume_serial == info.volume_serial && st.file_index == info.file_index;
    if (!bounded(same && !info.IsDirectory() && !info.IsReparsePoint(), info.size)) {
      return Refuse("regular signed package of at most 3 GiB required");
    }
    PackageFile package;
    package.path = path;
    package.size = info.size;
    package.file = std::make_shared<win::File>(std::move(file));

    // An interrupt or termination cancels the work, which removes its own
    // temporaries on the way out.
    InterruptWatch watch(Context::WithTimeout(Context::Background(), kLongLimit));
    // Work must use this context and not a fresh one, since it is the one that ends on both the
    // time limit and an interrupt.
    const Context& limited = watch.context();
    PEXO_ASSIGN_OR_RETURN(std::unique_ptr<VerifiedPackage> verified,
                          n_.managers->verifyPackage(limited, package, config_));
    if (word_ == "verify") {
      SortedDocument doc;
      // innerLayoutVerified and servicesStarted are constant members the
      // readers of this document expect.
      doc.Bool("innerLayoutVerified", false)
          .Raw("manifest", verified->Manifest())
          .Bool("servicesStarted", false)
          .Bool("verified", true);
      return WriteSorted(doc);
    }
    // Compatibility is settled before extraction, so a package that does not fit this enrollment
    // is not unpacked. verify has returned by now and does not report on compatibility.
    PEXO_RETURN_IF_ERROR(verified->Compatible(config_));
    PEXO_ASSIGN_OR_RETURN(VerifiedPackage::Extracted release, verified->Extract(limited, config_));
    SortedDocument doc;
    // abiVerified, productionReady and servicesStarted are constant members
    // the readers of this document expect.
    doc.Bool("abiVerified", false)
        .Bool("productionReady", false)
        .Raw("release", release.release)
        .Bool("servicesStarted", false)
        .Bool("staged", true);
    return WriteSorted(doc);
  }

  // -- viewer, unit and offline recovery words --------------------------------

  Status View() {
    const FlagSet& s = o_.set;
    // The two viewer options must have a value, while the others are refused merely for being
    // given, even with an empty one.
    if (!s.positional().empty() || s.text("viewer-enrollment").empty() || s.text("viewer-state").empty() ||
        s.given("config") || s.given("package") || s.given("private-settings") || s.given("release") ||
        s.given("request-id")) {
      return Refuse("view requires only --viewer-enrollment and --viewer-state");
    }
    if (word_ == "view") {
      // No time limit applies here, because a viewer session has no natural length; an interrupt
      // ends it.
      InterruptWatch watch(Context::Background());
      return n_.viewer->runViewer(watch.context(), s.text("viewer-enrollment"), s.text("viewer-state"),
                                  o_.pilot(), Clock::duration::zero(), r_.StatusLines());
    }
    if (o_.pilot()) return Refuse("desktop autostart cannot enable development mode");
    // The path is looked up only for its failure, which takes precedence over the fixed refusal.
    // desktop-entry has no successful outcome here.
    PEXO_RETURN_IF_ERROR(n_.serviceUnit->executablePath().status());
    return Refuse("XDG desktop enrollment is supported only on Linux");
  }

  Status ViewerConfig() {
    const FlagSet& s = o_.set;
    // A development enrollment must be confirmed with the pilot switch, while a production one is
    // accepted with or without it.
    if (o_.privateSettings().empty() || s.given("package") || s.given("release") || s.given("request-id") ||
        (config_.mode == manager::config::kModeDevelopment && !o_.pilot())) {
      return Refuse("viewer-config requires enrolled private settings");
    }
    PEXO_RETURN_IF_ERROR(manager::config::CheckPrivateSettings(o_.privateSettings(), config_, *n_.pathRules));
    PEXO_ASSIGN_OR_RETURN(PrivateSettings ps, n_.provisioning->readPrivateSettings(o_.privateSettings()));
    // The renderer SID is passed on as given and is not checked in this method, so a missing one
    // is for the viewer neighbour to judge.
    PEXO_ASSIGN_OR_RETURN(Json viewer,
                          n_.viewer->viewerEnrollmentFromSettings(s.text("viewer-renderer-sid"), config_, ps));
    return r_.WriteDocument(viewer);
  }

  Status ServiceUnit() {
    const FlagSet& s = o_.set;
    // The pilot switch is refused outright, as a unit is generated for production enrollments
    // only.
    if (o_.privateSettings().empty() || o_.pilot() || s.given("package") || s.given("release") ||
        s.given("request-id")) {
      return Refuse("production enrollment and --private-settings required for service-unit");
    }
    PEXO_RETURN_IF_ERROR(manager::config::CheckPrivateSettings(o_.privateSettings(), config_, *n_.pathRules));
    PEXO_ASSIGN_OR_RETURN(PrivateSettings ps, n_.provisioning->readPrivateSettings(o_.privateSettings()));
    RegisterServiceFailureEnrollment(config_);
    // The services are built and dropped at once. Only whether building them succeeds matters, so
    // settings they would reject stop the run before a unit is printed. Pilot mode is off here
    // regardless of the enrollment.
    PEXO_RETURN_IF_ERROR(n_.supervision->newProcessServices(config_, ProcessOptionsOf(ps, false)).status());
    PEXO_ASSIGN_OR_RETURN(std::string exe, n_.serviceUnit->executablePath());
    PEXO_ASSIGN_OR_RETURN(std::string unit, n_.serviceUnit->systemdUnit(config_, exe, o_.config(), o_.privateSettings(),
                                                                        ps.nativeSocketDirectory));
    // The unit is plain text and not JSON, so it goes out unchanged, without compacting or an
    // added line feed.
    return r_.WriteText(unit);
  }

  Status RecoverAbnormalOffline() {
    constexpr std::string_view kLinuxEnrollment = "/etc/pexo-runtime-manager/enrollment.json";
    const FlagSet& s = o_.set;
    // Both outcomes are refusals. The comparison only decides whether the caller hears that the
    // operator is wrong or that the options are.
    const bool exact = o_.config() == kLinuxEnrollment &&
                       o_.privateSettings() == winpath::Join(winpath::Dir(kLinuxEnrollment), "private.json") &&
                       !o_.pilot() && s.text("package").empty() && o_.release().empty() &&
                       IsUuid(s.text("request-id"));
    if (exact) return Refuse("offline abnormal recovery requires the enrolled root Linux operator");
    return Refuse("offline abnormal recovery requires exact enrolled paths, a request UUID and no unrelated options");
  }

  Status WriteSorted(const SortedDocument& doc) {
    // Encoding finishes before anything is written, so a faulty document leaves standard output
    // untouched.
    PEXO_ASSIGN_OR_RETURN(std::string text, doc.Encode());
    return r_.WriteLine(text);
  }

  Runner& r_;
  const Neighbours& n_;
  std::string word_;
  Options o_;
  // Stays default-built for view and desktop-entry, which leave Run before it is loaded, so View
  // must not read it.
  Config config_;
};

}  // namespace

Status Runner::RunEnrolledWord(const std::string& word, const std::vector<std::string>& rest) {
  // The object lives for this one word, so no options or configuration carry over to another call.
  Enrolled e(*this, word);
  return e.Run(rest);
}

}  // namespace pexo::cli
