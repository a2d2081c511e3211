#include "vault/store/objects_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filepath.h"
#include "base/fsutil.h"
#include "base/strfmt.h"
#include "base/workpool.h"
#include "crypto/crypto.h"
#include "crypto/sealed_file.h"
#include "vault/home/osfs_internal.h"
#include "vault/home/store_fs_internal.h"

namespace varnox::vault {
namespace {

// 22 bytes; every project and module key is derived under it.
constexpr std::string_view kModuleKeyPrefix = "varnox-module-key-v01:";
static_assert(kModuleKeyPrefix.size() == 22);

std::string ObjPath(const std::string& dir, std::string_view module, std::string_view sum) {
  return filepath::Join({dir, "objects", module, sum});
}

Result<std::string> OpenObject(std::string_view project, const SecretBytes& dek, std::string_view module,
                               const std::string& sealed, const std::vector<std::string>& names) {
  SecretBytes key = moduleFileKey(dek, project, module);
  return crypto::OpenFileAnyCandidates(key.view(), sealed, names, project);
}

std::vector<std::string> CandidatesOf(const objectCandidateIndex& index, const FileEntry& e) {
  auto it = index.find(objectIndexKey(e.Module, e.SM3));
  if (it != index.end() && !it->second.empty()) return it->second;
  return {e.Path};
}

// The object file of a large entry, opened for reading in pieces; none (so the caller takes
// the whole-file road, with its errors) for a small, missing or unreadable one.
struct LargeObject {
  int fd = -1;
  std::string path;
  uint64_t size = 0;
  ~LargeObject() {
    if (fd >= 0) close(fd);
  }
};
std::unique_ptr<LargeObject> OpenLarge(const std::string& dir, const FileEntry& e) {
  for (const std::string& p : {ObjPath(dir, e.Module, e.SM3), filepath::Join({dir, "objects", e.SM3})}) {
    int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= kStreamAbove) {
      close(fd);
      return nullptr;
    }
    auto out = std::make_unique<LargeObject>();
    out->fd = fd;
    out->path = p;
    out->size = static_cast<uint64_t>(st.st_size);
    return out;
  }
  return nullptr;
}

Status OpenLargeTo(const LargeObject& obj, std::string_view project, const SecretBytes& dek,
                   const objectCandidateIndex& index, const FileEntry& e, const crypto::PieceSink& out) {
  SecretBytes key = moduleFileKey(dek, project, e.Module);
  auto st = crypto::OpenFileAnyCandidatesStream(key.view(), osfs::ReadAtFd(obj.fd, obj.path), obj.size,
                                                CandidatesOf(index, e), project, out);
  if (!st) return Fail(Errorf("vault: 对象 objects/%s/%s（%s）解封失败: %w", e.Module, e.SM3, e.Path, st.error()));
  return Ok();
}

// The common case in one open: the object in the module layout, a regular file that reads
// whole. None (closed) otherwise; the caller then takes the general road, with its errors.
std::optional<std::string> ReadModuleObjectAt(const std::string& dir, const FileEntry& e,
                                              std::unique_ptr<LargeObject>* large) {
  std::string path = ObjPath(dir, e.Module, e.SM3);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  if (st.st_size > kStreamAbove) {
    *large = std::make_unique<LargeObject>();
    (*large)->fd = fd;
    (*large)->path = std::move(path);
    (*large)->size = static_cast<uint64_t>(st.st_size);
    return std::nullopt;
  }
  auto data = fsutil::ReadFd(fd, path);
  close(fd);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// The plaintext of the entry from its sealed object, opened under any of its candidate
// names.
Result<std::string> OpenSealedEntry(std::string_view project, const objectCandidateIndex& index, const SecretBytes& dek,
                                    const FileEntry& e, const std::string& sealed) {
  auto it = index.find(objectIndexKey(e.Module, e.SM3));
  std::vector<std::string> own;
  if (it == index.end() || it->second.empty()) own = {e.Path};
  auto plain = OpenObject(project, dek, e.Module, sealed, own.empty() ? it->second : own);
  if (!plain)
    return Fail(Errorf("vault: 对象 objects/%s/%s（%s）解封失败: %w", e.Module, e.SM3, e.Path, plain.error()));
  return plain;
}

}  // namespace

Result<std::pair<std::string, int64_t>> hashPieces(const crypto::ReadAt& src) {
  crypto::SM3Stream digest;
  // One buffer per thread, cleared of what it held after each file: a small file costs no
  // fresh allocation, and only the pages a file filled are ever touched.
  constexpr size_t kPiece = size_t{256} << 10;
  thread_local std::unique_ptr<char[]> buf(new char[kPiece]);
  uint64_t at = 0;
  size_t held = 0;  // bytes of buf that took content
  auto clear = [&] { crypto::Zero(buf.get(), held); };
  for (;;) {
    auto n = src(at, buf.get(), kPiece);
    if (!n) {
      clear();
      return Fail(n.error());
    }
    if (*n == 0) break;
    held = std::max(held, *n);
    digest.Update({buf.get(), *n});
    at += *n;
  }
  clear();
  return std::pair{digest.Finish(), static_cast<int64_t>(at)};
}

Result<std::string> hashManifestFileAt(const std::string& dir, std::string_view project,
                                       const objectCandidateIndex& index, const SecretBytes& dek, const FileEntry& e) {
  std::unique_ptr<LargeObject> large;
  if (auto sealed = ReadModuleObjectAt(dir, e, &large)) {
    auto plain = OpenSealedEntry(project, index, dek, e, *sealed);
    if (!plain) return Fail(plain.error());
    std::string sum = HexEncode(crypto::SM3(*plain));
    crypto::Zero(*plain);
    return sum;
  }
  if (!large) large = OpenLarge(dir, e);
  if (large) {
    SecretBytes key = moduleFileKey(dek, project, e.Module);
    auto sum = crypto::OpenFileAnyCandidatesDigest(key.view(), osfs::ReadAtFd(large->fd, large->path), large->size,
                                                   CandidatesOf(index, e), project);
    if (!sum) return Fail(Errorf("vault: 对象 objects/%s/%s（%s）解封失败: %w", e.Module, e.SM3, e.Path, sum.error()));
    return HexEncode(*sum);
  }
  auto plain = openManifestFileAt(dir, project, index, dek, e);
  if (!plain) return Fail(plain.error());
  std::string sum = HexEncode(crypto::SM3(*plain));
  crypto::Zero(*plain);
  return sum;
}

Result<std::string> hashManifestFile(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                                     const SecretBytes& dek, const FileEntry& e) {
  return hashManifestFileAt(paths.ProjectDir(project), project, index, dek, e);
}

Status openManifestFileTo(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                          const SecretBytes& dek, const FileEntry& e, const crypto::PieceSink& out) {
  std::unique_ptr<LargeObject> large;
  auto sealed = ReadModuleObjectAt(paths.ProjectDir(project), e, &large);
  if (!sealed && !large) large = OpenLarge(paths.ProjectDir(project), e);
  if (large) return OpenLargeTo(*large, project, dek, index, e, out);
  auto plain =
      sealed ? OpenSealedEntry(project, index, dek, e, *sealed) : openManifestFile(paths, project, index, dek, e);
  if (!plain) return Fail(plain.error());
  Status st = out(*plain);
  crypto::Zero(*plain);
  return st;
}

Status resealObjectInto(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                        const SecretBytes& fromDek, const std::string& dir, const SecretBytes& toDek,
                        const FileEntry& e, atomicfile::Batch* batch, bool* opened) {
  *opened = true;
  std::unique_ptr<LargeObject> large;
  auto sealed = ReadModuleObjectAt(paths.ProjectDir(project), e, &large);
  if (!sealed && !large) large = OpenLarge(paths.ProjectDir(project), e);
  if (!large) {
    auto plain = sealed ? OpenSealedEntry(project, index, fromDek, e, *sealed)
                        : openManifestFile(paths, project, index, fromDek, e);
    if (!plain) {
      *opened = false;
      return Fail(plain.error());
    }
    auto st = writeObjectAt(dir, project, toDek, e.Module, e.SM3, e.Path, *plain, batch);
    crypto::Zero(*plain);
    return st;
  }
  SecretBytes key = moduleFileKey(toDek, project, e.Module);
  std::optional<Error> openErr;
  auto fill = [&](atomicfile::Sink& sink) -> Status {
    crypto::FileSealer sealer(key.view(), e.Path, project, [&](std::string_view piece) { return sink.Put(piece); });
    Status wst = Ok();
    auto st = OpenLargeTo(*large, project, fromDek, index, e, [&](std::string_view piece) {
      wst = sealer.Add(piece);
      return wst;
    });
    if (!st && wst) openErr = st.error();  // the open failed, not the write
    if (!st) return st;
    auto done = sealer.Finish();
    if (!done) return Fail(done.error());
    return Ok();
  };
  const std::string path = ObjPath(dir, e.Module, e.SM3);
  auto st = batch ? batch->WriteWith(path, 0600, fill) : atomicfile::WriteFileWith(path, 0600, fill);
  if (openErr) *opened = false;
  return st;
}

Status writeObjectStreamAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                           std::string_view module, std::string_view sum, std::string_view name,
                           const crypto::ReadAt& src, atomicfile::Batch* batch) {
  SecretBytes key = moduleFileKey(dek, project, module);
  auto fill = [&](atomicfile::Sink& sink) -> Status {
    auto sealed = crypto::SealFileBoundStream(key.view(), src, name, project,
                                              [&](std::string_view piece) { return sink.Put(piece); });
    if (!sealed) return Fail(sealed.error());
    if (HexEncode(*sealed) != sum) return Fail(Sprintf("vault: 文件在读取中被改动，拒绝写入对象: %s", name));
    return Ok();
  };
  const std::string path = ObjPath(dir, module, sum);
  return batch ? batch->WriteWith(path, 0600, fill) : atomicfile::WriteFileWith(path, 0600, fill);
}

