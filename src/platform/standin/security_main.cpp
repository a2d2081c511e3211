// Linux stand-in of macOS /usr/bin/security, limited to what varnox uses: the generic-
// password commands over this account's login keychain stand-in (platform/keychain_store.h),
// lock-keychain / unlock-keychain, and -i (commands read from standard input).
//
//   security [-i] [-q] [command [options]]
//   find-generic-password   [-a account] [-s service] [-w] [-g]
//   add-generic-password    [-a account] [-s service] [-w password] [-U] [-A] [-T app]...
//                           [-l label] [-j comment] [-D kind]
//   delete-generic-password [-a account] [-s service]
//   lock-keychain, unlock-keychain [-p password]
//
// Failures print "security: <call>: <message>" on standard error and exit with the low byte
// of the OSStatus, as the real tool does (a missing item: 44). A locked keychain makes item
// commands wait for the unlock dialog the real tool would show (60 s), then fail as
// cancelled. The control files of platform/standin_control.h make it hang or fail writes.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/keychain_store.h"
#include "platform/standin_control.h"

namespace {

using varnox::platform::FileKeychainStore;
using varnox::platform::KeychainItem;
using varnox::platform::KeychainStatusMessage;

constexpr int kUsage = 2;
constexpr int kUnlockDialogSeconds = 60;

int ExitFor(int32_t status) { return static_cast<int>(static_cast<uint32_t>(status) & 0xff); }

int Report(const std::string& call, int32_t status) {
  std::string msg = KeychainStatusMessage(status);
  if (msg.empty()) msg = "OSStatus " + std::to_string(status);
  std::fprintf(stderr, "security: %s: %s\n", call.c_str(), msg.c_str());
  int code = ExitFor(status);
  return code == 0 ? 1 : code;
}

std::string SelfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

struct Opts {
  std::optional<std::string> account, service, password;
  bool print_password = false;  // -w on find
  bool show_password = false;   // -g
  bool update = false;          // -U
  bool any_app = false;         // -A
  std::vector<std::string> apps;
  std::vector<std::string> positional;
};

// getopt-style parsing: flags may be grouped ("-Uw pw" is not, but "-U -w pw" is), a value
// follows its option as the next word or in the same word ("-sname").
bool ParseOpts(const std::vector<std::string>& args, const std::string& flags, const std::string& valued, Opts* o,
               bool password_optional_at_end) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') {
      o->positional.push_back(a);
      continue;
    }
    for (size_t k = 1; k < a.size(); ++k) {
      char c = a[k];
      if (valued.find(c) != std::string::npos) {
        std::string val;
        if (k + 1 < a.size()) {
          val = a.substr(k + 1);
        } else if (i + 1 < args.size()) {
          val = args[++i];
        } else if (c == 'w' && password_optional_at_end) {
          // The real tool prompts on the terminal here; the stand-in has no terminal.
          std::fprintf(stderr, "security: -w without a password (prompting is not available)\n");
          return false;
        } else {
          std::fprintf(stderr, "security: option -%c requires an argument\n", c);
          return false;
        }
        switch (c) {
          case 'a':
            o->account = val;
            break;
          case 's':
            o->service = val;
            break;
          case 'w':
            o->password = val;
            break;
          case 'T':
            o->apps.push_back(val);
            break;
          default:
            break;  // labels, comments, kinds: accepted, not kept
        }
        break;
      }
      if (flags.find(c) == std::string::npos) {
        std::fprintf(stderr, "security: illegal option -- %c\n", c);
        return false;
      }
      switch (c) {
        case 'w':
          o->print_password = true;
          break;
        case 'g':
          o->show_password = true;
          break;
        case 'U':
          o->update = true;
          break;
        case 'A':
          o->any_app = true;
          break;
        default:
          break;
      }
    }
  }
  if (!o->positional.empty()) {
    std::fprintf(stderr, "security: only the login keychain is available here: %s\n", o->positional[0].c_str());
    return false;
  }
  return true;
}

// Waits the way the real tool waits on its unlock dialog; nobody answers it.
int32_t WaitUnlockDialog() {
  std::this_thread::sleep_for(std::chrono::seconds(kUnlockDialogSeconds));
  return varnox::platform::kSecUserCanceled;
}

