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
#include <cstdlib>
#include <functional>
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

// The pill as a picture shows it: the box of the pixels as opaque as the window's middle, which
// the pill covers. While the pill enters, the page's own outline of it runs ahead of what the
// window shows (by most of a second on a busy machine), so a picture of that moment is judged
// against the pill it shows; a band of the pill's darkness beside it would widen that box past
// the pill's height, or fill its corners.
Pill drawn_pill(const ArgbImage& image, int opacity) {
  Pill pill{static_cast<double>(image.width), static_cast<double>(image.height), 0, 0};
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (image.alpha(x, y) < opacity - 2) continue;
      pill.left = std::min(pill.left, static_cast<double>(x));
      pill.top = std::min(pill.top, static_cast<double>(y));
      pill.right = std::max(pill.right, x + 1.0);
      pill.bottom = std::max(pill.bottom, y + 1.0);
    }
  }
  return pill;
}

// What a compositor would show around and in the pill: nothing but the faint shadow outside
// (its strongest part, below the pill, is a few per cent), the pill itself opaque, or while it
// fades in, nowhere more transparent than `opacity` (the parts the engine draws as layers of
// their own may be more opaque).
::testing::AssertionResult composites_cleanly(const ArgbImage& image, const Pill& pill, int opacity = 255) {
  int strongest_outside = 0;
  int see_through_inside = 0;
  int inside = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      const double distance = pill.distance(x, y);
      if (distance > 3) strongest_outside = std::max(strongest_outside, image.alpha(x, y));
      if (distance < -2) {
        ++inside;
        see_through_inside += image.alpha(x, y) < opacity - (opacity == 255 ? 0 : 2) ? 1 : 0;
      }
    }
  }
  if (inside == 0) return ::testing::AssertionFailure() << "the pill lies outside the window";
  if (see_through_inside > 0) {
    return ::testing::AssertionFailure() << see_through_inside << " of " << inside
                                         << " pixels of the pill are more transparent than " << opacity;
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

// Waits until the page's pill has no animation left and the window shows it so: the picture,
// taken between two reads of the same outline, has the pill opaque at that outline and (with
// `also`) whatever else is asked. What the window shows follows the page by a frame or more,
// which on a busy machine can be most of a second.
::testing::AssertionResult shows_settled_pill(AppUnderTest& app, unsigned long xid, const fs::path& dump, Pill& pill,
                                              std::optional<ArgbImage>& picture,
                                              const std::function<bool(const ArgbImage&)>& also = {}) {
  std::string last = "no picture";
  const bool settled = eventually([&] {
    if (app.eval("widget", "return document.getElementById('pill').getAnimations().length") != 0) {
      last = "the pill is still animating";
      return false;
    }
    const Pill before = pill_of(app);
    picture = xwd_window(xid, dump);
    pill = pill_of(app);
    if (before.left != pill.left || before.right != pill.right || before.top != pill.top || !picture) {
      last = "the pill moved while the picture was taken";
      return false;
    }
    if (also && !also(*picture)) {
      last = "the window is not fitted to the pill";
      return false;
    }
    const auto clean = composites_cleanly(*picture, pill);
    if (!clean) last = clean.message();
    return static_cast<bool>(clean);
  }, 15s);
  if (settled) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << last;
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

  // Its first painted picture, taken as soon as the pill shows at all: the pill enters, fading
  // in as one layer while it rises into place, and around it there is only the faint shadow.
  const unsigned long xid = shown["xid"].get<unsigned long>();
  const fs::path dump = app.home() / "widget.xwd";
  std::optional<ArgbImage> first;
  ASSERT_TRUE(eventually([&] {
    first = xwd_window(xid, dump);
    return first && first->alpha(first->width / 2, first->height / 2) > 0;
  }, 10s)) << "the window never showed its pill (or has no alpha channel)";

  const int opacity = first->alpha(first->width / 2, first->height / 2);
  const Pill entering = drawn_pill(*first, opacity);
  EXPECT_NEAR(entering.bottom - entering.top, 44, 3) << "the pill's height in the first picture";
  EXPECT_TRUE(composites_cleanly(*first, entering, opacity));

  // Once the pill has entered, what the window shows catches up with the page: the pill whole
  // and opaque where the page lays it out, the shadow faint.
  Pill pill;
  std::optional<ArgbImage> settled;
  ASSERT_TRUE(shows_settled_pill(app, xid, dump, pill, settled)) << "the entered pill never showed settled";
  EXPECT_GE(settled->width, static_cast<int>(std::ceil(pill.right)) + 16);

  // Without a key the widget says "Sign in to dictate": a wider pill, the window grown first.
  ASSERT_TRUE(eventually([&] {
    return app.eval("widget", "return document.getElementById('result-label').textContent") == "Sign in to dictate";
  }));
  Pill wider;
  std::optional<ArgbImage> result;
  ASSERT_TRUE(shows_settled_pill(app, xid, dump, wider, result, [&](const ArgbImage& image) {
    return image.width == content_size(app).first;
  })) << "the wider pill never settled in a fitted window";
  EXPECT_GT(result->width, content_width);
}

}  // namespace
}  // namespace tervo::testing
