/*
 * Draws onto Cairo image surfaces. ImageSurface owns ARGB32 pixels in a frame buffer and can read,
 * clear and encode them as PNG, and keep copies of rectangular areas. CairoCanvas wraps a Cairo
 * context on such a surface, scaled by the device ratio so callers draw in logical units, and
 * turns paints, paths, clips and layers into Cairo calls. Blurred shadows and radial glows come
 * from a BlurCache that renders each distinct mask or disc once and evicts the least recently used
 * one. Backdrop save, hold, restore and release pass through to the surface's kept areas, keyed by
 * an owner pointer and a version.
 */
#include "toolkit/ui/cairo_canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "base/format/format.h"
#include "base/memory/frame_buffer.h"
#include "toolkit/ui/text_layout.h"

namespace zivo::ui {

namespace {

// Cairo takes channels from 0 to 1, so each 8-bit channel is divided by 255.
void setColor(cairo_t* cr, Color c) {
  cairo_set_source_rgba(cr, c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0,
                        c.alpha() / 255.0);
}

// Adds each stop at its offset, in the order given, with its channels scaled to 0 to 1.
void addStops(cairo_pattern_t* p, const std::vector<GradientStop>& stops) {
  for (const GradientStop& s : stops)
    cairo_pattern_add_color_stop_rgba(p, s.offset, s.color.red() / 255.0, s.color.green() / 255.0,
                                      s.color.blue() / 255.0, s.color.alpha() / 255.0);
}

// cur tracks the last end point, which a quadratic needs in order to become a cubic, since Cairo
// draws only cubics; close leaves cur as it is.
void appendPath(cairo_t* cr, const Path& path) {
  Point cur;
  for (const Path::Element& e : path.elements()) {
    switch (e.verb) {
      case Path::Verb::move:
        cairo_move_to(cr, e.p[0].x, e.p[0].y);
        cur = e.p[0];
        break;
      case Path::Verb::line:
        cairo_line_to(cr, e.p[0].x, e.p[0].y);
        cur = e.p[0];
        break;
      case Path::Verb::quad: {
        // The cubic with the same curve: controls 2/3 of the way to the quadratic's control.
        const Point c1 = cur + (e.p[0] - cur) * (2.0 / 3.0);
        // For example, from (0,0) with control (3,3) and end (6,0), the cubic's controls are (2,2)
        // and (4,2).
        const Point c2 = e.p[1] + (e.p[0] - e.p[1]) * (2.0 / 3.0);
        cairo_curve_to(cr, c1.x, c1.y, c2.x, c2.y, e.p[1].x, e.p[1].y);
        cur = e.p[1];
        break;
      }
      case Path::Verb::cubic:
        cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
        cur = e.p[2];
        break;
      case Path::Verb::close:
        cairo_close_path(cr);
        break;
    }
  }
}

// Square corners use a plain rectangle. Otherwise each corner is an arc whose centre is set in by
// its fitted radius, drawn clockwise from the top right, and Cairo joins the arcs with straight
// lines. new_sub_path keeps the first arc from being joined to an earlier point.
void appendRRect(cairo_t* cr, const RRect& rr) {
  if (rr.radii.isZero()) {
    cairo_rectangle(cr, rr.rect.x, rr.rect.y, rr.rect.width, rr.rect.height);
    return;
  }
  const Radii r = rr.fittedRadii();
  const Rect& b = rr.rect;
  const double pi = std::numbers::pi;
  cairo_new_sub_path(cr);
  cairo_arc(cr, b.right() - r.topRight, b.top() + r.topRight, r.topRight, -pi / 2, 0);
  cairo_arc(cr, b.right() - r.bottomRight, b.bottom() - r.bottomRight, r.bottomRight, 0, pi / 2);
  cairo_arc(cr, b.left() + r.bottomLeft, b.bottom() - r.bottomLeft, r.bottomLeft, pi / 2, pi);
  cairo_arc(cr, b.left() + r.topLeft, b.top() + r.topLeft, r.topLeft, pi, 3 * pi / 2);
  cairo_close_path(cr);
}

// Write callback for PNG streaming: appends each chunk to the std::string passed as closure and
// always reports success.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// --- ImageSurface ---

ImageSurface::ImageSurface(cairo_surface_t* s, Size logical, double ratio)
    : surface_(s),
      logical_(logical),
      ratio_(ratio),
      width_(cairo_image_surface_get_width(s)),
      height_(cairo_image_surface_get_height(s)) {}

// The pixel size is the logical size times the ratio, rounded: 100.4 by 50 at ratio 2 gives 201 by
// 100. The ratio must be positive, which the negated test also makes NaN fail, and neither size
// may be negative.
base::Result<ImageSurface> ImageSurface::create(Size logical, double ratio) {
  if (!(ratio > 0) || logical.width < 0 || logical.height < 0)
    return base::Fail("image surface: bad size {}x{} at ratio {}", logical.width, logical.height,
                      ratio);
  const int w = static_cast<int>(std::lround(logical.width * ratio));
  const int h = static_cast<int>(std::lround(logical.height * ratio));
  // The pixels are a frame buffer (huge pages for a window-sized image), freed with the surface.
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, w);
  struct Pixels {
    void* data;
    std::size_t bytes;
    static void Free(void* p) {
      auto* px = static_cast<Pixels*>(p);
      base::FreeFrameBuffer(px->data, px->bytes);
      delete px;
    }
  };
  // A negative stride or height counts as zero bytes.
  const std::size_t bytes = static_cast<std::size_t>(std::max(stride, 0)) * std::max(h, 0);
  Pixels* pixels = nullptr;
  // A bad_alloc thrown while allocating becomes an error result instead of escaping.
  try {
    pixels = new Pixels{base::AllocateFrameBuffer(bytes), bytes};
  } catch (const std::bad_alloc&) {
    return base::Fail("image surface {}x{}: out of memory", w, h);
  }
  cairo_surface_t* s = cairo_image_surface_create_for_data(
      static_cast<unsigned char*>(pixels->data), CAIRO_FORMAT_ARGB32, w, h, stride);
  // The pixels are attached to the surface as user data with Free as their destructor, so they go
  // when the surface does; the key's address identifies the slot.
  static const cairo_user_data_key_t kPixels{};
  cairo_status_t status = cairo_surface_status(s);
  if (status == CAIRO_STATUS_SUCCESS)
    status = cairo_surface_set_user_data(s, &kPixels, pixels, &Pixels::Free);
  // On either failure the pixels were never attached, so they are freed here along with the
  // surface.
  if (status != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    Pixels::Free(pixels);
    return base::Fail("image surface {}x{}: {}", w, h, cairo_status_to_string(status));
  }
  return ImageSurface(s, logical, ratio);
}

// Leaves the source without a surface, so its destructor destroys nothing.
ImageSurface::ImageSurface(ImageSurface&& o) noexcept
    : surface_(std::exchange(o.surface_, nullptr)),
      logical_(o.logical_),
      ratio_(o.ratio_),
      width_(o.width_),
      height_(o.height_),
      kept_(std::move(o.kept_)) {}

// Destroys the surface held now before taking the other's, and skips self-assignment, which would
// destroy the surface being kept.
ImageSurface& ImageSurface::operator=(ImageSurface&& o) noexcept {
  if (this != &o) {
    if (surface_)
      cairo_surface_destroy(surface_);
    surface_ = std::exchange(o.surface_, nullptr);
    logical_ = o.logical_;
    ratio_ = o.ratio_;
    width_ = o.width_;
    height_ = o.height_;
    kept_ = std::move(o.kept_);
  }
  return *this;
}

ImageSurface::~ImageSurface() {
  if (surface_)
    cairo_surface_destroy(surface_);
}

// SOURCE replaces pixels, alpha included, instead of blending over them, so a transparent color
// clears to transparent.
void ImageSurface::clear(Color c) {
  cairo_t* cr = cairo_create(surface_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  setColor(cr, c);
  cairo_paint(cr);
  cairo_destroy(cr);
}

// The same for an area in logical units: scaling by the ratio turns it into device pixels.
void ImageSurface::clear(Color c, const Rect& area) {
  cairo_t* cr = cairo_create(surface_);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_scale(cr, ratio_, ratio_);
  cairo_rectangle(cr, area.x, area.y, area.width, area.height);
  setColor(cr, c);
  cairo_fill(cr);
  cairo_destroy(cr);
}

// Coordinates outside the surface read as transparent. Cairo keeps premultiplied ARGB in native
// 32-bit words, so each channel is divided back by alpha with rounding: a stored red of 64 at
// alpha 128 gives (64*255+64)/128 = 128.
Color ImageSurface::pixel(int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_)
    return Color::transparent();
  // Flushing makes Cairo's pending drawing land in memory before the bytes are read.
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  std::uint32_t v;
  std::memcpy(&v, data + y * stride + x * 4, 4);
  const std::uint32_t a = v >> 24;
  if (a == 0)
    return Color::transparent();
  auto un = [a](std::uint32_t c) { return (c * 255 + a / 2) / a; };
  return Color((a << 24) | (un((v >> 16) & 0xFF) << 16) | (un((v >> 8) & 0xFF) << 8) |
               un(v & 0xFF));
}

// Streams the PNG bytes into a string through appendBytes.
base::Result<std::string> ImageSurface::encodePng() const {
  std::string out;
  const cairo_status_t st = cairo_surface_write_to_png_stream(surface_, appendBytes, &out);
  if (st != CAIRO_STATUS_SUCCESS)
    return base::Fail("encode PNG: {}", cairo_status_to_string(st));
  return out;
}

base::Result<void> ImageSurface::writePng(const std::string& path) const {
  const cairo_status_t st = cairo_surface_write_to_png(surface_, path.c_str());
  if (st != CAIRO_STATUS_SUCCESS)
    return base::Fail("write PNG {}: {}", base::Quote(path), cairo_status_to_string(st));
  return {};
}

namespace {
// Each kept area is a copy of up to a whole image: a few cover the views animating at once.
constexpr std::size_t kMaxKeptAreas = 4;
}  // namespace

// Copies a device-pixel rectangle, clipped to the surface, into the owner's slot. An owner has at
// most one kept area, replaced on each call, and its buffer and held flag carry over. A new owner
// beyond four areas evicts the oldest area not held; if every area is held, none is evicted and
// the list grows.
void ImageSurface::keepArea(const void* owner, std::uint64_t version, int x, int y, int w, int h) {
  // Clamping both corners clips the rectangle: x -5 and w 20 on a 10-pixel-wide surface give x0 0
  // and x1 10.
  const int x0 = std::clamp(x, 0, width_), y0 = std::clamp(y, 0, height_);
  const int x1 = std::clamp(x + w, 0, width_), y1 = std::clamp(y + h, 0, height_);
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [owner](const KeptArea& k) { return k.owner == owner; });
  KeptArea area{owner, version, x0, y0, x1 - x0, y1 - y0, {}};
  if (it != kept_.end()) {
    area.pixels = std::move(it->pixels);  // the same view's area: its buffer is reused
    area.held = it->held;
    kept_.erase(it);
  } else if (kept_.size() >= kMaxKeptAreas) {
    // The oldest not waiting to be put back: a held one dropped would leave its area as the
    // host cleared it.
    auto old = std::find_if(kept_.begin(), kept_.end(), [](const KeptArea& k) { return !k.held; });
    if (old != kept_.end())
      kept_.erase(old);
  }
  cairo_surface_flush(surface_);
  const unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  area.pixels.resize(static_cast<std::size_t>(area.w) * static_cast<std::size_t>(area.h));
  for (int row = 0; row < area.h; ++row)
    std::memcpy(area.pixels.data() + static_cast<std::size_t>(row) * area.w,
                data + static_cast<std::ptrdiff_t>(y0 + row) * stride + x0 * 4,
                static_cast<std::size_t>(area.w) * 4);
  // Appended at the back, so the front holds the oldest area, which eviction reaches first.
  kept_.push_back(std::move(area));
}

