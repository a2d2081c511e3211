#include "base/fault.h"

#include <atomic>

namespace varnox::fault {
namespace {

std::atomic<Injector*> g_injector{nullptr};

}  // namespace

Status Step(std::string_view step, std::string_view detail) {
  if (Injector* i = g_injector.load(std::memory_order_acquire)) return i->AtStep(step, detail);
  return Ok();
}

void Install(Injector* injector) { g_injector.store(injector, std::memory_order_release); }

}  // namespace varnox::fault
