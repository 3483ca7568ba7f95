/*
 * Runs a loopback control server, an optional web server and a heartbeat thread around one data
 * root. ParseOptions and ReadIdentity supply what the constructor needs; Start then takes the data
 * root before it touches any file in it, and Wait blocks until a shutdown is accepted. A control
 * request passes the path and secret checks, then the fault switches, and last the state change in
 * control(). The state for admission, drain and exit is under mu_, the event counts under
 * eventsMu_; control() and heartbeat() let go of mu_ before they take the other. A shutdown is
 * accepted only after a prepare-update with the same operation id.
 */
#include "tools/pexo-rozoriz/backend.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "core/base/context.h"
#include "core/base/uuid.h"
#include "core/database/open.h"
#include "core/managerwire/backend_control.h"
#include "core/platform/process.h"
#include "core/platform/winpath.h"
#include "tools/pexo-rozoriz/host_route.h"

namespace pexo::standin {
namespace {

// The action word is whatever follows this prefix, so the closing slash has to stay: without it
// the word would begin with "/" and match no action.
constexpr std::string_view kControlPrefix = "/internal/manager/";
// The space at the end belongs to the scheme, as the secret is appended directly to form the
// expected header value.
constexpr std::string_view kAuthScheme = "PexoManager ";
// Also bounds the events file of an earlier run when Start reads it back.
constexpr uint64_t kFaultsLimit = 65536;
constexpr uint64_t kManifestLimit = 1048576;
constexpr uint64_t kWebFileLimit = 16 * 1048576;
constexpr int64_t kLongestDelayMs = 120000;
constexpr auto kHeartbeatEvery = std::chrono::seconds(1);

// ---- Records of the control channel, as this program writes and reads them.

using managerwire::BackendActivationReply;
using managerwire::BackendControlBody;
using managerwire::BackendDrainReply;
using managerwire::BackendShutdownReply;
using managerwire::BackendStatus;

struct ErrorDetail {
  std::string code, message;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("code", &ErrorDetail::code), json::Field("message", &ErrorDetail::message));
};
// Gives refusals the nested shape {"error":{"code":"...","message":"..."}}.
struct ErrorBody {
  ErrorDetail error;
  static constexpr auto kJsonFields = json::Fields(json::Field("error", &ErrorBody::error));
};

// Unknown fields are ignored, so the manifest may carry more than the three read here.
struct ManifestIdentity {
  std::string projectId, buildId, protocolVersion;
  static constexpr auto kJsonFields = json::Fields(json::Field("projectId", &ManifestIdentity::projectId),
                                                   json::Field("buildId", &ManifestIdentity::buildId),
                                                   json::Field("protocolVersion", &ManifestIdentity::protocolVersion))
                                          .IgnoreUnknown();
};

// An encoding failure turns into "{}", so callers have a JSON object to send and no error path of
// their own.
template <class T>
std::string Compact(const T& record) {
  Result<std::string> text = json::EncodeCompact(record);
  return text.ok() ? *text : std::string("{}");
}

std::string ErrorText(std::string_view code, std::string_view message) {
  return Compact(ErrorBody{ErrorDetail{std::string(code), std::string(message)}});
}

// Compares without an early exit, so the answer time says nothing of the secret.
bool SameSecret(std::string_view a, std::string_view b) {
  // Unequal lengths set the result at the start, and later steps only OR bits in, so it can't go
  // back to zero. Without this, "abc" and "abc" plus a zero byte would compare equal, because the
  // shorter text is padded with zeros below.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Shares reading, writing and deleting, so another process can rewrite or replace the file while
// it is open here. The limit goes to ReadAll, and whatever it returns, error included, is handed
// on after the close.
Result<std::string> ReadSmallFile(const std::string& path, uint64_t limit) {
  PEXO_ASSIGN_OR_RETURN(win::File f, win::CreateFile(path, win::kFileReadData | win::kFileReadAttributes,
                                                     win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                                     nullptr, win::kOpenExisting, win::kFileAttributeNormal));
  Result<std::string> bytes = win::ReadAll(f, limit);
  (void)f.Close();
  return bytes;
}

// Writes one JSON line whose shape depends on the arguments: two numbers are a process id and a
// port, one is a plain value, and the default -1 means not given. The event name is not escaped,
// so it must be a plain literal.
void Event(const char* event, long long a = -1, long long b = -1) {
  if (b >= 0) {
    std::printf("{\"event\":\"%s\",\"processId\":%lld,\"port\":%lld}\n", event, a, b);
  } else if (a >= 0) {
    std::printf("{\"event\":\"%s\",\"value\":%lld}\n", event, a);
  } else {
    std::printf("{\"event\":\"%s\"}\n", event);
  }
  // Output to a pipe is normally held in a buffer; the flush lets a reader see each event when it
  // happens.
  std::fflush(stdout);
}

// Leaves `port` untouched on refusal. Five digits at most keep n at 99999 or below, so it can't
// overflow; "65536" passes the length check and fails the range check, while "00080" is taken as
// 80.
bool ParsePort(std::string_view text, int& port) {
  if (text.empty() || text.size() > 5) return false;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return false;
  port = n;
  return true;
}

// A web path of plain name segments, joined below the web root; none for
// anything else (no dots in front, no separators, no escapes).
std::optional<std::string> WebFile(const std::string& root, std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  if (path.empty() || path.back() == '/') {
    return winpath::Join(root, std::string(path.empty() ? "" : path) + "index.html");
  }
  std::string out = root;
  size_t pos = 0;
  // The bound is inclusive so that an empty last segment would still be looked at. For
  // "/js/app.js" the text is "js/app.js", 9 long: "js" ends at 2, "app.js" starts at 3 and ends at
  // 9, and pos becomes 10, which ends the loop.
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(pos, slash - pos);
    // The leading dot check refuses ".." as well as hidden names, and the empty check refuses
    // doubled slashes. Reserved names need their own check because they are made of plain
    // characters.
    if (seg.empty() || seg.size() > 128 || seg.front() == '.' || winpath::IsReservedName(seg)) return std::nullopt;
    for (char c : seg) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '_' || c == '-';
      if (!plain) return std::nullopt;
    }
    out = winpath::Join(out, seg);
    pos = slash + 1;
  }
  return out;
}

