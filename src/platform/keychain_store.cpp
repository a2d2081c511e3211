#include "platform/keychain_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/encoding.h"
#include "base/filelock.h"
#include "base/fsutil.h"
#include "platform/standin_control.h"

namespace varnox::platform {

std::string KeychainStatusMessage(int32_t status) {
  switch (status) {
    case kSecSuccess:
      return "No error.";
    case kSecDuplicateItem:
      return "The specified item already exists in the keychain.";
    case kSecItemNotFound:
      return "The specified item could not be found in the keychain.";
    case kSecInteractionNotAllowed:
      return "User interaction is not allowed.";
    case kSecNotAvailable:
      return "No keychain is available. You may need to restart your computer.";
    case kSecIO:
      return "I/O error.";
    case kSecParam:
      return "One or more parameters passed to a function were not valid.";
    case kSecUserCanceled:
      return "User canceled the operation.";
  }
  return "";
}

namespace {

constexpr std::string_view kItemHeader = "varnox-standin-keychain-item 1";

std::string ItemFileName(std::string_view service, std::string_view account) {
  std::string key(service);
  key.push_back('\0');
  key.append(account);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), md, &n, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n)) + ".item";
}

// The store's flock on <dir>/.lock: shared for reads, exclusive for changes. A store whose
// directory does not exist yet has nothing to read or remove, so that case alone gives an
// unheld lock; any other failure to take it is an error.
Result<FileLock> lockStore(const std::string& dir, bool exclusive) {
  auto lock = FileLock::Take(dir + "/.lock", {.shared = !exclusive});
  struct stat st;
  if (!lock && stat(dir.c_str(), &st) != 0 && errno == ENOENT) return FileLock();
  return lock;
}

std::string EncodeItem(const KeychainItem& item) {
  std::string out(kItemHeader);
  out += "\nservice " + Base64Encode(item.service);
  out += "\naccount " + Base64Encode(item.account);
  out += item.has_access ? "\naccess 1" : "\naccess 0";
  for (const auto& app : item.trusted_apps) out += "\ntrusted " + Base64Encode(app);
  std::string data = Base64Encode(item.data.view());
  out += "\ndata " + data;
  SecureZero(data.data(), data.size());
  out += "\n";
  return out;
}

bool DecodeItem(std::string& text, KeychainItem* item) {
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kItemHeader) return false;
  bool have_data = false;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    if (sp == std::string::npos) return false;
    std::string_view key(line.data(), sp), val(line.data() + sp + 1, line.size() - sp - 1);
    if (key == "access") {
      item->has_access = val == "1";
      continue;
    }
    auto bytes = Base64Decode(val);
    if (!bytes) return false;
    if (key == "service")
      item->service = *bytes;
    else if (key == "account")
      item->account = *bytes;
    else if (key == "trusted")
      item->trusted_apps.push_back(*bytes);
    else if (key == "data") {
      item->data = SecretBytes(*bytes);
      have_data = true;
    }
    SecureZero(bytes->data(), bytes->size());
    SecureZero(line.data(), line.size());
  }
  return have_data;
}

// Reads a whole file (its read buffers wiped); 0, or the errno of the failure.
int ReadAll(const std::string& path, std::string* out) {
  int err = 0;
  auto data = fsutil::ReadSecretFile(path, &err);
  if (!data) return err;
  out->assign(data->view());
  return 0;
}

}  // namespace

bool FileKeychainStore::Locked() { return ControlFileExists(dir_, kKeychainLockedFile); }

int32_t FileKeychainStore::Add(const KeychainItem& item, bool replace) {
  if (Locked()) return kSecInteractionNotAllowed;
  if (ControlFileExists(dir_, kFailWriteFile)) return kSecIO;
  if (!MakePrivateDir(dir_ + "/items")) return kSecNotAvailable;
  auto lock = lockStore(dir_, true);
  if (!lock || !lock->held()) return kSecIO;
  std::string path = dir_ + "/items/" + ItemFileName(item.service, item.account);
  struct stat st;
  if (!replace && stat(path.c_str(), &st) == 0) return kSecDuplicateItem;
  std::string text = EncodeItem(item);
  auto written = atomicfile::WriteFile(path, text, 0600);
  SecureZero(text.data(), text.size());
  return written ? kSecSuccess : kSecIO;
}

int32_t FileKeychainStore::Find(std::string_view service, std::string_view account, KeychainItem* out) {
  if (Locked()) return kSecInteractionNotAllowed;
  auto lock = lockStore(dir_, false);
  if (!lock) return kSecIO;
  std::string text;
  int e = ReadAll(dir_ + "/items/" + ItemFileName(service, account), &text);
  if (e == ENOENT || e == ENOTDIR) return kSecItemNotFound;
  if (e != 0) return kSecIO;
  KeychainItem item;
  bool ok = DecodeItem(text, &item);
  SecureZero(text.data(), text.size());
  if (!ok) return kSecIO;
  if (item.service != service || item.account != account) return kSecItemNotFound;
  if (out) *out = std::move(item);
  return kSecSuccess;
}

int32_t FileKeychainStore::Delete(std::string_view service, std::string_view account) {
  if (Locked()) return kSecInteractionNotAllowed;
  if (ControlFileExists(dir_, kFailWriteFile)) return kSecIO;
  auto lock = lockStore(dir_, true);
  if (!lock) return kSecIO;
  std::string path = dir_ + "/items/" + ItemFileName(service, account);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kSecItemNotFound;
    return kSecIO;
  }
  return kSecSuccess;
}

int32_t FileKeychainStore::List(std::vector<std::pair<std::string, std::string>>* out) {
  if (Locked()) return kSecInteractionNotAllowed;
  auto lock = lockStore(dir_, false);
  if (!lock) return kSecIO;
  out->clear();
  DIR* d = opendir((dir_ + "/items").c_str());
  if (!d) return errno == ENOENT ? kSecSuccess : kSecIO;
  while (struct dirent* ent = readdir(d)) {
    std::string name = ent->d_name;
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".item") != 0) continue;
    std::string text;
    if (ReadAll(dir_ + "/items/" + name, &text) != 0) continue;
    KeychainItem item;
    if (DecodeItem(text, &item)) out->emplace_back(item.service, item.account);
    SecureZero(text.data(), text.size());
  }
  closedir(d);
  return kSecSuccess;
}

Status FileKeychainStore::SetLocked(bool locked) { return SetControlFile(dir_, kKeychainLockedFile, locked); }

Status FileKeychainStore::SetFailWrite(bool on) { return SetControlFile(dir_, kFailWriteFile, on); }

Status FileKeychainStore::SetHangSeconds(int seconds) {
  return SetControlFile(dir_, kHangSecondsFile, seconds > 0, std::to_string(seconds));
}

std::string LoginKeychainDir() { return StandinStoreDir(kKeychainDirEnv, "keychain"); }

std::unique_ptr<FileKeychainStore> OpenLoginKeychain() {
  return std::make_unique<FileKeychainStore>(LoginKeychainDir());
}

}  // namespace varnox::platform
