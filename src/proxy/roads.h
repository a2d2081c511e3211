// The two roads of an intercepted request (the gateway, the vendor) and what they share: the
// hop-by-hop set, header copying and the streamed relay of an answer back to the agent.
#pragma once

#include <cstdint>
#include <string_view>

#include "httpd/headers.h"
#include "httpd/httpd.h"
#include "proxy/server.h"

namespace varnox::proxy {

// "connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
// "te", "trailer", "transfer-encoding", "upgrade".
bool isHopByHop(std::string_view name);
void stripHopByHop(httpd::Headers& h);
// Every value of src appended to dst under its canonical name.
void copyHeaders(httpd::Headers& dst, const httpd::Headers& src);

struct Relayed {
  int64_t bytes = 0;
  bool complete = false;  // the source ended normally and every byte was written
};
// 16 KiB at a time, flushed after each write.
Relayed copyStream(httpd::ResponseWriter& w, httpd::Body& src);

// The answer's headers onto the agent's response (hop-by-hop set removed, the length our
// own) and its status.
void writeReplyHeader(httpd::ResponseWriter& w, const UpstreamReply& rep);

// An agent credential that is the proxy's own: the token, or a project-scoped token.
bool isLocalCredential(std::string_view value, std::string_view token);

}  // namespace varnox::proxy
