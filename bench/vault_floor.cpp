// The floor vault_bench.sh sets each vault command against: the crypto the command cannot
// avoid over the same bytes (SM3 of the plaintext, SM4-CBC, HMAC-SM3 over the ciphertext;
// opening: HMAC, decrypt, SM3), spread over N threads, plus the same writes made durable the
// cheapest sound way (temporary file, fsync, rename; each folder synced once at the end).
// OpenSSL is called directly, not through varnox.
//
//   vault_floor seal <list> <outdir> <threads>       lock: plaintext files -> sealed files
//   vault_floor open <list> <threads>                verify: open sealed files, no writes
//   vault_floor openwrite <list> <outdir> <threads>  work start: open, write the plaintext
//   vault_floor reseal <list> <outdir> <threads>     rekey: open, seal again, write
//   vault_floor stream <file>                        one file on one thread, in 1 MiB pieces
//
// <list> holds one path per line. Prints the seconds taken.
//
// Build: g++ -O2 -std=c++20 bench/vault_floor.cpp -lcrypto -lpthread -o vault_floor
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

unsigned char gKey[16], gIv[16], gMacKey[32];

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "vault_floor: %s\n", what.c_str());
  std::exit(1);
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Sm3(const unsigned char* p, size_t n, unsigned char out[32]) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  unsigned int len = 0;
  if (!c || EVP_DigestInit_ex(c, EVP_sm3(), nullptr) != 1 || EVP_DigestUpdate(c, p, n) != 1 ||
      EVP_DigestFinal_ex(c, out, &len) != 1)
    Die("sm3");
  EVP_MD_CTX_free(c);
}

struct Mac {
  EVP_MAC_CTX* ctx;
  Mac() {
    static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx = EVP_MAC_CTX_new(mac);
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
                           OSSL_PARAM_construct_end()};
    if (!ctx || EVP_MAC_init(ctx, gMacKey, sizeof gMacKey, params) != 1) Die("hmac");
  }
  ~Mac() { EVP_MAC_CTX_free(ctx); }
  void Add(const unsigned char* p, size_t n) {
    if (EVP_MAC_update(ctx, p, n) != 1) Die("hmac");
  }
  void Final(unsigned char out[32]) {
    size_t n = 0;
    if (EVP_MAC_final(ctx, out, &n, 32) != 1) Die("hmac");
  }
};

// iv || SM4-CBC(plain) || HMAC-SM3(iv || ciphertext)
std::string Seal(const std::string& plain) {
  unsigned char digest[32];
  Sm3(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), digest);
  std::string out(16 + plain.size() + 16 + 32, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::memcpy(o, gIv, 16);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  if (!c || EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, gKey, gIv) != 1 ||
      EVP_EncryptUpdate(c, o + 16, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c, o + 16 + n1, &n2) != 1)
    Die("sm4");
  EVP_CIPHER_CTX_free(c);
  size_t body = 16 + static_cast<size_t>(n1 + n2);
  Mac m;
  m.Add(o, body);
  m.Final(o + body);
  out.resize(body + 32);
  return out;
}

std::string Open(const std::string& sealed) {
  if (sealed.size() < 16 + 16 + 32) Die("short sealed file");
  auto* s = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t body = sealed.size() - 32;
  unsigned char tag[32];
  Mac m;
  m.Add(s, body);
  m.Final(tag);
  if (std::memcmp(tag, s + body, 32) != 0) Die("mac");
  std::string out(body - 16, '\0');
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  if (!c || EVP_DecryptInit_ex(c, EVP_sm4_cbc(), nullptr, gKey, s) != 1 ||
      EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1, s + 16, static_cast<int>(body - 16)) !=
          1 ||
      EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) != 1)
    Die("sm4 decrypt");
  EVP_CIPHER_CTX_free(c);
  out.resize(static_cast<size_t>(n1 + n2));
  unsigned char digest[32];
  Sm3(reinterpret_cast<const unsigned char*>(out.data()), out.size(), digest);
  return out;
}