Result<SealedLarge> sealLargeObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                                      std::string_view module, std::string_view name, const crypto::ReadAt& src) {
  std::optional<Result<std::pair<std::string, int64_t>>> hashed;
  std::atomic<bool> hashFailed{false};
  auto hash = [&] {
    hashed = hashPieces(src);
    if (!*hashed) hashFailed = true;
  };
  ExtraThreads thread(1);
  std::jthread hasher;
  if (thread.granted()) {
    hasher = std::jthread(hash);
  } else {
    hash();
    if (!*hashed) return Fail(hashed->error());
  }
  SecretBytes key = moduleFileKey(dek, project, module);
  // A failed first read ends the second early; the first one's error is what is reported.
  crypto::ReadAt second = [&](uint64_t offset, char* buf, size_t cap) -> Result<size_t> {
    if (hashFailed.load()) return Fail(Error("vault: 读取已中止"));
    return src(offset, buf, cap);
  };
  auto fill = [&](atomicfile::Sink& sink) -> Status {
    auto sealed = crypto::SealFileBoundStream(key.view(), second, name, project,
                                              [&](std::string_view piece) { return sink.Put(piece); });
    if (hasher.joinable()) hasher.join();
    if (!*hashed) return Fail(hashed->error());
    if (!sealed) return Fail(sealed.error());
    if (*sealed != (*hashed)->first) return Fail(Sprintf("vault: 文件在读取中被改动，拒绝写入对象: %s", name));
    return Ok();
  };
  auto file = atomicfile::WriteUnplaced(filepath::Join({dir, "objects", module}), 0600, fill);
  if (hasher.joinable()) hasher.join();
  if (!*hashed) return Fail(hashed->error());
  if (!file) return Fail(file.error());
  std::string sum = HexEncode((*hashed)->first);
  std::string path = ObjPath(dir, module, sum);
  return SealedLarge{
      .sum = std::move(sum), .size = (*hashed)->second, .path = std::move(path), .file = std::move(*file)};
}

