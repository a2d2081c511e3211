#include "sandbox/desktop.h"

#include <png.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>

#include "base/filepath.h"
#include "base/json.h"
#include "base/strfmt.h"
#include "base/strutil.h"
#include "platform/process.h"
#include "platform/tools.h"
#include "sandbox/profile.h"

namespace varnox::sandbox {
namespace {

constexpr auto kScreencaptureLimit = std::chrono::seconds(15);
constexpr int kBundleSearchDepth = 8;

}  // namespace

std::string blankInfo(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return "";
  img.format = PNG_FORMAT_RGB;
  if (img.width == 0 || img.height == 0) {
    png_image_free(&img);
    return "";
  }
  std::vector<png_byte> px(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&img);
    return "";
  }
  const uint32_t w = img.width, h = img.height;
  const uint32_t sx = std::max<uint32_t>(1, w / 96), sy = std::max<uint32_t>(1, h / 54);
  std::set<uint32_t> colours;
  for (uint32_t y = 0; y < h; y += sy) {
    for (uint32_t x = 0; x < w; x += sx) {
      const png_byte* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      colours.insert(static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]);
    }
  }
  int n = static_cast<int>(colours.size());
  if (n > 8) return Sprintf("（截屏含内容，采样 %d 种颜色）", n);
  return Sprintf("（截屏为纯色，采样 %d 种颜色 —— 屏幕休眠/锁屏时正常，不影响判定）", n);
}

std::pair<std::string, std::string> ScreenRecordingProbe() {
  std::string tmpl = filepath::Join({tempDir(), "vx-screenprobe-XXXXXX.png"});
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) return {"unknown", std::string("建临时文件失败: ") + strerror(errno)};
  close(fd);
  struct Remove {
    std::string p;
    ~Remove() { unlink(p.c_str()); }
  } remove{tmpl};
  auto run = platform::Run({.argv = {platform::ToolPath(platform::Tool::Screencapture), "-x", "-t", "png", tmpl},
                            .stdin_data = "",
                            .timeout = kScreencaptureLimit,
                            .env = std::nullopt,
                            .cwd = ""});
  if (run && run->timed_out) return {"unknown", "screencapture 超时（可能在等授权弹窗），按有授权处理"};
  if (!run || run->exit_code != 0) {
    std::string err =
        !run ? run.error().message()
             : (run->signal ? Sprintf("signal %d", run->signal) : Sprintf("exit status %d", run->exit_code));
    std::string output = run ? std::string(TrimSpace(run->out + run->err)) : "";
    return {"denied", Sprintf("screencapture 被拒（%v：%s）→ 启动链无 Screen Recording 授权", err, output)};
  }
  return {"granted",
          "screencapture 成功（exit=0）" + blankInfo(tmpl) + " → 启动链持有 Screen Recording 授权，子进程会继承"};
}

Result<std::string> BundleIDForExecutable(const std::string& path) {
  std::string dir = filepath::Dir(path);
  for (int i = 0; i < kBundleSearchDepth; ++i) {
    if (filepath::Base(dir).ends_with(".app")) {
      std::string plist = filepath::Join({dir, "Contents", "Info.plist"});
      auto run =
          platform::Run({.argv = {platform::ToolPath(platform::Tool::Plutil), "-convert", "json", "-o", "-", plist},
                         .stdin_data = "",
                         .timeout = std::chrono::seconds(10),
                         .env = std::nullopt,
                         .cwd = ""});
      if (!run) return Fail(Errorf("读 %s 失败: %w", plist, run.error()));
      if (run->exit_code != 0)
        return Fail(
            Errorf("读 %s 失败: %w", plist, Error(Sprintf("exit status %d: %s", run->exit_code, TrimSpace(run->err)))));
      auto doc = ParseJson(run->out);
      if (!doc) return Fail(Errorf("解析 %s 失败: %w", plist, doc.error()));
      if (!doc->is_object()) return Fail(Errorf("解析 %s 失败: %w", plist, Error("not a JSON object")));
      auto it = doc->find("CFBundleIdentifier");
      if (it == doc->end() || !it->is_string() || it->get<std::string>().empty())
        return Fail(Sprintf("%s 里没有 CFBundleIdentifier", plist));
      return it->get<std::string>();
    }
    std::string parent = filepath::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return Fail(Sprintf("未找到 .app 包: %s", path));
}

}  // namespace varnox::sandbox