// Marks the owner's area held only when it was kept at this version; a different version returns
// false and marks nothing.
bool ImageSurface::holdArea(const void* owner, std::uint64_t version) {
  auto it = std::find_if(kept_.begin(), kept_.end(), [&](const KeptArea& k) {
    return k.owner == owner && k.version == version;
  });
  if (it == kept_.end())
    return false;
  it->held = true;
  return true;
}

// Copies the kept pixels back where they came from and clears held; an area clipped to nothing is
// only unheld. mark_dirty tells Cairo its memory changed outside its drawing calls.
void ImageSurface::putAreaBack(const void* owner) {
  auto it = std::find_if(kept_.begin(), kept_.end(),
                         [owner](const KeptArea& k) { return k.owner == owner; });
  if (it == kept_.end())
    return;
  it->held = false;
  if (it->w <= 0 || it->h <= 0)
    return;
  cairo_surface_flush(surface_);
  unsigned char* data = cairo_image_surface_get_data(surface_);
  const int stride = cairo_image_surface_get_stride(surface_);
  for (int row = 0; row < it->h; ++row)
    std::memcpy(data + static_cast<std::ptrdiff_t>(it->y + row) * stride + it->x * 4,
                it->pixels.data() + static_cast<std::size_t>(row) * it->w,
                static_cast<std::size_t>(it->w) * 4);
  cairo_surface_mark_dirty_rectangle(surface_, it->x, it->y, it->w, it->h);
}