void PrintAttributes(const FileKeychainStore& store, const std::string& service, const std::string& account) {
  std::printf("keychain: \"%s/login.keychain-db\"\nversion: 512\nclass: \"genp\"\nattributes:\n", store.dir().c_str());
  std::printf("    \"acct\"<blob>=\"%s\"\n    \"svce\"<blob>=\"%s\"\n", account.c_str(), service.c_str());
}

// The first item matching the given attributes (an attribute not given matches any).
int32_t Match(FileKeychainStore& store, const Opts& o, std::string* service, std::string* account) {
  if (o.service && o.account) {
    *service = *o.service;
    *account = *o.account;
    return store.Find(*service, *account, nullptr);
  }
  std::vector<std::pair<std::string, std::string>> all;
  if (int32_t st = store.List(&all); st != 0) return st;
  for (auto& [s, a] : all) {
    if ((!o.service || *o.service == s) && (!o.account || *o.account == a)) {
      *service = s;
      *account = a;
      return 0;
    }
  }
  return varnox::platform::kSecItemNotFound;
}

int FindGeneric(FileKeychainStore& store, const std::vector<std::string>& args) {
  Opts o;
  if (!ParseOpts(args, "wg", "ascdCDGjlrtu", &o, false)) return kUsage;
  if (store.Locked()) return Report("SecKeychainSearchCopyNext", WaitUnlockDialog());
  std::string service, account;
  if (int32_t st = Match(store, o, &service, &account); st != 0) return Report("SecKeychainSearchCopyNext", st);
  KeychainItem item;
  if (int32_t st = store.Find(service, account, &item); st != 0) return Report("SecKeychainSearchCopyNext", st);
  if (o.print_password) {
    std::fwrite(item.data.data(), 1, item.data.size(), stdout);
    std::fputc('\n', stdout);
    return 0;
  }
  PrintAttributes(store, service, account);
  if (o.show_password) {
    std::fprintf(stderr, "password: \"");
    std::fwrite(item.data.data(), 1, item.data.size(), stderr);
    std::fprintf(stderr, "\"\n");
  }
  return 0;
}

int AddGeneric(FileKeychainStore& store, const std::vector<std::string>& args) {
  Opts o;
  if (!ParseOpts(args, "UA", "ascdCDGjlrtuwT", &o, true)) return kUsage;
  KeychainItem item;
  item.service = o.service.value_or("");
  item.account = o.account.value_or("");
  item.data = varnox::SecretBytes(o.password.value_or(""));
  if (o.password) varnox::SecureZero(o.password->data(), o.password->size());
  item.has_access = !o.any_app;
  if (!o.any_app) {
    if (o.apps.empty()) item.trusted_apps.push_back(SelfPath());  // the creator by default
    for (const auto& app : o.apps) {
      if (app.empty()) continue;  // -T "": no application trusted
      struct stat st;
      if (stat(app.c_str(), &st) != 0) {
        std::fprintf(stderr, "security: SecTrustedApplicationCreateFromPath(%s): %s\n", app.c_str(),
                     std::strerror(errno));
        return 1;
      }
      item.trusted_apps.push_back(app);
    }
  }
  if (store.Locked()) return Report("SecKeychainItemCreateFromContent (<default>)", WaitUnlockDialog());
  int32_t st = store.Add(item, o.update);
  if (st != 0) return Report("SecKeychainItemCreateFromContent (<default>)", st);
  return 0;
}

int DeleteGeneric(FileKeychainStore& store, const std::vector<std::string>& args) {
  Opts o;
  if (!ParseOpts(args, "", "ascdCDGjlrtu", &o, false)) return kUsage;
  if (store.Locked()) return Report("SecKeychainSearchCopyNext", WaitUnlockDialog());
  std::string service, account;
  if (int32_t st = Match(store, o, &service, &account); st != 0) return Report("SecKeychainSearchCopyNext", st);
  if (int32_t st = store.Delete(service, account); st != 0) return Report("SecKeychainItemDelete", st);
  PrintAttributes(store, service, account);
  std::printf("password has been deleted.\n");
  return 0;
}

int LockKeychain(FileKeychainStore& store, bool lock) {
  if (auto s = store.SetLocked(lock); !s) {
    std::fprintf(stderr, "security: %s: %s\n", lock ? "SecKeychainLock" : "SecKeychainUnlock", s.error().what());
    return 1;
  }
  return 0;
}

