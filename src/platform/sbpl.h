// The subset of SBPL (the Seatbelt profile language) that varnox's generated profiles use,
// parsed into rules for the Linux sandbox-exec stand-in. Anything outside the subset is
// refused, so a profile is either understood completely or not run at all.
//
// Accepted forms (later rules override earlier ones per operation):
//   (version 1)   (deny default [(with message "…")])   ;; comments
//   (allow process*)  (allow sysctl-read)  (allow|deny mach-lookup [(global-name "N")])
//   (allow|deny mach-register (global-name "N"|global-name-prefix "N"))
//   (allow|deny process-exec (literal "P"))
//   (allow|deny file-read*|file-write* [(subpath "P")|(literal "P")]…)
//   (allow file-read-metadata (subpath "P"))   (deny file-write-unlink (require-all (literal "P")))
//   (allow|deny network*|network-outbound|network-bind|network-inbound
//        [(remote ip "localhost:N|*")|(local ip "localhost:N|*")|(local unix-socket (subpath "P"))])
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace varnox::platform::sbpl {

enum class FileOp { Read, Write, ReadMetadata, Unlink };
enum class NetOp { Any, Outbound, Bind, Inbound };

struct PathFilter {
  bool subpath = true;  // false: literal
  std::string path;
};

struct FileRule {
  bool allow = false;
  FileOp op = FileOp::Read;
  std::vector<PathFilter> filters;  // none: every path
};

struct NetRule {
  bool allow = false;
  NetOp op = NetOp::Any;
  enum class Filter { None, RemoteIP, LocalIP, LocalUnixSubpath } filter = Filter::None;
  int port = -1;     // ip filters: -1 for "*"
  std::string path;  // unix-socket subpath
};

struct NameRule {
  bool allow = false;
  bool prefix = false;
  std::string name;  // empty: every name
};

struct Policy {
  std::vector<FileRule> files;
  std::vector<NetRule> net;
  std::vector<NameRule> mach_lookup;
  std::vector<NameRule> mach_register;
  std::vector<std::pair<bool, std::string>> exec;  // (allow, literal) in order
};

// The policy of a profile text, or "…" describing the first form outside the subset.
Result<Policy> Parse(std::string_view text);

bool PathWithin(std::string_view path, std::string_view dir);

// Final verdicts, last match winning; the default is deny.
bool FileAllowed(const Policy& p, FileOp op, std::string_view path);
bool ExecAllowed(const Policy& p, std::string_view path);
bool LookupAllowed(const Policy& p, std::string_view name);

}  // namespace varnox::platform::sbpl