// Clears held for the owner but leaves the copy to be reused or evicted later.
void ImageSurface::releaseArea(const void* owner) {
  for (KeptArea& k : kept_)
    if (k.owner == owner)
      k.held = false;
}

// --- blur ---

namespace internal {

// Blurs an 8-bit alpha image in place with a separable Gaussian: rows go into a float buffer, then
// columns come back into the bytes, rounded and clamped to 0 to 255. The kernel reaches 3 sigma to
// each side and is normalised to sum 1, so sigma 2 gives radius 6 and 13 taps. Near the edges only
// taps inside the image are summed, without renormalising.
void gaussianBlurA8(std::uint8_t* data, int width, int height, int stride, double sigma) {
  if (sigma <= 0 || width <= 0 || height <= 0)
    return;
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(2 * radius + 1);
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    kernel[i + radius] = static_cast<float>(std::exp(-(i * i) / (2 * sigma * sigma)));
    sum += kernel[i + radius];
  }
  for (float& k : kernel)
    k = static_cast<float>(k / sum);

  // Shapes have long runs of equal rows and columns (the straight parts of a rounded rectangle):
  // each distinct row or column is convolved once and copied for its repeats.
  std::vector<float> tmp(static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = data + static_cast<size_t>(y) * stride;
    float* out = &tmp[static_cast<size_t>(y) * width];
    // A row equal to the one above it gives the same result, so that result is copied.
    if (y > 0 && std::memcmp(row, row - stride, width) == 0) {
      std::memcpy(out, out - width, sizeof(float) * width);
      continue;
    }
    for (int x = 0; x < width; ++x) {
      float acc = 0;
      const int lo = std::max(0, x - radius), hi = std::min(width - 1, x + radius);
      for (int i = lo; i <= hi; ++i)
        acc += kernel[i - x + radius] * row[i];
      out[x] = acc;
    }
  }
  std::vector<float> column(height);
  for (int x = 0; x < width; ++x) {
    // A column equal in the float buffer to the one on its left gives the same output, so its
    // bytes are copied from that column.
    bool same = x > 0;
    for (int y = 0; same && y < height; ++y)
      same = tmp[static_cast<size_t>(y) * width + x] == tmp[static_cast<size_t>(y) * width + x - 1];
    if (same) {
      for (int y = 0; y < height; ++y)
        data[static_cast<size_t>(y) * stride + x] = data[static_cast<size_t>(y) * stride + x - 1];
      continue;
    }
    for (int y = 0; y < height; ++y)
      column[y] = tmp[static_cast<size_t>(y) * width + x];
    for (int y = 0; y < height; ++y) {
      float acc = 0;
      const int lo = std::max(0, y - radius), hi = std::min(height - 1, y + radius);
      for (int i = lo; i <= hi; ++i)
        acc += kernel[i - y + radius] * column[i];
      data[static_cast<size_t>(y) * stride + x] =
          static_cast<std::uint8_t>(std::clamp(std::lround(acc), 0L, 255L));
    }
  }
}

}  // namespace internal

