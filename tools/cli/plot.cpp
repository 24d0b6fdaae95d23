/*
 * Draws one JobResult as a picture held in memory: title lines, a waveform panel with the ceiling,
 * a gain-reduction panel below it and a time axis for both. renderPlot picks an SVG or a raster
 * surface from the extension, lets draw paint on it, and collects the encoded bytes through
 * appendBytes; nothing is written to disk here. draw reduces each envelope to one value per pixel
 * column and then paints back to front, so the order of its steps decides what covers what.
 */
#include "plot.h"

#include <cairo-svg.h>
#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "printers.h"

namespace zq {
namespace {

// The canvas in pixels. The panels are 1400 - 80 - 24 = 1296 wide, and 92 + 390 + 46 + 160 = 688
// puts the time axis 72 above the bottom edge, which is the room its tick labels and caption have.
constexpr double kW = 1400, kH = 760;
constexpr double kLeft = 80, kRight = 24, kTop = 92;
constexpr double kWaveH = 390, kGap = 46, kGrH = 160;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kInput{0.93, 0.62, 0.30};
constexpr Rgb kOutput{0.16, 0.42, 0.78};
constexpr Rgb kCeiling{0.85, 0.10, 0.10};
constexpr Rgb kReduction{0.80, 0.22, 0.18};
constexpr Rgb kGrid{0.86, 0.86, 0.86};
constexpr Rgb kText{0.15, 0.15, 0.15};

// Cairo calls this repeatedly with successive pieces of the file, so it appends; closure is the
// string that renderPlot owns and that must outlive the surface's last write.
cairo_status_t appendBytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void color(cairo_t* cr, Rgb c, double a = 1.0) { cairo_set_source_rgba(cr, c.r, c.g, c.b, a); }

// y is the baseline. align is the share of the text's width that lies left of x: 0 starts the text
// there, 0.5 centres it and 1 ends it there.
void text(cairo_t* cr, double x, double y, const std::string& s, double size, double align = 0.0, bool bold = false) {
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, size);
  cairo_text_extents_t e;
  cairo_text_extents(cr, s.c_str(), &e);
  cairo_move_to(cr, x - align * e.x_advance, y);
  cairo_show_text(cr, s.c_str());
}

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string dbText(double linear, const char* unit) {
  double d = toDb(linear);
  if (!std::isfinite(d)) return std::string("-inf ") + unit;
  return fmt("%+.1f ", d) + unit;
}

std::string lufsText(double v) { return std::isfinite(v) ? fmt("%.1f LUFS", v) : "-inf LUFS"; }

// The smallest of 1, 2, 5 or 10 times a power of ten that is not below range / wanted. For range 3
// and wanted 4 the raw step is 0.75 and p is 0.1, so 0.1, 0.2 and 0.5 fail and 1 is returned.
// range must be above zero for the logarithm; draw passes at least 3, or a duration it has tested.
double niceStep(double range, int wanted) {
  double raw = range / wanted;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  // Reached only if rounding in the logarithm leaves 10 * p just below raw.
  return 10 * p;
}

// Reduces bins to one value per pixel column: the extreme over the bins the
// column covers.
std::vector<float> columns(const std::vector<float>& v, int n, bool takeMax) {
  std::vector<float> out(n, 0.0f);
  // An empty envelope gives a flat line at zero, still n values long, so callers can index each
  // column.
  if (v.empty()) return out;
  for (int x = 0; x < n; ++x) {
    std::size_t b0 = std::size_t(double(x) * v.size() / n);
    // At least one bin per column: with fewer bins than columns neighbouring columns repeat a bin
    // instead of covering none. With 2592 bins and 1296 columns, column 5 covers bins 10 and 11.
    std::size_t b1 = std::max(b0 + 1, std::size_t(double(x + 1) * v.size() / n));
    b1 = std::min(b1, v.size());
    float e = v[b0];
    for (std::size_t b = b0; b < b1; ++b) e = takeMax ? std::max(e, v[b]) : std::min(e, v[b]);
    out[x] = e;
  }
  return out;
}

// Fills the area between two curves as one polygon: along hi from left to right, then back along
// lo. Values are subtracted because Cairo's y grows downward. lo and hi must have the same length
// and at least one value, as the first is also used for the left edge at x0.
void band(cairo_t* cr, const std::vector<float>& lo, const std::vector<float>& hi, double x0, double yOf0,
          double scale) {
  const int n = static_cast<int>(lo.size());
  cairo_move_to(cr, x0, yOf0 - hi[0] * scale);
  for (int x = 0; x < n; ++x) cairo_line_to(cr, x0 + x + 1, yOf0 - hi[x] * scale);
  for (int x = n - 1; x >= 0; --x) cairo_line_to(cr, x0 + x + 1, yOf0 - lo[x] * scale);
  cairo_line_to(cr, x0, yOf0 - lo[0] * scale);
  cairo_close_path(cr);
  cairo_fill(cr);
}

void draw(cairo_t* cr, const JobResult& r) {
  const Envelope& env = r.envelope;
  const double plotW = kW - kLeft - kRight;
  const int cols = static_cast<int>(plotW);
  const double seconds = r.rate > 0 ? double(r.frames) / r.rate : 0.0;
  // The ceiling asked for (the output control may sit below it).
  double ceiling = std::pow(10.0, -r.requestedCeilingCode / 200.0);

  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);

