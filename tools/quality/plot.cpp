/*
 * Renders named series of points as PNG images with Cairo. Both plots first scan the data into
 * ranges, then let a Frame draw the grid and map values to pixels, and finally lay the curves over
 * it. Cairo keeps the current colour, line width and path between calls, so the order of the
 * drawing calls matters. Each plot ends in save, which writes the image and releases the Cairo
 * objects.
 */
#include "plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace zentiq::quality {
namespace {

struct Rgb {
  double r, g, b;
};
const Rgb kColours[] = {{0.12, 0.47, 0.71}, {1.00, 0.50, 0.05}, {0.17, 0.63, 0.17}, {0.84, 0.15, 0.16},
                        {0.58, 0.40, 0.74}, {0.55, 0.34, 0.29}, {0.89, 0.47, 0.76}, {0.50, 0.50, 0.50},
                        {0.74, 0.74, 0.13}, {0.09, 0.75, 0.81}, {0.00, 0.00, 0.00}, {0.40, 0.20, 0.60},
                        {0.00, 0.45, 0.45}, {0.65, 0.00, 0.30}, {0.35, 0.35, 0.00}, {0.00, 0.25, 0.55}};
// Wraps around after the 16 entries, so series 16 gets the colour of series 0 again.
Rgb colour(std::size_t i) { return kColours[i % (sizeof kColours / sizeof kColours[0])]; }

// Starts inverted, so the first finite value sets both ends. Infinite values, such as the level of
// silence in dB, are left out because they would ruin the scale.
struct Range {
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  void add(double v) {
    if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
  }
  // Adds 5 % at both ends: 10..30 becomes 9..31. A range of one value is widened first, so that
  // the mapping never divides by zero: 3..3 becomes 2..4, then 1.9..4.1.
  void pad() {
    if (!(hi > lo)) lo -= 1, hi += 1;
    const double m = 0.05 * (hi - lo);
    lo -= m, hi += m;
  }
};

// Rounds a sixth of the span up to 1, 2, 5 or 10 times a power of ten, giving at most about six
// intervals. A span of 22 gives raw 3.67 and p 1, so the step is 5. The final return covers
// rounding in the logarithm.
double niceStep(double span) {
  const double raw = span / 6.0, p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double k : {1.0, 2.0, 5.0, 10.0})
    if (raw <= k * p) return k * p;
  return 10 * p;
}

// Draws with the current colour and y as the baseline. alignX is the share of the text's width
// lying before x: 0 starts there, 0.5 centres, 1 ends there. Rotation happens before the relative
// move, so vertical text, read upwards, is aligned along its own direction; the restore undoes the
// rotation.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, double alignX = 0,
          bool vertical = false) {
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_save(cr);
  cairo_move_to(cr, x, y);
  if (vertical) cairo_rotate(cr, -M_PI / 2);
  cairo_rel_move_to(cr, -alignX * e.x_advance, 0);
  cairo_show_text(cr, s.c_str());
  cairo_restore(cr);
}

std::string fmt(double v, double step) {
  char buf[32];
  // With a lower end of -2.2 and a step of 5 the first tick is ceil(-0.44) * 5, a negative zero.
  // Repeated adding of the step can also leave a tiny remainder near zero.
  if (std::fabs(v) < 1e-9 * step) v = 0;  // no "-0"
  std::snprintf(buf, sizeof buf, step < 1 ? "%.1f" : "%.0f", v);
  return buf;
}

// Axes, grid and tick labels of a panel; returns the data-to-pixel mapping.
struct Frame {
  double x0, y0, w, h;
  Range xr, yr;
  double px(double x) const { return x0 + (x - xr.lo) / (xr.hi - xr.lo) * w; }
  // Cairo's y grows downwards, hence the subtraction. With y0 40, h 500 and a range of 0..10, the
  // value 10 lands on 40, 2.5 on 415 and 0 on 540.
  double py(double y) const { return y0 + h - (y - yr.lo) / (yr.hi - yr.lo) * h; }
  // Paints the background first and the border last, over the ends of the grid lines. Call it
  // before drawing curves, since the white fill would cover them.
  void draw(cairo_t* cr, bool xLabels) const {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, x0, y0, w, h);
    cairo_fill(cr);
    cairo_set_line_width(cr, 0.5);
    const double xs = niceStep(xr.hi - xr.lo), ys = niceStep(yr.hi - yr.lo);
    // Starts at the first multiple of the step inside the range: 9..31 with step 5 gives lines at
    // 10, 15, 20, 25 and 30.
    for (double v = std::ceil(xr.lo / xs) * xs; v <= xr.hi; v += xs) {
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_move_to(cr, px(v), y0);
      cairo_line_to(cr, px(v), y0 + h);
      cairo_stroke(cr);
      if (xLabels) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, px(v), y0 + h + 14, fmt(v, xs), 11, 0.5);
      }
    }
    for (double v = std::ceil(yr.lo / ys) * ys; v <= yr.hi; v += ys) {
      cairo_set_source_rgb(cr, 0.85, 0.85, 0.85);
      cairo_move_to(cr, x0, py(v));
      cairo_line_to(cr, x0 + w, py(v));
      cairo_stroke(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      text(cr, x0 - 5, py(v) + 4, fmt(v, ys), 11, 1.0);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, x0, y0, w, h);
    cairo_stroke(cr);
  }
};

