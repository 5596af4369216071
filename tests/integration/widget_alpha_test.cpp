// The widget's window on a screen with a compositing manager, read as the compositor reads it:
// its own pixels with their alpha channel (xwd of the window). Around the pill only its faint
// shadow may show; a window smaller than the pill turns that shadow into a dark band, so the
// window must never be shown smaller than its content, not even for the moment before the
// page's first fit.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app_under_test.h"
#include "processes.h"
#include "support/compositing_manager.h"

namespace tervo::testing {
namespace {

// The size a window has at the moment it is mapped, from its own structure events: a snapshot
// taken later may already show a size the page chose after the first paint.
class MapWatch {
 public:
  explicit MapWatch(::Window window) : display_(XOpenDisplay(nullptr)), window_(window) {
    if (display_ == nullptr) throw std::runtime_error("no X display");
    // Selected before the size is read: a change in between arrives as an event, in order.
    XSelectInput(display_, window_, StructureNotifyMask);
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window_, &attributes) != 0) {
      width_ = attributes.width;
      height_ = attributes.height;
    }
  }
  ~MapWatch() { XCloseDisplay(display_); }
  MapWatch(const MapWatch&) = delete;
  MapWatch& operator=(const MapWatch&) = delete;

  // The width and height the window was mapped with; none when it was not mapped in time.
  std::optional<std::pair<int, int>> wait_mapped(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == ConfigureNotify && event.xconfigure.window == window_) {
          width_ = event.xconfigure.width;
          height_ = event.xconfigure.height;
        } else if (event.type == MapNotify && event.xmap.window == window_) {
          return std::pair{width_, height_};
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }

 private:
  Display* display_;
  ::Window window_;
  int width_ = 0;
  int height_ = 0;
};

// A window's pixels as xwd writes them, with their alpha channel.
struct ArgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // row by row
  std::uint32_t alpha_mask = 0;

  [[nodiscard]] int alpha(int x, int y) const {
    std::uint32_t value = pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)] & alpha_mask;
    for (std::uint32_t mask = alpha_mask; mask != 0 && (mask & 1) == 0; mask >>= 1) value >>= 1;
    return static_cast<int>(value);
  }
};

std::uint32_t big_endian(const std::string& data, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(data[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + 3]));
}

// Reads the window with xwd; none when it cannot, or when the window has no alpha channel.
std::optional<ArgbImage> xwd_window(unsigned long xid, const fs::path& file) {
  const auto dumped = run_shell("xwd -silent -id " + std::to_string(xid) + " -out '" + file.string() + "' 2>&1");
  if (dumped.status != 0) return std::nullopt;
  const std::string data = read_file(file);
  if (data.size() < 100) return std::nullopt;
  // XWDFileHeader: 25 big-endian 32-bit fields.
  const auto field = [&](int index) { return big_endian(data, static_cast<std::size_t>(index) * 4); };
  const std::uint32_t header_size = field(0);
  const std::uint32_t depth = field(3);
  const std::uint32_t byte_order = field(7);  // 0: least significant byte first
  const std::uint32_t bits_per_pixel = field(11);
  const std::uint32_t bytes_per_line = field(12);
  const std::uint32_t colour_masks = field(14) | field(15) | field(16);
  const std::uint32_t colours = field(19);
  if (depth != 32 || bits_per_pixel != 32) return std::nullopt;

  ArgbImage image;
  image.width = static_cast<int>(field(4));
  image.height = static_cast<int>(field(5));
  image.alpha_mask = ~colour_masks;
  const std::size_t start = header_size + static_cast<std::size_t>(colours) * 12;
  if (data.size() < start + static_cast<std::size_t>(bytes_per_line) * static_cast<std::size_t>(image.height)) {
    return std::nullopt;
  }
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const std::size_t at = start + static_cast<std::size_t>(y) * bytes_per_line + static_cast<std::size_t>(x) * 4;
      std::uint32_t value = 0;
      for (int i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]));
        value |= byte_order == 0 ? byte << (8 * i) : byte << (8 * (3 - i));
      }
      image.pixels.push_back(value);
    }
  }
  return image;
}

// The pill's box in the window (the page's layout, in pixels at scale 1), and its radius.
struct Pill {
  double left = 0, top = 0, right = 0, bottom = 0;
  [[nodiscard]] double radius() const { return (bottom - top) / 2; }
  // How far the pixel's centre lies outside the rounded outline (negative: inside).
  [[nodiscard]] double distance(int x, int y) const {
    const double r = radius();
    const double cx = std::clamp(x + 0.5, left + r, right - r);
    const double cy = std::clamp(y + 0.5, top + r, bottom - r);
    return std::hypot(x + 0.5 - cx, y + 0.5 - cy) - r;
  }
};

Pill pill_of(AppUnderTest& app) {
  const Json box = app.eval("widget",
                            "const r = document.getElementById('pill').getBoundingClientRect();"
                            "return [r.left, r.top, r.right, r.bottom];");
  return Pill{box[0].get<double>(), box[1].get<double>(), box[2].get<double>(), box[3].get<double>()};
}

// The widget's size as its page lays it out, in whole pixels (scale 1).
std::pair<int, int> content_size(AppUnderTest& app) {
  const Json size = app.eval("widget",
                             "const s = getComputedStyle(document.getElementById('stack'));"
                             "return [Math.ceil(parseFloat(s.width)), Math.ceil(parseFloat(s.height))];");
  return {size[0].get<int>(), size[1].get<int>()};
}

