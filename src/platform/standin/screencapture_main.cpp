// Linux stand-in of macOS screencapture: `screencapture -x -t png FILE` writes a picture of
// the "screen" when the account holds the Screen Recording permission (the stand-in store's
// state file, platform/screen_store.h) and fails as macOS does otherwise.
#include <png.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/fsutil.h"
#include "base/strutil.h"
#include "platform/screen_store.h"
#include "platform/standin_control.h"

namespace {

constexpr int kWidth = 192, kHeight = 108;

bool WritePNG(const std::string& path, bool blank) {
  std::vector<png_byte> px(static_cast<size_t>(kWidth) * kHeight * 3);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      png_byte* p = &px[(static_cast<size_t>(y) * kWidth + x) * 3];
      if (blank) {
        p[0] = p[1] = p[2] = 16;
      } else {  // windows of several colours on a gradient desktop
        p[0] = static_cast<png_byte>(x * 255 / kWidth);
        p[1] = static_cast<png_byte>(y * 255 / kHeight);
        p[2] = static_cast<png_byte>((x / 24 + y / 18) % 2 ? 200 : 40);
      }
    }
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = kWidth;
  img.height = kHeight;
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, px.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace p = varnox::platform;
  std::string file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-x") continue;
    if (a == "-t" && i + 1 < argc) {
      if (std::strcmp(argv[++i], "png") != 0) {
        std::fprintf(stderr, "screencapture: this stand-in writes png only\n");
        return 1;
      }
      continue;
    }
    if (!a.empty() && a[0] == '-') {
      std::fprintf(stderr, "screencapture: illegal option %s\n", a.c_str());
      return 1;
    }
    file = a;
  }
  if (file.empty()) {
    std::fprintf(stderr, "usage: screencapture -x -t png file\n");
    return 1;
  }
  std::string dir = p::ScreenDir();
  p::HangIfAsked(dir);
  auto state = varnox::fsutil::ReadFile(dir + "/" + p::kScreenStateFile);
  std::string s = state ? std::string(varnox::TrimSpace(*state)) : "denied";
  if (s != "granted" && s != "granted-blank") {
    std::fprintf(stderr, "could not create image from display\n");
    return 1;
  }
  if (!WritePNG(file, s == "granted-blank")) {
    std::fprintf(stderr, "screencapture: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}
