// `gateway <sub-command>`: serve, status, token, test and stop are here; usage, pricing and
// provider are handed on to their own commands.
#include "base/strfmt.h"
#include "cli/commands.h"

namespace varnox::cli {

Status cmdGateway(const Words& words) {
  if (words.empty()) return Fail("usage: varnox gateway serve|status|token|test|stop|provider");
  const std::string& sub = words[0];
  Words rest(words.begin() + 1, words.end());
  if (sub == "serve") return gatewayServe(rest);
  if (sub == "status") return gatewayStatus(rest);
  if (sub == "token") return gatewayToken(rest);
  if (sub == "test") return gatewayTest(rest);
  if (sub == "stop") return gatewayStop(words);
  if (sub == "provider") return cmdGatewayProvider(rest);
  if (sub == "usage") return cmdGatewayUsage(rest);
  if (sub == "pricing") return cmdGatewayPricing(rest);
  return Fail(Sprintf("gateway: 未知子命令 %s", sub));
}

}  // namespace varnox::cli
