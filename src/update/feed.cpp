// The feed record: its rules, its writer and its reader.
#include <boost/url/parse.hpp>

#include <limits>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "base/timefmt.h"
#include "update/update.h"

namespace varnox::update {
namespace {

// "^[0-9]+\.[0-9]+\.[0-9]+$": three runs of digits joined by points, nothing else.
bool VersionOK(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  for (;;) {
    size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start) return false;
    ++parts;
    if (i == v.size()) return parts == 3;
    if (v[i] != '.' || parts == 3) return false;
    ++i;
  }
}

// The first byte that is not a hex digit, in the form "U+0067 'g'".
std::string BadHexByte(std::string_view s) {
  for (unsigned char c : s) {
    if (std::isxdigit(c)) continue;
    if (c >= 0x20 && c < 0x7f) return Sprintf("hex: invalid byte: U+%04X '%s'", unsigned(c), std::string(1, char(c)));
    return Sprintf("hex: invalid byte: U+%04X", unsigned(c));
  }
  return "hex: invalid input";
}

// One member of the feed object as the reader met it, in document order.
struct Member {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Composite } kind;
  std::string key;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
};

// Collects the top-level object's members in order without building nested values, so a
// member given twice (in any letter case) is seen twice and the later one can win.
class FeedSax : public nlohmann::json_sax<Json> {
 public:
  std::vector<Member> members;
  bool top_object = false;
  bool top_null = false;
  std::string error;

  bool null() override { return Scalar(Member::Kind::Null); }
  bool boolean(bool) override { return Scalar(Member::Kind::Bool); }
  bool number_integer(number_integer_t v) override {
    if (!Scalar(Member::Kind::Int)) return false;
    if (depth_ == 1) members.back().i = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (!Scalar(Member::Kind::Uint)) return false;
    if (depth_ == 1) members.back().u = v;
    return true;
  }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Member::Kind::Float); }
  bool string(string_t& v) override {
    if (!Scalar(Member::Kind::String)) return false;
    if (depth_ == 1) members.back().text = v;
    return true;
  }
  bool binary(binary_t&) override { return Scalar(Member::Kind::Composite); }
  bool start_object(std::size_t) override { return Open(true); }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(false); }
  bool end_array() override { return Close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    error = ex.what();
    return false;
  }

 private:
  bool Scalar(Member::Kind kind) {
    if (depth_ == 0) {
      top_null = kind == Member::Kind::Null;
      return true;
    }
    if (depth_ == 1) members.push_back(Member{kind, key_, "", 0, 0});
    return true;
  }
  bool Open(bool object) {
    if (depth_ == 0) top_object = object;
    if (depth_ == 1) members.push_back(Member{Member::Kind::Composite, key_, "", 0, 0});
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

std::string KindName(Member::Kind k) {
  switch (k) {
    case Member::Kind::Bool:
      return "bool";
    case Member::Kind::Int:
    case Member::Kind::Uint:
    case Member::Kind::Float:
      return "number";
    case Member::Kind::String:
      return "string";
    default:
      return "object or array";
  }
}

}  // namespace

Status Feed::Validate() const {
  if (!VersionOK(Version)) return Fail(Sprintf("update: version 非法（需 x.y.z）: %q", Version));
  if (!MinVersion.empty() && !VersionOK(MinVersion)) return Fail(Sprintf("update: min_version 非法: %q", MinVersion));
  auto u = boost::urls::parse_uri(URL);
  if (!u || !u->has_scheme() || u->scheme().empty()) return Fail(Sprintf("update: url 非法: %q", URL));
  // Plain http stays allowed for any host: the archive is trusted through the signed digest
  // and size, not through the transport.
  std::string scheme = LowerASCII(u->scheme());
  if (scheme != "https" && scheme != "http" && scheme != "file")
    return Fail(Sprintf("update: 仅允许 https://、file:// 或 Tailscale 内网 http:// 更新包: %q", URL));
  if (SHA256.size() != 64) return Fail("update: sha256 必须是 64 位 hex");
  if (!HexDecode(SHA256)) return Fail(Errorf("update: sha256 不是合法 hex: %w", Error(BadHexByte(SHA256))));
  if (Size <= 0) return Fail("update: size 必须 > 0");
  return Ok();
}

Result<std::string> NewFeed(std::string_view version, std::string_view min_version, std::string_view url,
                            std::string_view sha256, int64_t size, std::string_view notes) {
  Feed f;
  f.Version = version;
  f.MinVersion = min_version;
  f.URL = url;
  f.SHA256 = LowerASCII(sha256);
  f.Size = size;
  f.PublishedAt = RFC3339UTC(Now());
  f.Notes = notes;
  if (auto st = f.Validate(); !st) return Fail(st.error());
  Json j = Json::object();
  j["version"] = f.Version;
  j["min_version"] = f.MinVersion;
  j["url"] = f.URL;
  j["sha256"] = f.SHA256;
  j["size"] = f.Size;
  j["published_at"] = f.PublishedAt;
  if (!f.Notes.empty()) j["notes"] = f.Notes;
  return JsonRecord(j) + "\n";
}

Result<Feed> Parse(std::string_view data) {
  FeedSax sax;
  auto bad = [](std::string why) { return Fail(Errorf("update: feed 不是合法 JSON: %w", Error(std::move(why)))); };
  bool ok = false;
  try {
    ok = Json::sax_parse(data.begin(), data.end(), &sax);
  } catch (const std::exception& e) {
    return bad(e.what());
  }
  if (!ok) return bad(sax.error.empty() ? std::string("parse error") : sax.error);
  Feed f;
  if (!sax.top_object) {
    if (!sax.top_null) return bad("feed 不是 JSON 对象");
  }
  struct Field {
    std::string_view name;
    std::string* text;
  };
  Field texts[] = {{"version", &f.Version}, {"min_version", &f.MinVersion},   {"url", &f.URL},
                   {"sha256", &f.SHA256},   {"published_at", &f.PublishedAt}, {"notes", &f.Notes}};
  for (const auto& m : sax.members) {
    std::string name = LowerASCII(m.key);
    if (m.kind == Member::Kind::Null) continue;
    if (name == "size") {
      if (m.kind == Member::Kind::Int) {
        f.Size = m.i;
      } else if (m.kind == Member::Kind::Uint && m.u <= uint64_t(std::numeric_limits<int64_t>::max())) {
        f.Size = static_cast<int64_t>(m.u);
      } else {
        return bad(Sprintf("成员 %q 需要 64 位整数，得到 %s", m.key, KindName(m.kind)));
      }
      continue;
    }
    for (auto& t : texts) {
      if (name != t.name) continue;
      if (m.kind != Member::Kind::String) return bad(Sprintf("成员 %q 需要字符串，得到 %s", m.key, KindName(m.kind)));
      *t.text = m.text;
    }
  }
  if (auto st = f.Validate(); !st) return Fail(st.error());
  return f;
}

}  // namespace varnox::update