// A zero capacity is raised to one, so get always has room to store its mask.
BlurCache::BlurCache(std::size_t capacity) : capacity_(capacity > 0 ? capacity : 1) {}

// The cache owns every mask and disc surface and destroys them all with itself.
BlurCache::~BlurCache() {
  for (auto& [key, e] : entries_)
    cairo_surface_destroy(e.mask.surface);
  for (auto& [key, d] : discs_)
    cairo_surface_destroy(d.surface);
}

// The key is the radius, the centre, and each stop's offset and packed color, so any change makes
// a new disc. A hit moves its key to the front of the age list; a miss renders the disc into a
// surface just large enough to hold it from the origin, evicting the least recently used of 16
// when full.
cairo_surface_t* BlurCache::gradientDisc(double radius, double x, double y,
                                         const std::vector<GradientStop>& stops) {
  std::vector<double> key{radius, x, y};
  for (const GradientStop& s : stops)
    key.insert(key.end(), {s.offset, static_cast<double>(s.color.argb())});
  if (auto it = discs_.find(key); it != discs_.end()) {
    ++hits_;
    discAges_.splice(discAges_.begin(), discAges_, it->second.age);
    return it->second.surface;
  }
  ++misses_;
  // For example, radius 10 at (11.5, 11.5) needs ceil(21.5) + 1 = 23 pixels in each direction.
  const int w = static_cast<int>(std::ceil(x + radius)) + 1;
  const int h = static_cast<int>(std::ceil(y + radius)) + 1;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_arc(cr, x, y, radius, 0, 2 * std::numbers::pi);
  cairo_close_path(cr);
  cairo_pattern_t* pattern = cairo_pattern_create_radial(x, y, 0, x, y, radius);
  addStops(pattern, stops);
  // PAD carries the last stop's color out to the edge of the arc.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  cairo_set_source(cr, pattern);
  cairo_fill(cr);
  cairo_pattern_destroy(pattern);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  constexpr std::size_t kDiscs = 16;
  if (discs_.size() >= kDiscs) {
    auto oldest = discs_.find(discAges_.back());
    cairo_surface_destroy(oldest->second.surface);
    discs_.erase(oldest);
    discAges_.pop_back();
  }
  discAges_.push_front(key);
  discs_.emplace(std::move(key), Disc{s, discAges_.begin()});
  return s;
}