// Takes over both Cairo objects, which the caller must not use afterwards. They are released
// before the status is checked, so a failed write leaks nothing.
void save(cairo_surface_t* s, cairo_t* cr, const std::string& path) {
  cairo_destroy(cr);
  const cairo_status_t st = cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) throw std::runtime_error("cannot write " + path);
}

}  // namespace

void scatterPlot(const std::vector<Series>& series, const std::string& title, const std::string& xLabel,
                 const std::string& yLabel, const std::string& path) {
  const int width = 900, height = 600, legend = 230;
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  // Leaves 580 by 500 pixels for the data; the legend goes to the right of it.
  Frame f{70, 40, double(width - 70 - 20 - legend), double(height - 40 - 60), {}, {}};
  for (const auto& se : series)
    for (std::size_t i = 0; i < se.x.size(); ++i) f.xr.add(se.x[i]), f.yr.add(se.y[i]);
  f.xr.pad();
  f.yr.pad();
  f.draw(cr, true);
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, f.x0, 24, title, 15);
  text(cr, f.x0 + f.w / 2, height - 18, xLabel, 12, 0.5);
  text(cr, 18, f.y0 + f.h / 2, yLabel, 12, 0.5, true);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const auto& se = series[k];
    const Rgb c = colour(k);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, 1.5);
    // Stays false until the first finite point, which has to start the path. Later non-finite
    // points are skipped, and the line joins their neighbours directly.
    bool pen = false;
    for (std::size_t i = 0; i < se.x.size(); ++i) {
      if (!std::isfinite(se.x[i]) || !std::isfinite(se.y[i])) continue;
      if (pen)
        cairo_line_to(cr, f.px(se.x[i]), f.py(se.y[i]));
      else
        cairo_move_to(cr, f.px(se.x[i]), f.py(se.y[i]));
      pen = true;
    }
    cairo_stroke(cr);
    for (std::size_t i = 0; i < se.x.size(); ++i) {
      if (!std::isfinite(se.x[i]) || !std::isfinite(se.y[i])) continue;
      // The radius grows with the index, 2.5, 3.7, 4.9 and so on, which shows the direction of the
      // series.
      cairo_arc(cr, f.px(se.x[i]), f.py(se.y[i]), 2.5 + 1.2 * double(i), 0, 2 * M_PI);
      cairo_fill(cr);
    }
    const double ly = f.y0 + 10 + 20 * double(k);
    // The swatch relies on the series colour still being set, so black for the name comes after
    // it.
    cairo_rectangle(cr, f.x0 + f.w + 20, ly - 8, 14, 8);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, f.x0 + f.w + 40, ly, se.name, 12);
  }
  save(s, cr, path);
}

void tracePlot(const std::vector<Series>& series, const std::string& title, const std::string& yLabel,
               const std::string& path) {
  const int width = 1000, panel = 90, top = 40, bottom = 40;
  const int height = top + bottom + panel * static_cast<int>(series.size());
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.96, 0.96, 0.96);
  cairo_paint(cr);
  Range xr, yr;
  for (const auto& se : series)
    for (std::size_t i = 0; i < se.x.size(); ++i) xr.add(se.x[i]), yr.add(se.y[i]);
  // Only y is padded; the traces run from edge to edge of the panel in x.
  yr.pad();
  cairo_set_source_rgb(cr, 0, 0, 0);
  text(cr, 70, 24, title, 15);
  text(cr, 18, top + panel * double(series.size()) / 2, yLabel, 12, 0.5, true);
  for (std::size_t k = 0; k < series.size(); ++k) {
    const auto& se = series[k];
    // Every panel gets the same two ranges, so heights compare directly between series. The 4
    // pixels above and below keep neighbouring panels apart.
    Frame f{70, double(top + panel * int(k)) + 4, double(width - 70 - 200), double(panel - 8), xr, yr};
    // Time labels appear only under the last panel, as all panels share the axis.
    f.draw(cr, k + 1 == series.size());
    const Rgb c = colour(k);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, 1.2);
    for (std::size_t i = 0; i < se.x.size(); ++i) {
      if (i)
        cairo_line_to(cr, f.px(se.x[i]), f.py(se.y[i]));
      else
        cairo_move_to(cr, f.px(se.x[i]), f.py(se.y[i]));
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    text(cr, f.x0 + f.w + 10, f.y0 + f.h / 2 + 4, se.name, 12);
  }
  // The 270 is the left margin of 70 plus the 200 kept for names, so this centres the label under
  // the panels.
  text(cr, 70 + (width - 270) / 2.0, height - 8, "time (s)", 12, 0.5);
  save(s, cr, path);
}

}  // namespace zentiq::quality