std::mutex gDirsMu;
std::set<std::string> gDirs;

void WriteDurable(const std::string& dir, const std::string& name, const std::string& data) {
  std::string tmp = dir + "/.tmp-" + name, dst = dir + "/" + name;
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Die("open " + tmp);
  for (size_t off = 0; off < data.size();) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n <= 0) Die("write " + tmp);
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), dst.c_str()) != 0) Die("sync " + tmp);
  std::lock_guard lock(gDirsMu);
  gDirs.insert(dir);
}

void SyncDirs() {
  for (const auto& d : gDirs) {
    int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0) {
      fsync(fd);
      close(fd);
    }
  }
}

template <class F>
void OnThreads(size_t n, int threads, F f) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (size_t i; (i = next.fetch_add(1)) < n;) f(i);
    });
  for (auto& t : pool) t.join();
}

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

// The output folder of item i: spread like the vault spreads objects over modules.
std::string OutDir(const std::string& root, size_t i) {
  std::string d = root + "/m" + std::to_string(i % 16);
  mkdir(root.c_str(), 0700);
  mkdir(d.c_str(), 0700);
  return d;
}

void Stream(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::vector<unsigned char> in(1 << 20), out((1 << 20) + 16);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  Mac m;
  if (EVP_DigestInit_ex(md, EVP_sm3(), nullptr) != 1 || EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, gKey, gIv) != 1)
    Die("init");
  for (;;) {
    ssize_t n = read(fd, in.data(), in.size());
    if (n < 0) Die("read");
    if (n == 0) break;
    int got = 0;
    if (EVP_DigestUpdate(md, in.data(), static_cast<size_t>(n)) != 1 ||
        EVP_EncryptUpdate(c, out.data(), &got, in.data(), static_cast<int>(n)) != 1)
      Die("update");
    m.Add(out.data(), static_cast<size_t>(got));
  }
  unsigned char d[32];
  unsigned int dl = 0;
  int got = 0;
  EVP_DigestFinal_ex(md, d, &dl);
  EVP_EncryptFinal_ex(c, out.data(), &got);
  m.Add(out.data(), static_cast<size_t>(got));
  m.Final(d);
  EVP_MD_CTX_free(md);
  EVP_CIPHER_CTX_free(c);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Die("usage: vault_floor seal|open|openwrite|reseal|stream ...");
  RAND_bytes(gKey, sizeof gKey);
  RAND_bytes(gIv, sizeof gIv);
  RAND_bytes(gMacKey, sizeof gMacKey);
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  if (mode == "stream") {
    Stream(argv[2]);
  } else {
    auto files = Lines(argv[2]);
    bool writes = mode != "open";
    if (argc < (writes ? 5 : 4)) Die("missing arguments");
    std::string outdir = writes ? argv[3] : "";
    int threads = std::max(1, std::atoi(argv[writes ? 4 : 3]));
    // Sealed inputs for the opening modes are made first, outside the timing.
    std::vector<std::string> sealed;
    if (mode != "seal") {
      sealed.resize(files.size());
      OnThreads(files.size(), threads, [&](size_t i) { sealed[i] = Seal(ReadAll(files[i])); });
      t0 = std::chrono::steady_clock::now();
    }
    OnThreads(files.size(), threads, [&](size_t i) {
      std::string name = std::to_string(i);
      if (mode == "seal") {
        WriteDurable(OutDir(outdir, i), name, Seal(ReadAll(files[i])));
      } else if (mode == "open") {
        (void)Open(sealed[i]);
      } else if (mode == "openwrite") {
        WriteDurable(OutDir(outdir, i), name, Open(sealed[i]));
      } else if (mode == "reseal") {
        WriteDurable(OutDir(outdir, i), name, Seal(Open(sealed[i])));
      } else {
        Die("unknown mode " + mode);
      }
    });
    SyncDirs();
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
  std::printf("%.3f\n", took.count());
  return 0;
}
