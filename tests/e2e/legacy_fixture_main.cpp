// Test program: writes a home of the older layout for `recover legacy`:
//   legacy_fixture <root> <passphrase> <project>...
// vault/.seal.key (VXKEY2, passphrase kind, 1000 iterations) and, per project, a dek.seal
// holding a random 32-byte DEK, whose hex it prints one per line.
#include <cstdio>
#include <string>

#include "base/encoding.h"
#include "vault/keys/legacy_fixture.h"
#include "vault/keys/master_key.h"

namespace fx = varnox::vault::legacyfixture;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: legacy_fixture <root> <passphrase> <project>...\n");
    return 2;
  }
  std::string root = argv[1], pass = argv[2];
  auto pair = fx::MakeSM2();
  if (!pair) return 1;
  if (!fx::WriteSealKeyWithPass(root, pair->priv_der, pass, 1, 1000, "legacy-salt-0001")) return 1;
  for (int i = 3; i < argc; ++i) {
    auto dek = varnox::vault::drawRandom(32);
    if (!dek) return 1;
    auto ct = fx::Encrypt(*pair, std::string(dek->view()));
    if (!ct) return 1;
    fx::WriteBytes(root + "/vault/" + argv[i] + "/dek.seal", *ct);
    std::printf("%s\n", varnox::HexEncode(dek->view()).c_str());
  }
  return 0;
}