// Compares the ending with case, so "app.JS" is sent as plain bytes.
std::string ContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

// The names (never the values) of this process's environment, sorted.
void EnvironmentEvent() {
  std::vector<std::string> names;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without "=" is kept whole, since find then gives npos and substr takes everything.
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  std::sort(names.begin(), names.end());
  std::string line = "{\"event\":\"environment\",\"names\":[";
  for (size_t i = 0; i < names.size(); ++i) {
    line += i ? ",\"" : "\"";
    for (char c : names[i]) {
      // Quotes and backslashes are escaped and control bytes dropped, so a strange name can't
      // break the line or its JSON.
      if (c == '"' || c == '\\') line += '\\';
      if (static_cast<unsigned char>(c) >= 0x20) line += c;
    }
    line += '"';
  }
  line += "]}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// Needs argc of at least 1, as the program name is skipped. Each switch is accepted once: a
// repeated one fails its condition and falls through to the usage error, as does one whose value
// is missing.
Result<Options> ParseOptions(int argc, const char* const* argv) {
  const Status usage = Error("usage: pexo-rozoriz run --data-root DIR --port N --no-tray [--web-root DIR]");
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") return usage;
  Options o;
  bool port = false, tray = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--no-tray" && !tray) {
      tray = true;
    } else if (a == "--data-root" && hasValue && o.dataRoot.empty()) {
      // The increment consumes the value, so the loop doesn't take it for a switch.
      o.dataRoot = std::string(args[++i]);
    } else if (a == "--port" && hasValue && !port) {
      if (!ParsePort(args[++i], o.port)) return Error("--port requires a decimal port 1..65535");
      port = true;
    } else if (a == "--web-root" && hasValue && o.webRoot.empty()) {
      o.webRoot = std::string(args[++i]);
    } else {
      return usage;
    }
  }
  if (o.dataRoot.empty() || !port || !tray) return usage;
  if (!winpath::IsAbs(o.dataRoot) || (!o.webRoot.empty() && !winpath::IsAbs(o.webRoot))) {
    return Error("absolute Windows data and web roots required");
  }
  const char* secret = std::getenv("PEXO_GO_MANAGER_SECRET");
  const char* operation = std::getenv("PEXO_GO_MANAGER_OPERATION");
  const char* fenced = std::getenv("PEXO_GO_START_FENCED");
  if (secret == nullptr || std::string_view(secret).size() < 32) return Error("Manager control secret required");
  if (operation == nullptr || !IsUuid(operation)) return Error("Manager startup operation id required");
  o.secret = secret;
  o.operation = operation;
  // Only the exact text "1" fences the start; unset or any other value leaves the backend admitted
  // from the beginning.
  o.startFenced = fenced != nullptr && std::string_view(fenced) == "1";
  const char* faults = std::getenv(std::string(kFaultsEnv).c_str());
  // An unset variable counts as empty text and gives no faults. Malformed JSON here stops the
  // program from starting, whereas a malformed faults file is passed over at run time.
  PEXO_ASSIGN_OR_RETURN(o.envFaults, ParseFaults(faults == nullptr ? "" : faults));
  return o;
}

