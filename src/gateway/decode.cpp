#include "gateway/decode.h"

#include <zlib.h>

#include "base/strfmt.h"

namespace varnox::gateway {

Result<std::string> decodeBody(std::string_view encoding, std::string_view body, int64_t limit) {
  int bits;
  if (encoding == "gzip" || encoding == "x-gzip")
    bits = 16 + MAX_WBITS;
  else if (encoding == "deflate")
    bits = MAX_WBITS;
  else
    return Fail(Sprintf("unsupported content-encoding %q", encoding));
  if (limit < 1) limit = 8 << 20;

  z_stream zs{};
  if (inflateInit2(&zs, bits) != Z_OK) return Fail(Error("zlib: 初始化解码器失败"));
  struct Closer {
    z_stream* z;
    ~Closer() { inflateEnd(z); }
  } closer{&zs};

  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  std::string buf(32768, '\0');                       // the heap, not a connection thread's stack
  const size_t cap = static_cast<size_t>(limit) + 1;  // one byte past the limit tells too large
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = buf.size() - zs.avail_out;
    out.append(buf.data(), std::min(got, cap - std::min(cap, out.size())));
    if (out.size() > static_cast<size_t>(limit)) return Fail(Error("decoded body too large"));
    if (rc == Z_STREAM_END) {
      // Concatenated gzip members decode as one stream.
      if (bits > MAX_WBITS && zs.avail_in > 0) {
        if (inflateReset(&zs) != Z_OK) return Fail(Error("zlib: 重置解码器失败"));
        continue;
      }
      return out;
    }
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) return Fail(Error("unexpected EOF"));
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      const char* what = zs.msg ? zs.msg : "invalid stream";
      return Fail(Sprintf("%s: %s", bits > MAX_WBITS ? "gzip" : "zlib", what));
    }
  }
}

}  // namespace varnox::gateway