// What a compositor would show around and in the pill: nothing but the faint shadow outside
// (its strongest part, below the pill, is a few per cent), the pill itself opaque.
::testing::AssertionResult composites_cleanly(const ArgbImage& image, const Pill& pill) {
  int strongest_outside = 0;
  int see_through_inside = 0;
  int inside = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double distance = pill.distance(x, y);
      if (distance > 3) strongest_outside = std::max(strongest_outside, image.alpha(x, y));
      if (distance < -2) {
        ++inside;
        see_through_inside += image.alpha(x, y) != 255 ? 1 : 0;
      }
    }
  }
  if (inside == 0) return ::testing::AssertionFailure() << "the pill lies outside the window";
  if (see_through_inside > 0) {
    return ::testing::AssertionFailure() << see_through_inside << " of " << inside << " pixels of the pill are not opaque";
  }
  // The shadow's darkest pixel: about 6 % of full alpha; a window cut short of its pill makes
  // a band of about half.
  if (strongest_outside > 255 / 5) {
    return ::testing::AssertionFailure() << "alpha " << strongest_outside << " of 255 around the pill: a dark band";
  }
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{image.width - 1, 0}}) {
    if (image.alpha(x, y) != 0) return ::testing::AssertionFailure() << "the corner " << x << "," << y << " is not clear";
  }
  return ::testing::AssertionSuccess();
}

TEST(WidgetAlpha, OnACompositedScreenTheWidgetShowsAtItsContentsSizeWithOnlyAFaintShadowAroundThePill) {
  CompositingManager compositor;
  AppUnderTest app;
  write_file(app.config_dir() / "settings.json", R"({"setup_done":true})");
  app.start();
  ASSERT_TRUE(app.page_ready("widget"));
  // The screen counts as composited: the window is transparent rather than cut to the pill.
  ASSERT_EQ(app.eval("widget", "return document.documentElement.hasAttribute('data-shaped')"), false);

  // Before it was ever shown, the hidden window already has its content's size, not the 80 by
  // 70 it was made with.
  const auto [content_width, content_height] = content_size(app);
  EXPECT_EQ(content_width, 176);
  EXPECT_EQ(content_height, 76);
  EXPECT_TRUE(eventually([&] {
    const Json widget = app.window("widget");
    return widget["width"] == content_width && widget["height"] == content_height;
  })) << app.window("widget");

  // The shortcut shows it; the size it shows at is its content's, from the first moment on.
  // Without a key the pill soon widens to "Sign in to dictate", so the size is the one the
  // window is mapped with.
  const auto hidden_xid = app.window("widget")["xid"].get<unsigned long>();
  ASSERT_NE(hidden_xid, 0U) << "the hidden widget has no X window to watch";
  MapWatch watch(hidden_xid);
  ASSERT_EQ(std::system("xdotool key shift+alt+space"), 0);
  const auto mapped = watch.wait_mapped(10s);
  ASSERT_TRUE(mapped.has_value()) << "the widget was never mapped";
  EXPECT_EQ(mapped->first, content_width);
  EXPECT_EQ(mapped->second, content_height);
  Json shown;
  ASSERT_TRUE(eventually([&] {
    shown = app.window("widget");
    return shown["visible"] == true;
  }, 10s));
  ASSERT_EQ(shown["xid"].get<unsigned long>(), hidden_xid);

  // Its first painted picture: the pill whole and opaque, around it only the faint shadow.
  const unsigned long xid = shown["xid"].get<unsigned long>();
  const fs::path dump = app.home() / "widget.xwd";
  std::optional<ArgbImage> first;
  Pill pill;
  ASSERT_TRUE(eventually([&] {
    pill = pill_of(app);
    first = xwd_window(xid, dump);
    return first && first->alpha(static_cast<int>((pill.left + pill.right) / 2), static_cast<int>((pill.top + pill.bottom) / 2)) == 255;
  }, 10s)) << "the window never showed its pill (or has no alpha channel)";
  EXPECT_GE(first->width, static_cast<int>(std::ceil(pill.right)) + 16);
  EXPECT_TRUE(composites_cleanly(*first, pill));

  // Without a key the widget says "Sign in to dictate": a wider pill, the window grown first.
  ASSERT_TRUE(eventually([&] {
    return app.eval("widget", "return document.getElementById('result-label').textContent") == "Sign in to dictate";
  }));
  // Taken once the pill's width animation is over (the pill the same on both sides of the
  // picture) and the window is fitted to it and painted.
  std::optional<ArgbImage> result;
  Pill wider;
  ASSERT_TRUE(eventually([&] {
    const Pill before = pill_of(app);
    result = xwd_window(xid, dump);
    wider = pill_of(app);
    const bool still = before.left == wider.left && before.right == wider.right;
    return still && result && result->width == content_size(app).first &&
           result->alpha(static_cast<int>((wider.left + wider.right) / 2), static_cast<int>((wider.top + wider.bottom) / 2)) == 255;
  }, 10s)) << "the wider pill never settled in a fitted window";
  EXPECT_GT(wider.right - wider.left, pill.right - pill.left);
  EXPECT_TRUE(composites_cleanly(*result, wider));
}

}  // namespace
}  // namespace tervo::testing