  // Title.
  color(cr, kText);
  std::string title = baseName(r.input) + ":  threshold " + fmt("%.1f dB", -r.settings.thresholdCode / 10.0) +
                      ",  ceiling " + fmt("%.1f dB", -r.requestedCeilingCode / 10.0) +
                      (r.settings.ceilingCode != r.requestedCeilingCode
                           ? " (output " + fmt("%.1f dB", -r.settings.ceilingCode / 10.0) + ")"
                           : std::string()) +
                      (r.settings.isp ? ",  inter-sample peaks on" : ",  inter-sample peaks off");
  if (r.channels == 6) {
    title += std::string(",  link ") + linkName(r.settings.link);
  }
  if (r.settings.stages > 1) title += ",  " + std::to_string(r.settings.stages) + " stages";
  if (r.targetLufs) title += ",  target " + fmt("%.1f LUFS", *r.targetLufs);
  text(cr, kLeft, 34, title, 20, 0, true);
  std::string sub = "input " + lufsText(r.before.lufs) + ", true peak " + dbText(r.before.truePeak, "dBTP") +
                    "      output " + lufsText(r.after.lufs) + ", true peak " + dbText(r.after.truePeak, "dBTP") +
                    "      max gain reduction " + fmt("%.1f dB", r.maxGainReduction) + ", limiting " +
                    fmt("%.1f%% of the time", r.limitingPercent);
  text(cr, kLeft, 60, sub, 14);

  // Waveform panel: linear, or in decibels (-60 dBFS at the centre line)
  // when the input is so quiet that a linear scale draws it flat.
  float peak = 1.0f, inPeak = 0.0f;
  for (float v : env.inMax) inPeak = std::max(inPeak, v);
  for (float v : env.inMin) inPeak = std::max(inPeak, -v);
  peak = std::max(peak, inPeak);
  // The test for zero keeps a silent input on the linear scale.
  const bool dbScale = inPeak > 0 && inPeak < 0.1f;  // below -20 dBFS
  constexpr double kFloorDb = 60.0;
  // On the decibel scale -60 dBFS maps to 0 and 0 dBFS to 1, with the sample's sign kept: 0.1 is
  // -20 dBFS and lands at 40 / 60 = 0.667, while anything at or below 0.001 falls on the centre
  // line. Whatever is drawn in this panel has to pass through here to line up with the grid.
  auto level = [&](double a) {  // position of a sample value, in linear units
    if (!dbScale) return a;
    const double m = std::fabs(a);
    const double p = m > 0 ? std::max(0.0, (20 * std::log10(m) + kFloorDb) / kFloorDb) : 0.0;
    return a < 0 ? -p : p;
  };
  // Leaves 6% of headroom. At peak 1 half the panel, 195 pixels, stands for 1.06, so full scale
  // lies about 184 pixels from the centre.
  const double yMax = level(peak) * 1.06;
  const double mid = kTop + kWaveH / 2;
  const double scale = (kWaveH / 2) / yMax;
  const std::vector<double> grid = dbScale ? std::vector<double>{-1.0, -0.1, -0.01, 0.0, 0.01, 0.1, 1.0}
                                           : std::vector<double>{-1.0, -0.5, 0.0, 0.5, 1.0};
  cairo_set_line_width(cr, 1);
  color(cr, kGrid);
  for (double a : grid) {
    cairo_move_to(cr, kLeft, mid - level(a) * scale);
    cairo_line_to(cr, kLeft + plotW, mid - level(a) * scale);
  }
  cairo_stroke(cr);
  color(cr, kText);
  // The centre line is labelled with the floor itself, since zero has no finite level in decibels.
  for (double a : grid)
    text(cr, kLeft - 8, mid - level(a) * scale + 4,
         !dbScale ? fmt("%.1f", a) : fmt("%.0f", a == 0 ? -kFloorDb : 20 * std::log10(std::fabs(a))), 12, 1.0);
  text(cr, kLeft - 8, kTop - 10, dbScale ? "dBFS" : "amplitude", 12, 0.5);