// Relies on the working directory being the release directory. A missing project or build id is an
// error because control() compares both with each request; an empty protocol version is let
// through and only reported.
Result<Identity> ReadIdentity() {
  PEXO_ASSIGN_OR_RETURN(std::string dir, win::GetCurrentDirectory());
  PEXO_ASSIGN_OR_RETURN(std::string bytes, ReadSmallFile(winpath::Join(dir, "manifest.json"), kManifestLimit));
  ManifestIdentity m;
  PEXO_RETURN_IF_ERROR(Annotate("release manifest", json::strictJSON(bytes, m)));
  if (m.projectId.empty() || m.buildId.empty()) return Error("release manifest without identity");
  return Identity{m.projectId, m.buildId, m.protocolVersion};
}

// A fenced start is paused and not admitted until "activate" flips all three flags; an unfenced
// one serves at once. The startup operation counts as the last one until a control action replaces
// it.
Backend::Backend(Options options, Identity identity)
    : options_(std::move(options)), identity_(std::move(identity)), pid_(win::GetCurrentProcessId()) {
  paused_ = options_.startFenced;
  apiAdmissionFenced_ = options_.startFenced;
  admissionEnabled_ = !options_.startFenced;
  lastOperation_ = options_.operation;
}

// Also covers a Start that failed halfway, when some servers or threads don't exist. After Wait
// the threads are already joined and the loop does nothing.
Backend::~Backend() {
  if (control_) control_->stop();
  if (web_) web_->stop();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The heartbeat loop ends only once an exit code is set, so without this the join below would
    // never return.
    if (!exitCode_) exitCode_ = 1;
  }
  cv_.notify_all();
  for (std::thread* t : {&controlThread_, &webThread_, &heartbeatThread_}) {
    if (t->joinable()) t->join();
  }
}

std::string Backend::dataDir() const { return winpath::Join(options_.dataRoot, "data"); }

Status Backend::takeDataRoot() {
  // The guard comes first, so nothing is created in the data root before it is held.
  PEXO_ASSIGN_OR_RETURN(guard_, lockfile::LockRozorizStateRoot(options_.dataRoot, /*writer=*/false));
  Status made = win::CreateDirectory(dataDir(), nullptr);
  if (!made.ok() && !IsWin32(made, win32::kAlreadyExists)) return made;
  // Share mode 0 is what makes this a lock: while the handle is open, a second open of the file
  // fails. The file may remain from an earlier run, as the open handle and not its presence marks
  // the owner. The reparse flag opens a link itself instead of its target.
  Result<win::File> owner =
      win::CreateFile(winpath::Join(dataDir(), kOwnerLockName), win::kFileReadData | win::kFileWriteData, 0, nullptr,
                      win::kOpenAlways, win::kFileAttributeNormal | win::kFileFlagOpenReparsePoint);
  if (!owner.ok()) return Annotate("Rozoriz data owner", owner.status());
  owner_ = std::move(owner).value();
  return Status::Ok();
}

