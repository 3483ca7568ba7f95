// The stand-in Rozoriz backend: what the Manager relies on of the real one
// and nothing of its inner working. It owns its data root while it runs (the
// root guard and "rozoriz-owner.lock"), answers the four control actions on
// 127.0.0.1 for the holder of the per-start secret, and serves the release's
// web directory on a second loopback port once it has been admitted.
//
// It never creates "archive.sqlite": the first initialization does. When the
// archive exists with the project schema, its heartbeat keeps the project's
// row of rozoriz_maintenance up to date. Its own counts (starts, activations,
// drains, stops, heartbeats) go to "standin-events.json" in the data
// directory, replaced whole at each transition and never while it merely
// runs, so a backup of a running stand-in reads a settled file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/base/status.h"
#include "core/database/sql.h"
#include "core/lockfile/lockfile.h"
#include "core/platform/files.h"
#include "tools/pexo-rozoriz/faults.h"
#include "tools/pexo-rozoriz/presentation.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace pexo::standin {

inline constexpr std::string_view kOwnerLockName = "rozoriz-owner.lock";
inline constexpr std::string_view kArchiveName = "archive.sqlite";
inline constexpr std::string_view kEventsFile = "standin-events.json";
inline constexpr std::string_view kMaintenanceTable = "rozoriz_maintenance";

// The record of kEventsFile.
struct Events {
  int64_t formatVersion = 1;
  std::string buildId;
  std::string lastEvent;
  int64_t starts = 0;
  int64_t activations = 0;
  int64_t drains = 0;
  int64_t stops = 0;
  int64_t heartbeats = 0;
  bool archiveRows = false;  // the heartbeat writes into the archive

  static constexpr auto kJsonFields = json::Fields(
      json::Field("formatVersion", &Events::formatVersion), json::Field("buildId", &Events::buildId),
      json::Field("lastEvent", &Events::lastEvent), json::Field("starts", &Events::starts),
      json::Field("activations", &Events::activations), json::Field("drains", &Events::drains),
      json::Field("stops", &Events::stops), json::Field("heartbeats", &Events::heartbeats),
      json::Field("archiveRows", &Events::archiveRows));
};

// The command line and the environment the Manager gives.
struct Options {
  std::string dataRoot;   // --data-root
  int port = 0;           // --port
  std::string webRoot;    // --web-root, empty without the web renderer
  std::string secret;     // PEXO_GO_MANAGER_SECRET
  std::string operation;  // PEXO_GO_MANAGER_OPERATION
  bool startFenced = false;
  Faults envFaults;  // PEXO_ROZORIZ_STANDIN_FAULTS
};

// "run --data-root DIR --port N --no-tray [--web-root DIR]" and the
// environment; the refusal names what is wrong.
Result<Options> ParseOptions(int argc, const char* const* argv);

// The release the stand-in belongs to, from "manifest.json" of the working
// directory (the release directory).
struct Identity {
  std::string projectId;
  std::string buildId;
  std::string protocolVersion;
};
Result<Identity> ReadIdentity();

class Backend {
 public:
  Backend(Options options, Identity identity);
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Takes the data root, opens the archive and starts both listeners and the
  // heartbeat. The exit code to end with comes from Wait.
  Status Start();
  // Blocks until an accepted shutdown; stops everything and releases the
  // data root. Returns the exit code.
  int Wait();

 private:
  struct Drain {
    std::string operationId;
  };

  Status takeDataRoot();
  Status openArchive();
  void heartbeat();
  // Counts `event` and rewrites the events file (not for heartbeats).
  void note(std::string_view event);
  void beat();
  void writeEvents(const Events& events);
  Faults faults() const;

  void control(const httplib::Request& req, httplib::Response& res);
  void web(const httplib::Request& req, httplib::Response& res);
  void presentationControl(const httplib::Request& req, httplib::Response& res);  // presentation.cc
  bool answerFault(const ActionFault& fault, httplib::Response& res);
  void answer(const ActionFault& fault, httplib::Response& res, int status, std::string body);
  std::string dataDir() const;

  Options options_;
  Identity identity_;
  uint32_t pid_ = 0;

  std::unique_ptr<lockfile::Held> guard_;
  win::File owner_;
  database::Handle archive_;  // invalid without a project archive
  std::mutex eventsMu_;
  Events events_;

  std::unique_ptr<httplib::Server> control_;
  std::unique_ptr<httplib::Server> web_;
  int webPort_ = 0;
  std::thread controlThread_, webThread_, heartbeatThread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool paused_ = false;
  bool admissionEnabled_ = false;
  bool apiAdmissionFenced_ = false;
  std::optional<Drain> drain_;
  std::string lastOperation_;
  std::optional<int> exitCode_;
  std::unique_ptr<Presentation> presentation_;
};

}  // namespace pexo::standin
