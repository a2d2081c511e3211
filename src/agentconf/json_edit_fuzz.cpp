// Fuzzes the JSON editor: every operation on arbitrary documents, paths and values returns
// without a crash; a set on a strictly valid document yields a valid document that reads the
// value back.
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "agentconf/fuzz_input.h"
#include "agentconf/json_edit.h"
#include "base/json.h"
#include "base/utf8.h"

using namespace varnox;
using namespace varnox::agentconf;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = fuzzing::Split(data, size);
  (void)jsonTopString(in.doc, in.value);
  (void)jsonGetStringPath(in.doc, in.path);
  (void)jsonArrayAt(in.doc, in.path);
  (void)jsonObjectMembers(in.doc);
  (void)jsonArrayExtent(in.doc);
  (void)jsonSetPathRaw(in.doc, in.path, in.value);  // raw values are trusted: crash-freedom only
  (void)jsonMarshalNested(in.path, in.value);
  if (!in.path.empty()) (void)jsonAppendArrayElement(in.doc, in.path[0], JsonQuote(in.value));

  auto set = jsonSetPath(in.doc, in.path, in.value);
  if (!set || in.path.empty()) return 0;
  if (!nlohmann::json::accept(in.doc)) return 0;
  // Keys are written by the standard encoder, which replaces invalid UTF-8: such a key is
  // not the one asked for, so only valid ones must read back.
  for (const auto& seg : in.path)
    if (!utf8::Valid(seg)) return 0;
  if (!nlohmann::json::accept(*set)) std::abort();
  std::string want = nlohmann::json::parse(JsonQuote(in.value)).get<std::string>();
  if (jsonGetStringPath(*set, in.path) != want) std::abort();
  return 0;
}