// A missing archive is a success that leaves archive_ invalid, and so is a database without the
// maintenance table. archive_ is set only after the table is found, so its validity tells beat()
// that there is a table to write to.
Status Backend::openArchive() {
  const std::string path = winpath::Join(dataDir(), kArchiveName);
  Result<win::FileStat> st = win::Lstat(path);
  if (!st.ok()) return IsNotFound(st.status()) ? Status::Ok() : st.status();
  if (!st->IsRegular()) return Error("archive is not a regular file");
  const Context ctx = Context::Background();
  PEXO_ASSIGN_OR_RETURN(database::Handle db, database::OpenSQLite(ctx, path, /*create=*/false));
  // Only a project archive gets rows; anything else is left as it is.
  Result<int64_t> tables = database::QueryCount(
      ctx, db, "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND name=?",
      {database::Value::Text(std::string(kMaintenanceTable))});
  if (!tables.ok() || *tables != 1) {
    db.Close();
    // When the query worked but found no table, this status is Ok, so Start goes on without an
    // archive.
    return tables.status();
  }
  archive_ = std::move(db);
  return Status::Ok();
}

// Writes a temporary file, flushes it and renames it over the old one, so a reader finds either
// the old record or the new one. Failures are silent and leave the previous file in place. Callers
// hold eventsMu_, because the temporary name is fixed and two writers would collide on it.
void Backend::writeEvents(const Events& events) {
  const std::string path = winpath::Join(dataDir(), kEventsFile);
  const std::string temp = path + ".tmp";
  Result<std::string> text = json::EncodeFile(events);
  if (!text.ok()) return;
  Result<win::File> f = win::CreateFile(temp, win::kGenericWrite, 0, nullptr, win::kCreateAlways,
                                        win::kFileAttributeNormal);
  if (!f.ok()) return;
  const bool written = win::WriteFile(*f, text->data(), text->size()).ok() && win::FlushFileBuffers(*f).ok();
  (void)f->Close();
  if (!written || !win::MoveFileEx(temp, path, win::kMoveFileReplaceExisting | win::kMoveFileWriteThrough).ok()) {
    (void)win::DeleteFile(temp);
  }
}

// The lock is held through the write, so files land in the order of the counts. An event name not
// listed here changes only lastEvent. Takes eventsMu_ itself, so it must not be called with that
// lock held.
void Backend::note(std::string_view event) {
  std::lock_guard<std::mutex> lock(eventsMu_);
  events_.lastEvent = std::string(event);
  if (event == "start") ++events_.starts;
  if (event == "activate") ++events_.activations;
  if (event == "prepare-update") ++events_.drains;
  if (event == "stop") ++events_.stops;
  writeEvents(events_);
}

// The new count stays in memory and reaches the events file with the next note().
void Backend::beat() {
  int64_t beats = 0;
  {
    std::lock_guard<std::mutex> lock(eventsMu_);
    beats = ++events_.heartbeats;
  }
  // Read without a lock: archive_ is set before the heartbeat thread starts and closed after it is
  // joined.
  if (!archive_.valid()) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string state = "{\"standin\":{\"buildId\":\"" + identity_.buildId + "\",\"heartbeats\":" +
                            std::to_string(beats) + ",\"atMs\":" + std::to_string(now) + "}}";
  (void)archive_.Exec(Context::Background(),
                      "INSERT INTO " + std::string(kMaintenanceTable) +
                          " (project_id, state_json) VALUES (?, ?) "
                          "ON CONFLICT(project_id) DO UPDATE SET state_json = excluded.state_json",
                      {database::Value::Text(identity_.projectId), database::Value::Text(state)});
}

void Backend::heartbeat() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!exitCode_) {
    // The database write happens without mu_, so a slow archive doesn't hold up control requests.
    lock.unlock();
    beat();
    lock.lock();
    // The predicate lets a shutdown end the wait early, and catches an exit code set while beat()
    // was running.
    cv_.wait_for(lock, kHeartbeatEvery, [&] { return exitCode_.has_value(); });
  }
}