void Usage() {
  std::fprintf(stderr,
               "usage: security [-i] [-q] [command [options]]\n"
               "  find-generic-password [-a account] [-s service] [-w] [-g]\n"
               "  add-generic-password [-a account] [-s service] [-w password] [-U] [-A] [-T app]...\n"
               "  delete-generic-password [-a account] [-s service]\n"
               "  lock-keychain | unlock-keychain [-p password]\n");
}

int RunCommand(FileKeychainStore& store, const std::vector<std::string>& args) {
  const std::string& cmd = args[0];
  if (cmd == "find-generic-password") return FindGeneric(store, args);
  if (cmd == "add-generic-password") return AddGeneric(store, args);
  if (cmd == "delete-generic-password") return DeleteGeneric(store, args);
  if (cmd == "lock-keychain") return LockKeychain(store, true);
  if (cmd == "unlock-keychain") return LockKeychain(store, false);
  if (cmd == "help") {
    Usage();
    return 0;
  }
  std::fprintf(stderr, "security: unknown command \"%s\"\n", cmd.c_str());
  return kUsage;
}

// Splits the text into commands the way a POSIX shell splits words: blanks separate words,
// a newline outside quotes ends a command, '...' is literal, inside "..." a backslash
// escapes " \ $ ` and newline only, and outside quotes a backslash escapes any character.
bool SplitCommands(const std::string& in, std::vector<std::vector<std::string>>* out) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  auto end_command = [&] {
    end_word();
    if (!words.empty()) out->push_back(std::move(words));
    words.clear();
  };
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '\'') {
      size_t j = in.find('\'', i + 1);
      if (j == std::string::npos) return false;
      word.append(in, i + 1, j - i - 1);
      in_word = true;
      i = j;
    } else if (c == '"') {
      in_word = true;
      size_t j = i + 1;
      for (; j < in.size() && in[j] != '"'; ++j) {
        if (in[j] == '\\' && j + 1 < in.size() && std::strchr("\"\\$`\n", in[j + 1])) {
          if (in[j + 1] != '\n') word.push_back(in[j + 1]);
          ++j;
        } else {
          word.push_back(in[j]);
        }
      }
      if (j >= in.size()) return false;
      i = j;
    } else if (c == '\\') {
      if (i + 1 >= in.size()) return false;
      if (in[i + 1] != '\n') {
        word.push_back(in[i + 1]);
        in_word = true;
      }
      ++i;
    } else if (c == '\n') {
      end_command();
    } else if (c == ' ' || c == '\t' || c == '\r') {
      end_word();
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  end_command();
  return true;
}

// -i: runs each command of standard input in turn; the exit status is that of the last one,
// so a caller that sends one command learns its outcome.
int Interactive(FileKeychainStore& store) {
  bool tty = isatty(0);
  std::string input;
  if (tty) {
    std::string line;
    int status = 0;
    for (;;) {
      std::fputs("security> ", stdout);
      std::fflush(stdout);
      if (!std::getline(std::cin, line)) break;
      std::vector<std::vector<std::string>> cmds;
      if (!SplitCommands(line, &cmds)) {
        std::fprintf(stderr, "security: unterminated quote\n");
        status = kUsage;
        continue;
      }
      for (auto& c : cmds) {
        if (c[0] == "exit" || c[0] == "quit") return status;
        status = RunCommand(store, c);
      }
    }
    return status;
  }
  input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> cmds;
  bool ok = SplitCommands(input, &cmds);
  varnox::SecureZero(input.data(), input.size());
  if (!ok) {
    std::fprintf(stderr, "security: unterminated quote\n");
    return kUsage;
  }
  int status = 0;
  for (auto& c : cmds) {
    if (c[0] == "exit" || c[0] == "quit") break;
    status = RunCommand(store, c);
    for (auto& w : c) varnox::SecureZero(w.data(), w.size());
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  FileKeychainStore store(varnox::platform::LoginKeychainDir());
  varnox::platform::HangIfAsked(store.dir());
  bool interactive = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string a = argv[i];
    if (a == "-i")
      interactive = true;
    else if (a == "-q" || a == "-v")
      continue;
    else if (a == "-h") {
      Usage();
      return 0;
    } else {
      Usage();
      return kUsage;
    }
  }
  if (i < argc) {
    std::vector<std::string> args(argv + i, argv + argc);
    return RunCommand(store, args);
  }
  if (interactive) return Interactive(store);
  Usage();
  return kUsage;
}