  auto mapped = [&](const std::vector<float>& v) {
    std::vector<float> m(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) m[i] = static_cast<float>(level(v[i]));
    return m;
  };
  // level never decreases, so mapping the bins before reducing them keeps the same extremes. The
  // lower edges take the minimum and the upper edges the maximum, so a short peak survives in its
  // column.
  auto inLo = columns(mapped(env.inMin), cols, false), inHi = columns(mapped(env.inMax), cols, true);
  auto outLo = columns(mapped(env.outMin), cols, false), outHi = columns(mapped(env.outMax), cols, true);
  // From here on ceiling is a position on the panel's scale, no longer an amplitude.
  ceiling = level(ceiling);
  // The output is drawn filled, the input over it as an outline, so that
  // both stay visible where the make-up gain lifts the output above it.
  color(cr, kOutput, 0.85);
  band(cr, outLo, outHi, kLeft, mid, scale);
  color(cr, kInput, 0.95);
  cairo_set_line_width(cr, 1.2);
  for (const auto* edge : {&inHi, &inLo}) {
    cairo_move_to(cr, kLeft, mid - (*edge)[0] * scale);
    for (int x = 0; x < cols; ++x) cairo_line_to(cr, kLeft + x + 1, mid - (*edge)[x] * scale);
    cairo_stroke(cr);
  }

  // Ceiling and full scale.
  const double dash[] = {8, 5};
  cairo_set_dash(cr, dash, 2, 0);
  cairo_set_line_width(cr, 1.6);
  color(cr, kCeiling);
  for (double s : {1.0, -1.0}) {
    cairo_move_to(cr, kLeft, mid - s * ceiling * scale);
    cairo_line_to(cr, kLeft + plotW, mid - s * ceiling * scale);
  }
  cairo_stroke(cr);
  // The dash pattern stays in the context until it is cleared, and would otherwise carry over to
  // the full-scale lines and frames.
  cairo_set_dash(cr, nullptr, 0, 0);
  cairo_set_line_width(cr, 1);
  color(cr, kText, 0.6);
  for (double s : {1.0, -1.0}) {
    cairo_move_to(cr, kLeft, mid - s * scale);
    cairo_line_to(cr, kLeft + plotW, mid - s * scale);
  }
  cairo_stroke(cr);
  {
    // With inter-sample detection the ceiling is one of true peaks.
    const std::string label =
        "ceiling " + fmt(r.settings.isp ? "%.1f dBTP" : "%.1f dBFS", -r.requestedCeilingCode / 10.0);
    const double y = mid - ceiling * scale;
    // A nearly opaque white box behind the label keeps it readable over the waveform.
    cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    cairo_rectangle(cr, kLeft + plotW - 150, y - 19, 146, 16);
    cairo_fill(cr);
    color(cr, kCeiling);
    text(cr, kLeft + plotW - 8, y - 6, label, 13, 1.0, true);
  }
  color(cr, kText);
  cairo_rectangle(cr, kLeft, kTop, plotW, kWaveH);
  cairo_stroke(cr);

  // Legend.
  // Legend, above the panel's right end.
  double lx = kLeft + plotW - 300, ly = kTop - 26;
  auto swatch = [&](Rgb c, const char* label) {
    color(cr, c);
    cairo_rectangle(cr, lx + 6, ly + 7, 14, 10);
    cairo_fill(cr);
    color(cr, kText);
    text(cr, lx + 26, ly + 17, label, 13);
    // Each call moves the next entry 100 pixels right, so the three entries fill the 300 reserved
    // for them.
    lx += 100;
  };
  swatch(kInput, "input");
  swatch(kOutput, "output");
  swatch(kCeiling, "ceiling");

