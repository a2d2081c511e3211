#include "gateway/server.h"

namespace varnox::gateway {

Result<std::shared_ptr<Transport>> TransportWithExtraCA(const std::string& path) {
  return Fail(Error("gateway: upstream transport not built yet"));
}
std::shared_ptr<Transport> DefaultTransport() { return nullptr; }

}  // namespace varnox::gateway
