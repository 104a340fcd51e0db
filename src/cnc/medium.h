// The C&C client's transport: one operation that sends a byte body to a
// path of the management server's API and returns the response body.
//
// The crypto manager, the poller, enrolment and the result sender reach
// the server only through this interface; the HTTP medium (http_medium.h)
// is its one implementation, and tests put their own in its place.
//
// Outcomes the C&C client acts on are told apart by sentinel errors,
// compared with Is() (they may arrive wrapped):
//   ErrEnrollRequested()  the server answered 449: enrol, then try again
//   ErrAuth()             401 or 403: the agent is not authorised
//   ErrServerError()      500 and above: worth retrying later
// Anything else (another status, a network or TLS failure, a cancelled
// context, a body over the size cap) is an error of its own.
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace cnc {

// "server has requested to enroll"
const runtime::Error& ErrEnrollRequested();
// "auth error"
const runtime::Error& ErrAuth();
// "server error"
const runtime::Error& ErrServerError();

// The API paths of the C&C exchanges.
inline constexpr std::string_view kCertPath = "/v1/xdr-agent/cert";
inline constexpr std::string_view kEnrollPath = "/v1/xdr-agent/agents/enroll";
inline constexpr std::string_view kJobsPath = "/v1/xdr-agent/agents/jobs";
inline constexpr std::string_view kResultsPath = "/v1/xdr-agent/agents/results";

class Medium {
 public:
  virtual ~Medium() = default;
  // Sends `body` with `method` to `path` (joined to the server URL) and
  // returns the body of a 2xx response. Safe for concurrent use.
  virtual runtime::Result<std::string> SendBytes(std::string_view path, std::string_view method,
                                                 std::string_view body) = 0;
};

}  // namespace cnc