// Masks are cached by size, the four radii, blur and ratio. A mask is the shape filled solid in an
// A8 surface, padded on each side by 3 sigma plus one device pixel so the blur has room to fade,
// and then blurred. With a sigma of 2 device pixels at ratio 1 the pad is 7, so a 100 by 50 shape
// becomes 114 by 64.
BlurCache::Mask BlurCache::get(Size size, const Radii& radii, double blur, double ratio) {
  const Key key{size.width,        size.height,      radii.topLeft, radii.topRight,
                radii.bottomRight, radii.bottomLeft, blur,          ratio};
  if (auto it = entries_.find(key); it != entries_.end()) {
    ++hits_;
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it->second.mask;
  }
  ++misses_;
  const double sigma = blurSigma(blur) * ratio;
  const int padPx = static_cast<int>(std::ceil(3 * sigma)) + 1;
  const int w = static_cast<int>(std::ceil(size.width * ratio)) + 2 * padPx;
  const int h = static_cast<int>(std::ceil(size.height * ratio)) + 2 * padPx;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_translate(cr, padPx, padPx);
  cairo_scale(cr, ratio, ratio);
  appendRRect(cr, RRect{Rect::fromSize(size), radii});
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  internal::gaussianBlurA8(cairo_image_surface_get_data(s), w, h, cairo_image_surface_get_stride(s),
                           sigma);
  // Marked dirty because its pixels were written directly; the device scale lets callers place the
  // mask in logical units.
  cairo_surface_mark_dirty(s);
  cairo_surface_set_device_scale(s, ratio, ratio);

  // Evicting before inserting keeps the count at capacity; the back of ages_ is the least recently
  // used key.
  if (entries_.size() >= capacity_) {
    const Key& oldest = ages_.back();
    cairo_surface_destroy(entries_.at(oldest).mask.surface);
    entries_.erase(oldest);
    ages_.pop_back();
  }
  ages_.push_front(key);
  // The pad is returned in logical units, ready to subtract from the shape's position.
  const Mask mask{s, padPx / ratio};
  entries_.emplace(key, Entry{mask, ages_.begin()});
  return mask;
}

// --- CairoCanvas ---

CairoCanvas::CairoCanvas(ImageSurface& surface, BlurCache* blurCache)
    : surface_(surface),
      cr_(cairo_create(surface.cairoSurface())),
      ratio_(surface.ratio()),
      blurCache_(blurCache) {
  // All drawing is in logical units from here on; drawShadow and saveBackdrop compare the matrix
  // against this base scale.
  cairo_scale(cr_, ratio_, ratio_);
}

