// Linux stand-in of macOS plutil for `plutil -convert json -o - FILE`: an XML or binary
// property list (read with libplist) printed as JSON. Input that is no property list, and
// values JSON cannot hold (data, dates, UIDs), fail with exit status 1 as plutil does.
#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "base/fsutil.h"
#include "base/json.h"

namespace {

bool ToJson(plist_t node, varnox::Json* out) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      *out = b != 0;
      return true;
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      // libplist keeps negative integers as their two's complement
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        *out = static_cast<int64_t>(v);
      else
        *out = v;
      return true;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      *out = d;
      return true;
    }
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      *out = s ? std::string(s) : std::string();
      free(s);
      return true;
    }
    case PLIST_ARRAY: {
      *out = varnox::Json::array();
      for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        varnox::Json v;
        if (!ToJson(plist_array_get_item(node, i), &v)) return false;
        out->push_back(std::move(v));
      }
      return true;
    }
    case PLIST_DICT: {
      *out = varnox::Json::object();
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          free(key);
          break;
        }
        varnox::Json v;
        ok = ToJson(val, &v);
        if (ok) (*out)[key ? key : ""] = std::move(v);
        free(key);
        if (!ok) break;
      }
      free(it);
      return ok;
    }
    default:
      return false;  // data, date, uid: nothing in JSON holds them
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::strcmp(argv[1], "-convert") != 0 || std::strcmp(argv[2], "json") != 0 ||
      std::strcmp(argv[3], "-o") != 0 || std::strcmp(argv[4], "-") != 0) {
    std::fprintf(stderr, "plutil: this stand-in runs only: plutil -convert json -o - FILE\n");
    return 1;
  }
  auto data = varnox::fsutil::ReadFile(argv[5]);
  if (!data) {
    std::fprintf(stderr, "%s: file does not exist or is not readable or is not a regular file\n", argv[5]);
    return 1;
  }
  plist_t root = nullptr;
  if (data->size() < std::numeric_limits<uint32_t>::max())
    plist_from_memory(data->data(), static_cast<uint32_t>(data->size()), &root);
  if (!root) {
    std::fprintf(stderr, "%s: Property List error: Unexpected character or encoding\n", argv[5]);
    return 1;
  }
  varnox::Json out;
  bool ok = ToJson(root, &out);
  plist_free(root);
  if (!ok) {
    std::fprintf(stderr, "%s: invalid object in plist for destination format\n", argv[5]);
    return 1;
  }
  std::string text = out.dump();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
