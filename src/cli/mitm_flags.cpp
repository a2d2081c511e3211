#include "cli/mitm_flags.h"

#include <arpa/inet.h>

#include <charconv>

#include <boost/url/parse.hpp>

#include "base/strfmt.h"
#include "base/strutil.h"

namespace varnox::cli {
namespace {

bool loopbackGateway(const std::string& url) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  std::string scheme = LowerASCII(u->scheme());
  if (scheme != "http" && scheme != "https") return false;
  if (u->has_userinfo()) return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4: {
      in_addr a{};
      std::string h(u->host_address());
      return inet_pton(AF_INET, h.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
    }
    case boost::urls::host_type::ipv6: {
      in6_addr a{};
      std::string h(u->host_address());
      return inet_pton(AF_INET6, h.c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a);
    }
    case boost::urls::host_type::name:
      return LowerASCII(u->encoded_host()) == "localhost";
    default:
      return false;
  }
}

}  // namespace

Result<MitmFlags> parseMitmFlags(const Words& words) {
  MitmFlags f;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    auto value = [&](std::string* dst) -> Status {
      if (i + 1 >= words.size()) return Fail(Sprintf("mitm: %s 缺参数", w));
      *dst = words[++i];
      return Ok();
    };
    std::string v;
    Status s = Ok();
    if (w == "--port") {
      if (s = value(&v); s) {
        int n = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 1 || n > 65535)
          return Fail(Sprintf("mitm: --port 非法: %q（应为 1..65535）", v));
        f.port = n;
      }
    } else if (w == "--gateway") {
      s = value(&f.gateway);
    } else if (w == "--ca-out") {
      s = value(&f.caOut);
    } else if (w == "--ca-file") {
      s = value(&f.caFile);
    } else if (w == "--vendor-base") {
      s = value(&f.vendorBase);
    } else if (w == "--allow-tunnel") {
      f.allowTunnel = true;
    } else if (w == "--agent") {
      s = value(&f.agent);
    } else if (w == "--home") {
      s = value(&f.home);
    } else if (w == "--launch") {
      s = value(&f.launch);
    } else if (w == "--launch-arg") {
      if (s = value(&v); s) f.launchArgs.push_back(v);
    } else if (w == "--sandbox") {
      if (s = value(&v); s) {
        if (v != "gui") return Fail(Sprintf("mitm: --sandbox 目前只支持 gui（收到 %q）", v));
        f.sandbox = v;
      }
    } else if (w == "--gui-keychain") {
      f.guiKeychain = true;
    } else if (w == "--gui-pasteboard") {
      f.guiPasteboard = true;
    } else if (w == "--gui-root") {
      if (s = value(&v); s) f.guiRoots.push_back(v);
    } else if (w == "--workdir") {
      s = value(&f.workdir);
    } else if (w == "--i-accept-screen-recording") {
      f.acceptScreenRecording = true;
    } else if (w == "--gui-keep-inner-sandbox") {
      f.keepInnerSandbox = true;
    } else {
      return Fail(Sprintf("mitm: 未知参数 %q", w));
    }
    if (!s) return Fail(s.error());
  }
  if (!loopbackGateway(f.gateway)) return Fail(Sprintf("mitm: --gateway 只允许回环地址: %q", f.gateway));
  return f;
}

int mitmGatewayPort(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u || !u->has_port()) return 9999;
  std::string_view p = u->port();
  int n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 1) return 9999;
  return n;
}

}  // namespace varnox::cli