// A readable, well-formed file replaces the environment's switches as a whole; they are not
// merged. An empty file therefore turns the environment faults off, and a file naming another
// build gives no faults at all.
Faults Backend::faults() const {
  Result<std::string> text = ReadSmallFile(winpath::Join(dataDir(), kFaultsFile), kFaultsLimit);
  if (!text.ok()) return options_.envFaults;
  Result<Faults> parsed = ParseFaults(*text);
  if (!parsed.ok()) return options_.envFaults;
  if (!parsed->buildId.empty() && parsed->buildId != identity_.buildId) return Faults{};
  return *parsed;
}

Status Backend::Start() {
  PEXO_RETURN_IF_ERROR(takeDataRoot());
  PEXO_RETURN_IF_ERROR(Annotate("archive", openArchive()));
  {
    // Counts go on from the last run's file.
    std::lock_guard<std::mutex> lock(eventsMu_);
    // A missing or malformed file leaves all counts at zero. The build id and archive flag are set
    // anew below, as the earlier run may have differed in both.
    Result<std::string> text = ReadSmallFile(winpath::Join(dataDir(), kEventsFile), kFaultsLimit);
    Events earlier;
    if (text.ok() && json::strictJSON(*text, earlier).ok()) events_ = earlier;
    events_.formatVersion = 1;
    events_.buildId = identity_.buildId;
    events_.archiveRows = archive_.valid();
  }
  // Outside the block above, because note() locks eventsMu_ again and the mutex is not recursive.
  note("start");
  EnvironmentEvent();
  PEXO_ASSIGN_OR_RETURN(std::string releaseDir, win::GetCurrentDirectory());
  PEXO_ASSIGN_OR_RETURN(presentation_, Presentation::FromEnvironment(releaseDir, dataDir(), identity_.buildId));
  // Sleeps before the port is bound, so clients find nothing listening in the meantime. The delay
  // is capped at 60 seconds.
  if (const int64_t delay = faults().startDelayMs; delay > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(delay, 60000)));
  }

  control_ = std::make_unique<httplib::Server>();
  control_->set_payload_max_length(65536);
  // Runs before routing for every request. The path is checked first, so an unknown path gets 404
  // whatever its header, and 401 means the path was known.
  control_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string_view path = req.path;
    static const std::vector<std::string_view> kActions = {
        "status", "activate", "prepare-update", "shutdown", "presentation/status", "presentation/prepare",
        "presentation/commit", "presentation/rollback"};
    const bool known =
        path.rfind(kControlPrefix, 0) == 0 &&
        std::find(kActions.begin(), kActions.end(), path.substr(kControlPrefix.size())) != kActions.end();
    if (!known && !IsHostRoute(path)) {
      res.status = 404;
      res.set_content(ErrorText("not_found", "unknown control path"), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!SameSecret(req.get_header_value("Authorization"), std::string(kAuthScheme) + options_.secret)) {
      res.status = 401;
      res.set_content(ErrorText("rozoriz_manager_authorization_required", "Manager authorization required"),
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One handler serves all four actions; control() tells them apart by the word in the path.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { control(req, res); };
  control_->Get(std::string(kControlPrefix) + "status", handler);
  for (const char* action : {"activate", "prepare-update", "shutdown"}) {
    control_->Post(std::string(kControlPrefix) + action, handler);
  }
  RouteHostRequests(*control_, options_.operation);
  auto shown = [this](const httplib::Request& req, httplib::Response& res) { presentationControl(req, res); };
  control_->Get(std::string(kControlPrefix) + "presentation/status", shown);
  for (const char* action : {"prepare", "commit", "rollback"}) {
    control_->Post(std::string(kControlPrefix) + "presentation/" + action, shown);
  }
  // Binding happens here and not in the listener thread, so a port in use is returned as an error
  // from Start.
  if (!control_->bind_to_port("127.0.0.1", options_.port)) {
    return Error("control port " + std::to_string(options_.port) + " unavailable on 127.0.0.1");
  }

  if (!options_.webRoot.empty()) {
    web_ = std::make_unique<httplib::Server>();
    // Answers everything before routing, so the web server needs no routes.
    web_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      web(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
    // The system picks the port; the "web-listening" event below is how others learn it.
    webPort_ = web_->bind_to_any_port("127.0.0.1");
    if (webPort_ <= 0) return Error("no loopback port for the web panel");
  }

  // Each listen call blocks until its server is stopped, hence a thread for each.
  controlThread_ = std::thread([this] { control_->listen_after_bind(); });
  if (web_) webThread_ = std::thread([this] { web_->listen_after_bind(); });
  heartbeatThread_ = std::thread([this] { heartbeat(); });
  // A stop() that comes before a listener runs is lost, and joining its
  // thread would then wait forever: wait until both listen.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!control_->is_running() || (web_ && !web_->is_running())) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Event("started", pid_, options_.port);
  if (web_) Event("web-listening", pid_, webPort_);
  return Status::Ok();
}

int Backend::Wait() {
  int code = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate also covers a shutdown accepted before Wait was called.
    cv_.wait(lock, [&] { return exitCode_.has_value(); });
    code = *exitCode_;
  }
  Event("stopping", code);
  // The shutdown answer is written by the worker that accepted it; stopping
  // the listener lets that worker finish before the threads are joined.
  control_->stop();
  if (web_) web_->stop();
  for (std::thread* t : {&controlThread_, &webThread_, &heartbeatThread_}) {
    if (t->joinable()) t->join();
  }
  // Comes after the joins, so the heartbeat count is final and archive_ is no longer in use when
  // it is closed, and before the owner file is released, since it still writes into the data
  // directory.
  note("stop");
  archive_.Close();
  (void)owner_.Close();
  if (guard_) (void)guard_->Close();
  Event("stopped", code);
  return code;
}

void Backend::answer(const ActionFault& fault, httplib::Response& res, int status, std::string body) {
  if (fault.oversized && body.size() < kOversizedBody && body.size() >= 2 && body.front() == '{') {
    const std::string head = "{\"padding\":\"";
    const std::string tail = "\",";
    // The added 1 makes up for the opening brace dropped from the old body. For a body of 100
    // bytes, head is 12 and tail 2, so fill is 65537 - 100 - 12 - 2 + 1 = 65424, and 12 + 65424 +
    // 2 + 99 gives 65537.
    const size_t fill = kOversizedBody - body.size() - head.size() - tail.size() + 1;
    body = head + std::string(fill, 'x') + tail + body.substr(1);
  }
  if (fault.trailing) body += "\n{\"trailing\":true} and more";
  res.status = status;
  res.set_content(body, "application/json");
}

// Returns true when it has filled the response, and the caller must then stop before changing any
// state. A redirect wins over a status. Without a code the body is plain text and bypasses
// answer(), so padding and trailing bytes don't apply to it.
bool Backend::answerFault(const ActionFault& fault, httplib::Response& res) {
  if (fault.redirect) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(options_.port) + std::string(kControlPrefix) + "status", 307);
    return true;
  }
  if (fault.httpStatus != 0) {
    if (fault.code.empty()) {
      res.status = static_cast<int>(fault.httpStatus);
      res.set_content("stand-in failure body text", "text/plain");
    } else {
      answer(fault, res, static_cast<int>(fault.httpStatus), ErrorText(fault.code, "refused by the stand-in"));
    }
    return true;
  }
  return false;
}