std::string objectIndexKey(std::string_view module, std::string_view sum) {
  std::string k(module);
  k += '\0';
  k += sum;
  return k;
}

objectCandidateIndex buildObjectCandidateIndex(const Manifest& m) {
  objectCandidateIndex idx;
  for (const auto& e : m.Files) idx[objectIndexKey(e.Module, e.SM3)].push_back(e.Path);
  return idx;
}

objectCandidateIndex buildSharedObjectCandidateIndex(const Manifest& m) {
  // A module name with a NUL could make one key of two different pairs: such a manifest
  // (only a damaged one) takes the whole index.
  for (const auto& e : m.Files)
    if (e.Module.find('\0') != std::string::npos) return buildObjectCandidateIndex(m);
  // Entries in (module, content) order, equal ones in manifest order; only runs of two or
  // more make an entry of the index.
  std::vector<size_t> order(m.Files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto key = [&](size_t i) { return std::pair<std::string_view, std::string_view>(m.Files[i].Module, m.Files[i].SM3); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  objectCandidateIndex idx;
  for (size_t i = 0, j; i < order.size(); i = j) {
    for (j = i + 1; j < order.size() && key(order[j]) == key(order[i]);) ++j;
    if (j - i < 2) continue;
    auto& names = idx[objectIndexKey(m.Files[order[i]].Module, m.Files[order[i]].SM3)];
    for (size_t k = i; k < j; ++k) names.push_back(m.Files[order[k]].Path);
  }
  return idx;
}

SecretBytes moduleFileKey(const SecretBytes& dek, std::string_view project, std::string_view module) {
  std::string label(kModuleKeyPrefix);
  label += project;
  label += '/';
  label += module;
  return crypto::DeriveKey(dek.view(), label, 32);
}

Result<std::string> readObjectAt(const std::string& dir, std::string_view module, std::string_view sum) {
  auto data = ReadWholeFile(ObjPath(dir, module, sum));
  if (data) return data;
  // Neither layout has it: the error names the object where this layout keeps it.
  if (auto flat = ReadWholeFile(filepath::Join({dir, "objects", sum}))) return flat;
  return data;
}

Result<std::string> readObject(const Paths& paths, std::string_view project, std::string_view module,
                               std::string_view sum) {
  return readObjectAt(paths.ProjectDir(project), module, sum);
}

Result<std::string> openManifestFileAt(const std::string& dir, std::string_view project,
                                       const objectCandidateIndex& index, const SecretBytes& dek, const FileEntry& e) {
  auto sealed = readObjectAt(dir, e.Module, e.SM3);
  if (!sealed) return Fail(sealed.error());
  return OpenSealedEntry(project, index, dek, e, *sealed);
}

Result<std::string> openManifestFile(const Paths& paths, std::string_view project, const objectCandidateIndex& index,
                                     const SecretBytes& dek, const FileEntry& e) {
  return openManifestFileAt(paths.ProjectDir(project), project, index, dek, e);
}

Status writeObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                     std::string_view sum, std::string_view name, std::string_view content, atomicfile::Batch* batch) {
  SecretBytes key = moduleFileKey(dek, project, module);
  auto sealed = crypto::SealFileBound(key.view(), content, name, project);
  key.clear();
  if (!sealed) return Fail(sealed.error());
  if (batch) return batch->Write(ObjPath(dir, module, sum), *sealed, 0600);
  return atomicfile::WriteFile(ObjPath(dir, module, sum), *sealed, 0600);
}

bool objectPresentAt(const std::string& dir, std::string_view module, std::string_view sum) {
  struct stat st;
  if (stat(ObjPath(dir, module, sum).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  return stat(filepath::Join({dir, "objects", sum}).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool openableAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                std::string_view sum, const std::vector<std::string>& candidates) {
  const std::string path = ObjPath(dir, module, sum);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  LargeObject obj;  // closes the descriptor
  obj.fd = fd;
  obj.path = path;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  obj.size = static_cast<uint64_t>(st.st_size);
  SecretBytes key = moduleFileKey(dek, project, module);
  if (st.st_size > kStreamAbove)
    return static_cast<bool>(
        crypto::OpenFileAnyCandidatesDigest(key.view(), osfs::ReadAtFd(fd, path), obj.size, candidates, project));
  auto sealed = ReadWholeFile(path);
  if (!sealed) return false;
  auto plain = crypto::OpenFileAnyCandidates(key.view(), *sealed, candidates, project);
  if (!plain) return false;
  crypto::Zero(*plain);
  return true;
}

Status ensureObjectAt(const std::string& dir, std::string_view project, const SecretBytes& dek, std::string_view module,
                      std::string_view sum, const std::vector<std::string>& candidates, std::string_view content,
                      atomicfile::Batch* batch) {
  if (candidates.empty()) return Fail("vault: 对象无候选路径");
  if (openableAt(dir, project, dek, module, sum, candidates)) return Ok();
  return writeObjectAt(dir, project, dek, module, sum, candidates.front(), content, batch);
}

Result<int> resealStaleObjectsAt(const std::string& dir, std::string_view project, const SecretBytes& dek,
                                 const Manifest& newManifest, const objectCandidateIndex& oldIndex,
                                 atomicfile::Batch* batch) {
  objectCandidateIndex now = buildObjectCandidateIndex(newManifest);
  int resealed = 0;
  for (const auto& [k, names] : now) {
    size_t nul = k.find('\0');
    std::string module = k.substr(0, nul), sum = k.substr(nul + 1);
    auto sealed = readObjectAt(dir, module, sum);
    if (!sealed) continue;
    if (OpenObject(project, dek, module, *sealed, names)) continue;
    auto old = oldIndex.find(k);
    if (old == oldIndex.end() || old->second.empty()) continue;
    auto plain = OpenObject(project, dek, module, *sealed, old->second);
    if (!plain || HexEncode(crypto::SM3(*plain)) != sum) continue;
    auto st = writeObjectAt(dir, project, dek, module, sum, names.front(), *plain, batch);
    crypto::Zero(*plain);
    if (!st) return Fail(st.error());
    ++resealed;
  }
  return resealed;
}

}  // namespace varnox::vault
