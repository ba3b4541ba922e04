// The Cairo back-end: an ARGB32 image surface, a Canvas drawing into it at a device-pixel ratio,
// and the cache of blurred shadow masks. Everything here works without a display.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error/error.h"
#include "toolkit/ui/canvas.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;

namespace zivo::ui {

// An image of a logical size at a device-pixel ratio: round(width × ratio) × round(height ×
// ratio) device pixels, premultiplied ARGB32 as Cairo keeps it. Starts transparent.
class ImageSurface {
 public:
  static base::Result<ImageSurface> create(Size logical, double ratio);
  ImageSurface(ImageSurface&& other) noexcept;
  ImageSurface& operator=(ImageSurface&& other) noexcept;
  ~ImageSurface();

  void clear(Color c = Color::transparent());
  // Sets the pixels of a logical area (on whole device pixels) to `c`.
  void clear(Color c, const Rect& area);
  // One device pixel, un-premultiplied.
  Color pixel(int x, int y) const;
  // PNG bytes; the same pixels always give the same bytes.
  base::Result<std::string> encodePng() const;
  base::Result<void> writePng(const std::string& path) const;

  int width() const { return width_; }
  int height() const { return height_; }
  double ratio() const { return ratio_; }
  Size logicalSize() const { return logical_; }
  cairo_surface_t* cairoSurface() const { return surface_; }

  // Backdrops kept by canvases drawing here (Canvas::saveBackdrop), the few latest, in device
  // pixels clipped to the image. A held area is not dropped for a newer one until it is put back.
  void keepArea(const void* owner, std::uint64_t version, int x, int y, int w, int h);
  bool holdArea(const void* owner, std::uint64_t version);
  void putAreaBack(const void* owner);
  void releaseArea(const void* owner);

 private:
  ImageSurface(cairo_surface_t* s, Size logical, double ratio);

  struct KeptArea {
    const void* owner;
    std::uint64_t version;
    int x, y, w, h;
    std::vector<std::uint32_t> pixels;
    bool held = false;
  };

  cairo_surface_t* surface_ = nullptr;
  Size logical_;
  double ratio_ = 1;
  int width_ = 0;
  int height_ = 0;
  std::vector<KeptArea> kept_;  // most recent last
};

// Blurred shadow masks (A8, device pixels) by shape, blur and ratio, least recently used out
// first. Not thread-safe: one per UI thread.
class BlurCache {
 public:
  explicit BlurCache(std::size_t capacity = 256);
  ~BlurCache();
  BlurCache(const BlurCache&) = delete;
  BlurCache& operator=(const BlurCache&) = delete;

  std::size_t size() const { return entries_.size(); }
  std::size_t hits() const { return hits_; }
  std::size_t misses() const { return misses_; }

  struct Mask {
    cairo_surface_t* surface;  // owned by the cache; device scale set to the ratio
    double pad;                // logical distance from the mask's edge to the shape's
  };
  // The mask of `size` with `radii` blurred by `blur` at `ratio`; valid until the next call.
  Mask get(Size size, const Radii& radii, double blur, double ratio);
  // An image (device pixels) of a disc of `radius` filled with a radial gradient of `stops` from
  // its centre, which lies at (`x`, `y`) in the image; owned by the cache, valid until the next
  // call. A glow that stands still is worked out once, not on every frame that paints it.
  cairo_surface_t* gradientDisc(double radius, double x, double y,
                                const std::vector<GradientStop>& stops);

 private:
  using Key = std::tuple<double, double, double, double, double, double, double, double>;
  struct Entry {
    Mask mask;
    std::list<Key>::iterator age;
  };
  std::size_t capacity_;
  std::map<Key, Entry> entries_;
  std::list<Key> ages_;  // most recent first
  struct Disc {
    cairo_surface_t* surface;
    std::list<std::vector<double>>::iterator age;
  };
  std::map<std::vector<double>, Disc> discs_;
  std::list<std::vector<double>> discAges_;  // most recent first
  std::size_t hits_ = 0;
  std::size_t misses_ = 0;
};

class CairoCanvas final : public Canvas {
 public:
  // Draws into `surface` with logical coordinates scaled by its ratio. `blurCache` may be null
  // (every shadow is blurred anew); it must outlive the canvas.
  explicit CairoCanvas(ImageSurface& surface, BlurCache* blurCache = nullptr);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void save() override;
  void saveLayer(std::optional<Rect> bounds, double opacity) override;
  void restore() override;
  void translate(double dx, double dy) override;
  void rotate(double radians) override;
  void scale(double sx, double sy) override;
  void clipRect(const Rect& r) override;
  void clipRRect(const RRect& r) override;
  void clipPath(const Path& p) override;
  void drawRect(const Rect& r, const Paint& paint) override;
  void drawRRect(const RRect& r, const Paint& paint) override;
  void drawDRRect(const RRect& outer, const RRect& inner, const Paint& paint) override;
  void drawCircle(Point center, double radius, const Paint& paint) override;
  void drawOval(const Rect& r, const Paint& paint) override;
  void drawArc(const Rect& r, double start, double sweep, bool useCenter,
               const Paint& paint) override;
  void drawLine(Point a, Point b, const Paint& paint) override;
  void drawPath(const Path& p, const Paint& paint) override;
  void drawShadow(const RRect& shape, Color color, double blur) override;
  void drawText(const TextLayout& text, Point origin) override;
  bool saveBackdrop(const void* owner, std::uint64_t version, const Rect& area, Point origin,
                    Point at) override;
  bool holdBackdrop(const void* owner, std::uint64_t version) override;
  void restoreBackdrop(const void* owner) override;
  void releaseBackdrop(const void* owner) override;

 private:
  void finish(const Paint& paint);  // fills or strokes the current path with `paint`

  ImageSurface& surface_;
  cairo_t* cr_;
  double ratio_;
  BlurCache* blurCache_;
  std::vector<std::optional<double>> layers_;  // per save level: the layer's opacity, if a layer
};

namespace internal {
// Blurs an A8 image in place with a Gaussian of `sigma` pixels (kernel to 3 sigma, separable;
// pixels outside the image count as 0).
void gaussianBlurA8(std::uint8_t* data, int width, int height, int stride, double sigma);
}  // namespace internal

}  // namespace zivo::ui