// Saves still open are restored so their layers are composited before the context is destroyed.
CairoCanvas::~CairoCanvas() {
  while (!layers_.empty())
    restore();
  cairo_destroy(cr_);
}

// A nullopt entry marks a plain save, which restore undoes without compositing anything.
void CairoCanvas::save() {
  cairo_save(cr_);
  layers_.push_back(std::nullopt);
}

// The optional clip bounds the group; the opacity, clamped to 0 to 1, is applied when restore
// paints the group back.
void CairoCanvas::saveLayer(std::optional<Rect> bounds, double opacity) {
  cairo_save(cr_);
  if (bounds) {
    cairo_rectangle(cr_, bounds->x, bounds->y, bounds->width, bounds->height);
    cairo_clip(cr_);
  }
  cairo_push_group(cr_);
  layers_.push_back(std::clamp(opacity, 0.0, 1.0));
}

// Unbalanced restores are ignored. A layer is popped and painted with its opacity inside the saved
// state, before cairo_restore brings back the clip and matrix from before saveLayer.
void CairoCanvas::restore() {
  if (layers_.empty())
    return;
  const std::optional<double> layer = layers_.back();
  layers_.pop_back();
  if (layer) {
    cairo_pop_group_to_source(cr_);
    cairo_paint_with_alpha(cr_, *layer);
  }
  cairo_restore(cr_);
}

void CairoCanvas::translate(double dx, double dy) {
  cairo_translate(cr_, dx, dy);
}
void CairoCanvas::rotate(double radians) {
  cairo_rotate(cr_, radians);
}
void CairoCanvas::scale(double sx, double sy) {
  cairo_scale(cr_, sx, sy);
}

// new_path drops any leftover path so that only this rectangle clips; clips only narrow until the
// next restore.
void CairoCanvas::clipRect(const Rect& r) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
  cairo_clip(cr_);
}

void CairoCanvas::clipRRect(const RRect& r) {
  cairo_new_path(cr_);
  appendRRect(cr_, r);
  cairo_clip(cr_);
}

void CairoCanvas::clipPath(const Path& p) {
  cairo_new_path(cr_);
  appendPath(cr_, p);
  cairo_clip(cr_);
}

// Sets the source from the gradient or the plain color, and the operator, then strokes or fills
// the current path, which Cairo consumes. Afterwards the operator and fill rule go back to OVER
// and winding, so drawDRRect's even-odd rule and a dstIn paint do not carry into later draws.
void CairoCanvas::finish(const Paint& paint) {
  cairo_pattern_t* pattern = nullptr;
  if (paint.gradient) {
    if (const auto* l = std::get_if<LinearGradient>(&*paint.gradient)) {
      pattern = cairo_pattern_create_linear(l->from.x, l->from.y, l->to.x, l->to.y);
      addStops(pattern, l->stops);
    } else if (const auto* r = std::get_if<RadialGradient>(&*paint.gradient)) {
      pattern = cairo_pattern_create_radial(r->center.x, r->center.y, 0, r->center.x, r->center.y,
                                            r->radius);
      addStops(pattern, r->stops);
    }
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr_, pattern);
  } else {
    setColor(cr_, paint.color);
  }
  cairo_set_operator(
      cr_, paint.blend == BlendMode::dstIn ? CAIRO_OPERATOR_DEST_IN : CAIRO_OPERATOR_OVER);
  if (paint.style == PaintStyle::stroke) {
    cairo_set_line_width(cr_, paint.strokeWidth);
    cairo_set_line_cap(cr_, paint.cap == StrokeCap::round    ? CAIRO_LINE_CAP_ROUND
                            : paint.cap == StrokeCap::square ? CAIRO_LINE_CAP_SQUARE
                                                             : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, paint.join == StrokeJoin::round   ? CAIRO_LINE_JOIN_ROUND
                             : paint.join == StrokeJoin::bevel ? CAIRO_LINE_JOIN_BEVEL
                                                               : CAIRO_LINE_JOIN_MITER);
    cairo_stroke(cr_);
  } else {
    cairo_fill(cr_);
  }
  cairo_set_operator(cr_, CAIRO_OPERATOR_OVER);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  if (pattern)
    cairo_pattern_destroy(pattern);
}

