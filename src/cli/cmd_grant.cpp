// `grant <project> --purpose work-start|release`: the companion app's way to issue one
// one-time code; Issue itself refuses any caller that is not the signed app.
#include <cstdio>
#include <cstdlib>

#include "audit/audit.h"
#include "base/filepath.h"
#include "base/settings.h"
#include "base/strfmt.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "grant/grant.h"
#include "vault/home/vault_audit.h"

namespace varnox::cli {

Status cmdGrant(const Words& given) {
  Words words = DropEndOfFlags(given);
  if (words.empty()) return Fail("usage: varnox grant <project> --purpose work-start|release");
  const std::string& project = words[0];
  std::string purpose;
  for (size_t i = 1; i + 1 < words.size(); ++i)
    if (words[i] == "--purpose") purpose = words[++i];

  auto p = paths();
  if (!p) return Fail(p.error());
  auto issued = grant::Issue(p->Control, project, purpose);
  if (!issued) return Fail(issued.error());
  const grant::Record& rec = issued->record;

  auto requester = settings::Get(settings::kIssuer);
  Json control = Json::object();
  control["event"] = "grant-issue";
  control["project"] = project;
  control["purpose"] = purpose;
  control["issuer"] = rec.Issuer;
  control["requester"] = requester.value_or("");
  control["code_hash_prefix"] = "";  // kept for readers of the record; the code leaves no trace
  (void)audit::Append(filepath::Join({p->Audit, "control.jsonl"}), std::move(control));

  Json fields = Json::object();
  fields["project"] = project;
  fields["purpose"] = purpose;
  fields["issuer"] = rec.Issuer;
  fields["expires"] = RFC3339NanoUTC(rec.ExpiresAt);
  (void)vault::Audit(*p, "grant-issue", std::move(fields));

  Fprintf(stdout, "code=%s purpose=%s expires_in=%ds issuer=%s\n", issued->code, purpose, 60, rec.Issuer);
  return Ok();
}

}  // namespace varnox::cli
