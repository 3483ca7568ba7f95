/*
 * Serves two POST routes that pass a JSON body on to the host request queues. Each handler parses
 * the body strictly, builds a client from the environment, drops the request and answers in JSON.
 * The system route answers as soon as its file is in place, while the network route holds its
 * handler until a response file appears or the wait runs out. Failures map to fixed statuses: 400
 * for the body, 409 for a refused environment, 500 for a failed drop and 504 for a failed wait.
 */
#include "tools/pexo-rozoriz/host_route.h"

#include <httplib.h>

#include <chrono>

#include "core/base/context.h"
#include "core/json/json.h"
#include "tools/pexo-rozoriz/host_client.h"

namespace pexo::standin {
namespace {

constexpr auto kResponseWait = std::chrono::seconds(100);

struct SystemBody {
  std::string action, userId, username;
  static constexpr auto kJsonFields =
      json::Fields(json::Field("action", &SystemBody::action), json::Field("userId", &SystemBody::userId),
                   json::Field("username", &SystemBody::username));
};

struct NetworkBody {
  std::string operation;
  json::RawJson payload;
  static constexpr auto kJsonFields = json::Fields(json::Field("operation", &NetworkBody::operation),
                                                   json::Field("payload", &NetworkBody::payload, json::kOmitEmpty));
};

struct Dropped {
  std::string requestId;
  // Left empty by the system route, which drops the member from its answer.
  json::RawJson response;
  static constexpr auto kJsonFields = json::Fields(json::Field("requestId", &Dropped::requestId),
                                                   json::Field("response", &Dropped::response, json::kOmitEmpty));
};

struct Refusal {
  std::string error;
  static constexpr auto kJsonFields = json::Fields(json::Field("error", &Refusal::error));
};

// Encodes the record before choosing the status: if encoding fails, the caller's status is
// replaced by 500 and the body is "{}", so the content is JSON either way.
template <class T>
void Reply(httplib::Response& res, int status, const T& record) {
  Result<std::string> text = json::EncodeCompact(record);
  res.status = text.ok() ? status : 500;
  res.set_content(text.ok() ? *text : std::string("{}"), "application/json");
}

void Refuse(httplib::Response& res, int status, std::string_view why) { Reply(res, status, Refusal{std::string(why)}); }

}  // namespace

// Matches the two full paths exactly, so a trailing slash or a longer path is not a host route. A
// route added below must be added here too.
bool IsHostRoute(std::string_view path) {
  return path == std::string(kHostRoutePrefix) + "system" || path == std::string(kHostRoutePrefix) + "network";
}

void RouteHostRequests(httplib::Server& server, std::string operation) {
  // The lambda keeps its own copy of `operation`, because it runs long after this function has
  // returned.
  server.Post(std::string(kHostRoutePrefix) + "system", [operation](const httplib::Request& req,
                                                                    httplib::Response& res) {
    SystemBody body;
    if (!json::strictJSON(req.body, body).ok()) return Refuse(res, 400, "bad system request body");
    // Built anew for each request, so the environment is checked at the time of the call and a
    // refusal affects that call, not the server's start.
    Result<HostClient> client = HostClient::FromEnvironment(operation);
    if (!client.ok()) return Refuse(res, 409, client.status().text());
    Result<std::string> id = client->System(body.action, body.userId, body.username);
    if (!id.ok()) return Refuse(res, 500, id.status().text());
    Reply(res, 200, Dropped{*id, {}});
  });
  server.Post(std::string(kHostRoutePrefix) + "network", [operation](const httplib::Request& req,
                                                                     httplib::Response& res) {
    NetworkBody body;
    if (!json::strictJSON(req.body, body).ok()) return Refuse(res, 400, "bad network request body");
    Result<HostClient> client = HostClient::FromEnvironment(operation);
    if (!client.ok()) return Refuse(res, 409, client.status().text());
    Result<std::string> id = client->Network(body.operation, body.payload.bytes);
    if (!id.ok()) return Refuse(res, 500, id.status().text());
    // The timeout starts after the drop, so time spent writing the request doesn't count. The
    // request file is not withdrawn when the wait fails.
    Result<std::string> got = client->AwaitResponse(Context::WithTimeout(Context::Background(), kResponseWait), *id);
    if (!got.ok()) return Refuse(res, 504, got.status().text());
    Reply(res, 200, Dropped{*id, json::RawJson{*got}});
  });
}

}  // namespace pexo::standin