void CairoCanvas::drawRect(const Rect& r, const Paint& paint) {
  cairo_new_path(cr_);
  cairo_rectangle(cr_, r.x, r.y, r.width, r.height);
  finish(paint);
}

void CairoCanvas::drawRRect(const RRect& r, const Paint& paint) {
  cairo_new_path(cr_);
  appendRRect(cr_, r);
  finish(paint);
}

// The outer and inner shapes in one path, filled with the even-odd rule, cover only the ring
// between them; the paint is always filled.
void CairoCanvas::drawDRRect(const RRect& outer, const RRect& inner, const Paint& paint) {
  cairo_new_path(cr_);
  appendRRect(cr_, outer);
  appendRRect(cr_, inner);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
  Paint fill = paint;
  fill.style = PaintStyle::fill;
  finish(fill);
}

void CairoCanvas::drawCircle(Point c, double radius, const Paint& paint) {
  // A glow, a disc filled from its centre, comes from the cache when nothing turns or skews it:
  // the same pixels as the fill, at its place to the sub-pixel.
  const auto* glow = paint.gradient ? std::get_if<RadialGradient>(&*paint.gradient) : nullptr;
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  // The cached path needs a srcOver fill, a glow centred on the circle with the circle's radius,
  // and a matrix with equal positive scale and no rotation or skew; the radius in device pixels is
  // capped at 2048 to bound the cached surface.
  if (blurCache_ && glow && paint.style == PaintStyle::fill && paint.blend == BlendMode::srcOver &&
      glow->center.x == c.x && glow->center.y == c.y && glow->radius == radius && radius > 0 &&
      m.xy == 0 && m.yx == 0 && m.xx == m.yy && m.xx > 0 && radius * m.xx <= 2048) {
    const double r = radius * m.xx, x = m.xx * c.x + m.x0, y = m.yy * c.y + m.y0;
    // The disc's surface starts one pixel above and to the left of the floor of its device bounds,
    // so the centre keeps its fraction: a centre x of 20.3 with radius 5 puts left at 14 and the
    // centre at 6.3 within the disc.
    const double left = std::floor(x - r) - 1, top = std::floor(y - r) - 1;
    cairo_surface_t* disc = blurCache_->gradientDisc(r, x - left, y - top, glow->stops);
    cairo_save(cr_);
    // With the identity matrix, the disc is painted at device coordinates.
    cairo_identity_matrix(cr_);
    cairo_set_source_surface(cr_, disc, left, top);
    cairo_paint(cr_);
    cairo_restore(cr_);
    return;
  }
  cairo_new_path(cr_);
  // A negative radius is drawn as zero.
  cairo_arc(cr_, c.x, c.y, std::max(0.0, radius), 0, 2 * std::numbers::pi);
  cairo_close_path(cr_);
  finish(paint);
}

void CairoCanvas::drawOval(const Rect& r, const Paint& paint) {
  cairo_new_path(cr_);
  Path p;
  p.addOval(r);
  appendPath(cr_, p);
  finish(paint);
}

// A negative sweep uses arc_negative, so the arc runs the other way. With useCenter the path
// starts at the centre and closes back to it, giving a pie slice.
void CairoCanvas::drawArc(const Rect& r, double start, double sweep, bool useCenter,
                          const Paint& paint) {
  cairo_new_path(cr_);
  const Point c = r.center();
  if (useCenter)
    cairo_move_to(cr_, c.x, c.y);
  // The unit circle scaled to the oval; the stroke is applied after the scale is undone.
  cairo_save(cr_);
  cairo_translate(cr_, c.x, c.y);
  // A floor of 1e-9 keeps the scale invertible for a rectangle with zero width or height.
  cairo_scale(cr_, std::max(r.width / 2, 1e-9), std::max(r.height / 2, 1e-9));
  if (sweep >= 0)
    cairo_arc(cr_, 0, 0, 1, start, start + sweep);
  else
    cairo_arc_negative(cr_, 0, 0, 1, start, start + sweep);
  cairo_restore(cr_);
  if (useCenter)
    cairo_close_path(cr_);
  finish(paint);
}

// A line has no area, so it is always stroked.
void CairoCanvas::drawLine(Point a, Point b, const Paint& paint) {
  cairo_new_path(cr_);
  cairo_move_to(cr_, a.x, a.y);
  cairo_line_to(cr_, b.x, b.y);
  Paint stroke = paint;
  stroke.style = PaintStyle::stroke;
  finish(stroke);
}