void Backend::control(const httplib::Request& req, httplib::Response& res) {
  const std::string action = req.path.substr(kControlPrefix.size());
  const Faults all = faults();
  const ActionFault fault = all.For(action);
  if (fault.delayMs > 0) {
    // Sleeps before mu_ is taken, so a delayed action doesn't block the others.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(fault.delayMs, kLongestDelayMs)));
  }
  if (answerFault(fault, res)) return;
  // The wrong ids alter only what is reported: the process id is one too high, and the operation
  // id gets an extra "0" at its end.
  const int64_t pid = fault.wrongProcessId ? static_cast<int64_t>(pid_) + 1 : static_cast<int64_t>(pid_);
  auto opId = [&](const std::string& id) { return fault.wrongOperationId ? std::string(id) + "0" : id; };

  std::unique_lock<std::mutex> lock(mu_);
  // Copies the state under the lock, then encodes and sends without it. The switches change the
  // reply only, never the flags themselves.
  if (action == "status") {
    BackendStatus s;
    s.managerProtocol = 1;
    s.processId = pid;
    s.identity = {identity_.projectId, identity_.buildId, identity_.protocolVersion};
    s.paused = paused_ && !all.pausedOff;
    s.preparedForUpdate = drain_.has_value() || all.preparedForUpdate;
    s.operationId = lastOperation_;
    s.startupOperationId = opId(options_.operation);
    s.admissionEnabled = admissionEnabled_;
    s.apiAdmissionFenced = apiAdmissionFenced_;
    s.productionReady = !all.productionGateClosed;
    s.maintenanceSuspended = all.maintenance;
    lock.unlock();
    answer(fault, res, 200, Compact(s));
    return;
  }

  BackendControlBody body;
  const Status decoded = json::strictJSON(req.body, body);
  // The three changing actions share this check: the body must name this very build and project
  // and carry a valid operation id, or nothing changes.
  if (!decoded.ok() || body.buildId != identity_.buildId || body.projectId != identity_.projectId ||
      !IsUuid(body.operationId)) {
    lock.unlock();
    answer(fault, res, 409, ErrorText("rozoriz_update_identity_invalid", "control identity differs"));
    return;
  }
  if (action == "activate") {
    // Only the operation that started this process may activate it, and not once a drain has
    // begun. Repeating it is accepted and counted again.
    if (body.operationId != options_.operation || drain_) {
      lock.unlock();
      answer(fault, res, 409, ErrorText("rozoriz_update_identity_invalid", "startup operation differs"));
      return;
    }
    paused_ = false;
    admissionEnabled_ = true;
    apiAdmissionFenced_ = false;
    lastOperation_ = body.operationId;
    lock.unlock();
    note("activate");
    answer(fault, res, 200, Compact(BackendActivationReply{pid, opId(body.operationId), true}));
    return;
  }
  if (action == "prepare-update") {
    // The same operation may repeat its request and gets the same kind of answer; a different one
    // is refused while the drain stands.
    if (drain_ && drain_->operationId != body.operationId) {
      lock.unlock();
      answer(fault, res, 409, ErrorText("maintenance_operation_failed", "another drain is in progress"));
      return;
    }
    drain_ = Drain{body.operationId};
    paused_ = true;
    admissionEnabled_ = false;
    apiAdmissionFenced_ = true;
    lastOperation_ = body.operationId;
    lock.unlock();
    note("prepare-update");
    // A refused stop still leaves the backend drained and fenced; only the readiness in the reply
    // is false.
    const bool ready = !fault.refuseStop;
    BackendDrainReply d{1, pid, opId(body.operationId), true, true, true, ready};
    answer(fault, res, 200, Compact(d));
    return;
  }
  // shutdown
  if (!drain_ || drain_->operationId != body.operationId) {
    lock.unlock();
    answer(fault, res, 409, ErrorText("rozoriz_update_stop_unconfirmed", "shutdown without its drain"));
    return;
  }
  const bool accepted = !fault.refuseStop;
  // A refusal is still answered with 200, but no exit code is set, so Wait and the heartbeat carry
  // on.
  if (accepted) exitCode_ = static_cast<int>(fault.exitCode);
  lock.unlock();
  answer(fault, res, 200, Compact(BackendShutdownReply{pid, opId(body.operationId), accepted}));
  // Wakes Wait only after the answer has been filled in.
  if (accepted) cv_.notify_all();
}

void Backend::web(const httplib::Request& req, httplib::Response& res) {
  if (req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Closed before activation and again after prepare-update. The lock ends with this block, so
    // files are read without it.
    if (!admissionEnabled_) {
      res.status = 503;
      res.set_content("Rozoriz non ancora abilitato\n", "text/plain; charset=utf-8");
      return;
    }
  }
  std::optional<std::string> file = WebFile(options_.webRoot, req.path);
  // A refused path and an unreadable file end in the same 404.
  Result<std::string> bytes = file ? ReadSmallFile(*file, kWebFileLimit) : Result<std::string>(Error("bad path"));
  if (!bytes.ok()) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.status = 200;
  res.set_content(*bytes, ContentType(*file));
}

}  // namespace pexo::standin