  // Gain-reduction panel.
  const double grTop = kTop + kWaveH + kGap;
  auto gr = columns(env.gr, cols, true);
  // The panel spans at least 3 dB, so slight limiting does not look heavy and an unlimited file
  // does not divide by zero.
  double grMax = 3.0;
  for (float v : gr) grMax = std::max<double>(grMax, v);
  const double grStep = niceStep(grMax, 4);
  // Rounds the range up to a whole step so that the last grid line is the panel's bottom edge: 7.3
  // dB gets step 2 and a range of 8.
  grMax = std::ceil(grMax / grStep) * grStep;
  const double grScale = kGrH / grMax;
  cairo_set_line_width(cr, 1);
  color(cr, kGrid);
  // The small tolerance keeps the last line when the repeated additions end slightly above grMax.
  for (double d = 0; d <= grMax + 1e-9; d += grStep) {
    cairo_move_to(cr, kLeft, grTop + d * grScale);
    cairo_line_to(cr, kLeft + plotW, grTop + d * grScale);
  }
  cairo_stroke(cr);
  color(cr, kText);
  // Zero has its own text because formatting -0.0 would print "-0". The step is never below 1
  // here, so whole numbers are enough.
  for (double d = 0; d <= grMax + 1e-9; d += grStep)
    text(cr, kLeft - 8, grTop + d * grScale + 4, d == 0 ? std::string("0") : fmt("%.0f", -d), 12, 1.0);
  text(cr, kLeft, grTop - 8, "gain reduction (dB)", 13, 0.0, true);
  color(cr, kReduction, 0.85);
  // Reduction hangs from the panel's top edge, which is 0 dB, so deeper limiting reaches further
  // down.
  cairo_move_to(cr, kLeft, grTop);
  for (int x = 0; x < cols; ++x) cairo_line_to(cr, kLeft + x + 1, grTop + std::min<double>(gr[x], grMax) * grScale);
  cairo_line_to(cr, kLeft + plotW, grTop);
  cairo_close_path(cr);
  cairo_fill(cr);
  color(cr, kText);
  cairo_rectangle(cr, kLeft, grTop, plotW, kGrH);
  cairo_stroke(cr);

  // Time axis, shared by both panels.
  if (seconds > 0) {
    // Past two minutes the axis counts minutes and seconds, in steps that
    // fall on whole ten seconds or minutes.
    const bool minutes = seconds > 120;
    double step = niceStep(seconds, 10);
    if (minutes) {
      static constexpr double kSteps[] = {10, 15, 20, 30, 60, 120, 300, 600, 900, 1200, 1800, 3600};
      // step is assigned before it is compared, so a run too long for the table keeps the last
      // entry, one hour. At 300 seconds the goal is 30, which picks 30 and puts a label at every
      // half minute.
      for (double k : kSteps)
        if ((step = k) >= seconds / 10) break;
    }
    const double axisY = grTop + kGrH;
    for (double t = 0; t <= seconds + 1e-9; t += step) {
      double x = kLeft + t / seconds * plotW;
      color(cr, kText);
      cairo_move_to(cr, x, axisY);
      cairo_line_to(cr, x, axisY + 5);
      cairo_stroke(cr);
      const int whole = static_cast<int>(std::lround(t));
      text(cr, x, axisY + 20,
           minutes    ? std::to_string(whole / 60) + (whole % 60 < 10 ? ":0" : ":") + std::to_string(whole % 60)
           : step < 1 ? fmt("%.1f", t)
                      : fmt("%.0f", t),
           12, 0.5);
    }
    text(cr, kLeft + plotW, axisY + 38, minutes ? "time (m:ss)" : "time (s)", 12, 1.0);
  }
}

// Only the tail of s is lowered, so suffix must be given in lower case; "A.PNG" then matches
// ".png".
bool endsWith(const std::string& s, const char* suffix) {
  std::string x(suffix);
  if (s.size() < x.size()) return false;
  std::string tail = s.substr(s.size() - x.size());
  for (auto& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return tail == x;
}

}  // namespace

bool plotExtensionSupported(const std::string& path) { return endsWith(path, ".png") || endsWith(path, ".svg"); }

std::string renderPlot(const JobResult& r, const std::string& path) {
  std::string bytes;
  // Any name that does not end in .svg is rendered as PNG.
  const bool svg = endsWith(path, ".svg");
  cairo_surface_t* surface = svg ? cairo_svg_surface_create_for_stream(appendBytes, &bytes, kW, kH)
                                 : cairo_image_surface_create(CAIRO_FORMAT_RGB24, int(kW), int(kH));
  cairo_t* cr = cairo_create(surface);
  draw(cr, r);
  // A Cairo context keeps its first error and ignores later drawing, so one check after draw
  // covers all its calls. It must be read before the context is destroyed.
  cairo_status_t st = cairo_status(cr);
  cairo_destroy(cr);
  if (st == CAIRO_STATUS_SUCCESS && !svg) st = cairo_surface_write_to_png_stream(surface, appendBytes, &bytes);
  // An SVG surface may deliver its remaining output only on finishing, so this has to precede both
  // the last status check and the return of bytes.
  cairo_surface_finish(surface);
  if (st == CAIRO_STATUS_SUCCESS) st = cairo_surface_status(surface);
  // Both Cairo objects are released before a bad status throws.
  cairo_surface_destroy(surface);
  if (st != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error(std::string("cannot draw the plot: ") + cairo_status_to_string(st));
  return bytes;
}

}  // namespace zq
