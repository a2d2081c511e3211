#include "vault/home/vault_audit.h"

#include "audit/audit.h"
#include "base/filepath.h"

namespace varnox::vault {

TimePoint nowUTC() { return Now(); }

Status Audit(const Paths& paths, std::string_view event, Json fields) {
  Json record = fields.is_object() ? std::move(fields) : Json::object();
  record["event"] = std::string(event);
  record["ts"] = RFC3339NanoUTC(Now());
  return audit::Append(filepath::Join({paths.Audit, "vault.jsonl"}), std::move(record));
}

}  // namespace varnox::vault
