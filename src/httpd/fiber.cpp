#include "httpd/fiber.h"

namespace varnox::httpd {

namespace {
thread_local Fiber* tCurrent = nullptr;
}  // namespace

Fiber* CurrentFiber() { return tCurrent; }

Fiber::Scope::Scope(Fiber* f) : prev_(tCurrent) { tCurrent = f; }
Fiber::Scope::~Scope() { tCurrent = prev_; }

Fiber::Leave::Leave(Fiber* fiber) : f(fiber) { tCurrent = nullptr; }
Fiber::Leave::~Leave() { tCurrent = f; }

}  // namespace varnox::httpd
