// The host-request route of the stand-in backend's control listener:
//
//   POST /internal/manager/host/system   {"action","userId","username"}
//   POST /internal/manager/host/network  {"operation","payload"}
//
// behind the same Authorization as the control actions. A system request
// answers {"requestId"} once dropped; a network request waits (up to 100 s)
// for the Manager's response and answers {"requestId","response"} with the
// response record as it is, or 504 when none came.
#pragma once

#include <string>
#include <string_view>

namespace httplib {
class Server;
}  // namespace httplib

namespace pexo::standin {

inline constexpr std::string_view kHostRoutePrefix = "/internal/manager/host/";

bool IsHostRoute(std::string_view path);
// Adds both routes; requests are owned by `operation`, this launch's id.
void RouteHostRequests(httplib::Server& server, std::string operation);

}  // namespace pexo::standin
