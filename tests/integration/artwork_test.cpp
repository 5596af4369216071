// The drawings in icons/source as the desktop's image loader sees them: the installed scalable
// application icon and the tray's symbolic icon are opened by GTK's icon theme, the others are
// where the generated pictures come from.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace tervo::testing {
namespace {

namespace fs = std::filesystem;

// GTK opens an icon file as a stream and tells its format from the first bytes alone: an SVG
// whose root element begins later than the MIME database looks (256 bytes, so a long comment
// before it is enough) is "Unrecognized image file format", no icon at all, and a warning
// about missing pixbuf loaders at every start.
TEST(Artwork, EveryDrawingIsToldAnSvgByItsFirstBytes) {
  int drawings = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TERVO_SOURCE_DIR) / "icons/source")) {
    if (entry.path().extension() != ".svg") continue;
    ++drawings;
    SCOPED_TRACE(entry.path().filename().string());
    GFile* file = g_file_new_for_path(entry.path().c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(file, nullptr, &error);
    g_object_unref(file);
    ASSERT_NE(stream, nullptr) << error->message;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(G_INPUT_STREAM(stream), 32, 32, TRUE, nullptr, &error);
    g_object_unref(stream);
    if (pixbuf == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      continue;
    }
    EXPECT_EQ(std::max(gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf)), 32);
    g_object_unref(pixbuf);
  }
  EXPECT_GE(drawings, 2) << "the application icon and the tray's symbolic icon at least";
}

}  // namespace
}  // namespace tervo::testing
