// HTTP/1.1 on the proxy's connections: the serving loop of one connection (the outer
// listener's and an intercepted TLS stream's alike), the response writer that frames every
// answer itself, and the message reading the upstream client shares.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "httpd/httpd.h"
#include "proxy/conn.h"
#include "proxy/server.h"

namespace varnox::proxy {

namespace beast = boost::beast;
namespace http = beast::http;

inline constexpr size_t kMaxHeaderBytes = 1 << 20;

using ProxyHandler = std::function<void(ProxyResponseWriter&, httpd::Request&)>;

// Serves requests on c in turn until the peer closes, a request cannot be read, the handler
// takes the connection over or keep-alive ends. headerTimeout 0: none.
void ServeConn(std::unique_ptr<Conn> c, const ProxyHandler& h, std::chrono::nanoseconds headerTimeout,
               const std::string& remote);

// The connection behind a writer of ServeConn, with the bytes read past the request put back
// in front; null when w is no such writer or an answer was begun.
std::unique_ptr<Conn> TakeConn(ProxyResponseWriter& w);

// Reads a message header into p (whole header read first, at most kMaxHeaderBytes). A header
// that declares both a chunked Transfer-Encoding and a Content-Length loses the length (the
// chunked framing wins) and sets *conflict: the connection must end after this message.
template <bool isRequest>
Status ReadHeader(Conn& c, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, bool* conflict);

// A body read through its parser: 0 at the end, an error when the peer broke off early.
template <bool isRequest>
Result<size_t> ReadBodyPiece(Conn& c, beast::flat_buffer& buf, http::parser<isRequest, http::buffer_body>& p, char* out,
                             size_t n);

// The length the client declared: Content-Length, 0 without a body, -1 when chunked.
int64_t RequestLength(const httpd::Request& r);

// The raw (still encoded) path of a request target, origin or absolute form.
std::string RawPath(std::string_view target);

}  // namespace varnox::proxy