void CairoCanvas::drawPath(const Path& p, const Paint& paint) {
  cairo_new_path(cr_);
  appendPath(cr_, p);
  finish(paint);
}

// Nothing is drawn for an empty shape or a transparent color, and no blur means a plain filled
// rounded rectangle. Otherwise the color is painted through the blurred mask, taken from the
// canvas's cache or from a one-entry cache made for this call.
void CairoCanvas::drawShadow(const RRect& shape, Color color, double blur) {
  if (shape.rect.empty() || color.isTransparent())
    return;
  if (blur <= 0) {
    drawRRect(shape, Paint::fill(color));
    return;
  }
  std::optional<BlurCache> local;
  BlurCache* cache = blurCache_;
  if (!cache)
    cache = &local.emplace(1);
  const BlurCache::Mask mask = cache->get(shape.rect.size(), shape.radii, blur, ratio_);
  cairo_new_path(cr_);
  setColor(cr_, color);
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  if (m.xy == 0 && m.yx == 0 && m.xx == ratio_ && m.yy == ratio_) {
    // Unrotated and unscaled by the painter: put the mask on whole device pixels, where pixman
    // copies instead of resampling. A blurred edge moves by less than half a device pixel.
    double x = shape.rect.x - mask.pad, y = shape.rect.y - mask.pad;
    cairo_user_to_device(cr_, &x, &y);
    cairo_save(cr_);
    cairo_identity_matrix(cr_);
    // The mask's device scale is set to 1 so its pixels map one to one, and set back to the ratio
    // afterwards because the cached surface serves later calls.
    cairo_surface_set_device_scale(mask.surface, 1, 1);
    cairo_mask_surface(cr_, mask.surface, std::round(x), std::round(y));
    cairo_surface_set_device_scale(mask.surface, ratio_, ratio_);
    cairo_restore(cr_);
    return;
  }
  // Under any other matrix, the mask is placed in user space and resampled through the current
  // matrix.
  cairo_mask_surface(cr_, mask.surface, shape.rect.x - mask.pad, shape.rect.y - mask.pad);
}

// Any leftover path is cleared before the layout paints itself.
void CairoCanvas::drawText(const TextLayout& text, Point origin) {
  cairo_new_path(cr_);
  text.paintCairo(cr_, origin);
}

// Keeps the device pixels under area for owner. It refuses inside any layer, under a matrix other
// than the base ratio scale, or when origin does not map to at within 1e-6 in device space. Each
// edge is rounded on its own: left 10.3 and right 20.3 at ratio 1 give 10 and a width of 10.
bool CairoCanvas::saveBackdrop(const void* owner, std::uint64_t version, const Rect& area,
                               Point origin, Point at) {
  for (const std::optional<double>& layer : layers_)
    if (layer)
      return false;  // the pixels drawn so far are in a group, not yet in the image
  cairo_matrix_t m;
  cairo_get_matrix(cr_, &m);
  if (m.xy != 0 || m.yx != 0 || m.xx != ratio_ || m.yy != ratio_)
    return false;
  double x = origin.x, y = origin.y;
  cairo_user_to_device(cr_, &x, &y);
  if (std::abs(x - at.x * ratio_) > 1e-6 || std::abs(y - at.y * ratio_) > 1e-6)
    return false;
  const int left = static_cast<int>(std::lround(area.left() * ratio_));
  const int top = static_cast<int>(std::lround(area.top() * ratio_));
  surface_.keepArea(owner, version, left, top,
                    static_cast<int>(std::lround(area.right() * ratio_)) - left,
                    static_cast<int>(std::lround(area.bottom() * ratio_)) - top);
  return true;
}

// True only when the owner's kept area has this version, which then becomes held.
bool CairoCanvas::holdBackdrop(const void* owner, std::uint64_t version) {
  return surface_.holdArea(owner, version);
}

// Writes the owner's kept pixels back into the surface and unholds them.
void CairoCanvas::restoreBackdrop(const void* owner) {
  surface_.putAreaBack(owner);
}

// Unholds the owner's area without writing anything back.
void CairoCanvas::releaseBackdrop(const void* owner) {
  surface_.releaseArea(owner);
}

}  // namespace zivo::ui
