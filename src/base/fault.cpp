#include "base/fault.h"

#include <atomic>

namespace varnox::fault {
namespace {

std::atomic<Injector*> g_injector{nullptr};

}  // namespace

void Step(std::string_view name) {
  if (Injector* i = g_injector.load(std::memory_order_acquire)) i->AtStep(name);
}

void Install(Injector* injector) { g_injector.store(injector, std::memory_order_release); }

}  // namespace varnox::fault
