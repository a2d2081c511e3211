#include "base/secret.h"

#include <string.h>

namespace varnox {

void SecureZero(void* p, size_t n) {
  if (p && n) explicit_bzero(p, n);
}

}  // namespace varnox
