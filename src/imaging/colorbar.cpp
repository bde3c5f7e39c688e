/*
 * Draws a colour bar on an in-memory Cairo surface and hands it on as an RGB image, as PNG bytes
 * or as a saved file, each form built on the one before. The value range is repaired first, so
 * that later divisions by its width hold. Tick steps are then tried from fine to coarse; each
 * trial sets ticks, labels, label widths and the bar's ends together, and the drawing steps read
 * those same values. Text is measured at the context's current font size, so the size must be set
 * before text is measured or drawn.
 */
#include "imaging/colorbar.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "imaging/colormap.h"
#include "base/error.h"

namespace lsc::pc_image {
namespace {

constexpr const char* kFont = "DejaVu Sans";
constexpr double kTickFontSize = 12.0;
constexpr double kLabelFontSize = 13.0;
constexpr double kMargin = 5.0;
constexpr double kTickLength = 4.0;
constexpr double kMinLabelGap = 10.0;  // pixels between neighbouring tick labels
constexpr const char* kMinus = "\u2212";

// Drops the one reference its unique_ptr owns, also when render_colorbar leaves by an exception.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// Number of multiples of step inside [low, high]; 0 when there is none, as for 0.3 to 0.7 at step
// 1. The eps keeps an end that is itself a multiple: 0.3 / 0.1 comes out just below 3 in doubles
// and would lose its tick. ticks_with_step must use the same eps, or count and list could differ.
long long count_ticks(double low, double high, double step) {
    const double eps = 1e-9;
    return static_cast<long long>(std::floor(high / step + eps) - std::ceil(low / step - eps)) + 1;
}

std::vector<double> ticks_with_step(double low, double high, double step) {
    const double eps = 1e-9;
    const auto first = static_cast<long long>(std::ceil(low / step - eps));
    const auto last = static_cast<long long>(std::floor(high / step + eps));
    std::vector<double> out;
    for (long long i = first; i <= last; ++i) {
        // Multiplied from the index rather than summed, so rounding errors do not build up from
        // tick to tick.
        const double v = double(i) * step;
        out.push_back(i == 0 ? 0.0 : v);
    }
    return out;
}

// Decimals needed to show multiples of step exactly.
int decimals_for(double step) {
    for (int d = 0; d < 15; ++d) {
        const double scaled = step * std::pow(10.0, d);
        // The tolerance absorbs the rounding in step * 10^d. A step of 2.5 fails at d = 0 and
        // passes at d = 1, where it is 25.
        if (std::fabs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) return d;
    }
    return 15;
}

std::string format_fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, std::fabs(v));
    std::string s = buf;
    // A value that rounds to zero gets no minus sign: -0.04 at one decimal prints as 0.0.
    bool zero = std::all_of(s.begin(), s.end(), [](char c) { return c == '0' || c == '.'; });
    return (v < 0 && !zero) ? kMinus + s : s;
}

double text_width(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    // The advance counts the space around the glyphs too, so it can differ from the inked width.
    return ext.x_advance;
}

// The step of nice_ticks (for re-spacing when labels would collide).
std::vector<double> candidate_steps(double low, double high) {
    // Needs high > low, since the logarithm takes a positive range. For 0 to 1, raw is 0.125 and
    // base 0.1, so the steps run 0.1, 0.2, 0.25, 0.5, 1 and on to 50. They rise, so the first one
    // accepted is the finest.
    const double range = high - low;
    const double raw = range / 8.0;
    const double base = std::pow(10.0, std::floor(std::log10(raw)));
    std::vector<double> steps;
    for (double scale : {1.0, 10.0, 100.0}) {
        for (double m : {1.0, 2.0, 2.5, 5.0}) steps.push_back(m * base * scale);
    }
    return steps;
}

// The result has finite ends in rising order with high above low, which x_of and candidate_steps
// rely on.
Limits bar_range(std::optional<Limits> limits) {
    if (!limits || !std::isfinite(limits->low) || !std::isfinite(limits->high)) return {0.0, 1.0};
    Limits r = *limits;
    if (r.high < r.low) std::swap(r.low, r.high);
    if (r.high - r.low <= std::fabs(r.low) * 1e-12) {  // one value: widen around it
        // A single value of 200 becomes 190 to 210. Zero has no size to take a share of, so it
        // becomes -0.5 to 0.5.
        const double d = r.low == 0.0 ? 0.5 : std::fabs(r.low) * 0.05;
        r.low -= d;
        r.high += d;
    }
    return r;
}

}  // namespace

std::vector<double> nice_ticks(double low, double high, int max_ticks) {
    // Written as !(high > low) so that a NaN end is refused as well.
    if (!(high > low) || !std::isfinite(low) || !std::isfinite(high)) return {};
    for (double step : candidate_steps(low, high)) {
        // For 0 to 1 and max_ticks 8, step 0.1 gives 11 ticks and is passed over; 0.2 gives 6 and
        // is taken.
        if (count_ticks(low, high, step) <= max_ticks) return ticks_with_step(low, high, step);
    }
    return {low, high};
}

std::vector<std::string> tick_labels(const std::vector<double>& ticks, std::string* multiplier) {
    if (multiplier) multiplier->clear();
    std::vector<std::string> out;
    if (ticks.empty()) return out;
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : std::max(std::fabs(ticks[0]), 1.0);
    double biggest = 0.0;
    for (double t : ticks) biggest = std::max(biggest, std::fabs(t));
    // Very large or very small numbers share a power of ten.
    int exponent = 0;
    // The power comes from the largest tick, the decimals from the scaled step: ticks up to 3e-5
    // in steps of 5e-6 give exponent -5, one decimal and a last label of 3.0.
    if (biggest >= 1e6 || step < 1e-4) exponent = static_cast<int>(std::floor(std::log10(biggest > 0 ? biggest : step)));
    const double scale = std::pow(10.0, -exponent);
    const int decimals = decimals_for(step * scale);
    for (double t : ticks) out.push_back(format_fixed(t * scale, decimals));
    if (exponent != 0 && multiplier) {
        static const char* const kSuperDigits[] = {"\u2070", "\u00b9", "\u00b2", "\u00b3",
                                                   "\u2074", "\u2075", "\u2076", "\u2077",
                                                   "\u2078", "\u2079"};
        *multiplier = "\u00d710";
        if (exponent < 0) *multiplier += "\u207b";  // superscript minus
        for (char d : std::to_string(std::abs(exponent))) *multiplier += kSuperDigits[d - '0'];
    }
    return out;
}

RgbImage render_colorbar(std::string_view colormap_name, std::optional<Limits> limits,
                         const std::string& label) {
    const ColormapLut& lut = colormap(colormap_name);
    const Limits range = bar_range(limits);
    const int W = kColorbarWidth;
    const int H = kColorbarHeight;

    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H));
    // Cairo reports a failed creation through the surface's status, not by a null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw LscError("Saving images", "", "cannot create the colour-bar surface");
    }
    std::unique_ptr<cairo_t, ContextDeleter> holder(cairo_create(surface.get()));
    cairo_t* cr = holder.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // Vertical layout from the bottom up: label, tick labels, tick marks, bar.
    cairo_font_extents_t fe_label;
    cairo_set_font_size(cr, kLabelFontSize);
    cairo_font_extents(cr, &fe_label);
    cairo_font_extents_t fe_tick;
    cairo_set_font_size(cr, kTickFontSize);
    cairo_font_extents(cr, &fe_tick);
    const double label_baseline = H - kMargin - fe_label.descent;
    const double tick_baseline = label_baseline - fe_label.ascent - 2.0 - fe_tick.descent;
    const double bar_top = kMargin;
    // The bar gets the height the text leaves over, floored so that it ends on a whole pixel row.
    const double bar_bottom = std::floor(tick_baseline - fe_tick.ascent - 2.0 - kTickLength);

    // Ticks whose labels fit side by side, and the bar's horizontal extent
    // shrunk so the outermost labels stay inside the strip.
    std::vector<double> ticks;
    std::vector<std::string> labels;
    std::string multiplier;
    std::vector<double> widths;
    double x0 = kMargin;
    double x1 = W - kMargin;
    // Captures x0 and x1 by reference, so it follows each change the passes below make to them.
    auto x_of = [&](double v) { return x0 + (v - range.low) / (range.high - range.low) * (x1 - x0); };
    // The widths are taken at the tick font size set above. A step that leaves one tick or none
    // has no gap to check and counts as fitting.
    for (double step : candidate_steps(range.low, range.high)) {
        if (count_ticks(range.low, range.high, step) > 8) continue;
        ticks = ticks_with_step(range.low, range.high, step);
        labels = tick_labels(ticks, &multiplier);
        widths.clear();
        for (const auto& s : labels) widths.push_back(text_width(cr, s));
        x0 = kMargin;
        x1 = W - kMargin;
        for (int pass = 0; pass < 3; ++pass) {  // settle the outer label overhang
            double left = 0.0;
            double right = 0.0;
            for (std::size_t i = 0; i < ticks.size(); ++i) {
                // A 30 pixel label centred on x0 = 5 would start at -10; left becomes 15 and x0
                // moves to 20, so the label starts at the margin. Moving one end shifts the other
                // ticks too, hence several passes.
                left = std::max(left, kMargin - (x_of(ticks[i]) - widths[i] / 2));
                right = std::max(right, (x_of(ticks[i]) + widths[i] / 2) - (W - kMargin));
            }
            x0 += left;
            x1 -= right;
        }
        bool fits = true;
        for (std::size_t i = 1; i < ticks.size(); ++i) {
            const double gap = (x_of(ticks[i]) - widths[i] / 2) - (x_of(ticks[i - 1]) + widths[i - 1] / 2);
            if (gap < kMinLabelGap) fits = false;
        }
        if (fits) break;
    }
    // Whole pixels, so that the colour columns fill their pixels exactly and the outline meets
    // them.
    x0 = std::round(x0);
    x1 = std::round(x1);

    // The bar, one colour per pixel column, and its outline.
    const int bar_x0 = int(x0);
    const int bar_x1 = int(x1);
    for (int x = bar_x0; x < bar_x1; ++x) {
        // Divides by the width less one, so the first column shows t = 0 and the last t = 1; a
        // single column avoids dividing by zero.
        const double t = bar_x1 - bar_x0 > 1 ? double(x - bar_x0) / double(bar_x1 - bar_x0 - 1) : 0.0;
        const auto& c = lut.at(t);
        cairo_set_source_rgb(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0);
        cairo_rectangle(cr, x, bar_top, 1, bar_bottom - bar_top);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.0);
    // A line one pixel wide is centred on its path: the half-pixel shift makes it cover whole
    // pixels instead of blurring over two.
    cairo_rectangle(cr, x0 + 0.5, bar_top + 0.5, x1 - x0 - 1.0, bar_bottom - bar_top - 1.0);
    cairo_stroke(cr);

    // Tick marks and their labels.
    cairo_set_font_size(cr, kTickFontSize);
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        // The same x1 - x0 - 1 span as the columns puts a tick at range.high on the last column,
        // not beside it.
        const double x = std::round(x0 + (ticks[i] - range.low) / (range.high - range.low) * (x1 - x0 - 1)) + 0.5;
        cairo_move_to(cr, x, bar_bottom);
        cairo_line_to(cr, x, bar_bottom + kTickLength);
        cairo_stroke(cr);
        cairo_move_to(cr, x - widths[i] / 2, tick_baseline);
        cairo_show_text(cr, labels[i].c_str());
    }

    // The label under the bar, centred; a shared power of ten at the right.
    cairo_set_font_size(cr, kLabelFontSize);
    const double lw = text_width(cr, label);
    cairo_move_to(cr, (x0 + x1) / 2 - lw / 2, label_baseline);
    cairo_show_text(cr, label.c_str());
    if (!multiplier.empty()) {
        cairo_set_font_size(cr, kTickFontSize);
        cairo_move_to(cr, x1 - text_width(cr, multiplier), label_baseline);
        cairo_show_text(cr, multiplier.c_str());
    }
    // Pending drawing must reach the pixel memory before it is read below.
    cairo_surface_flush(surface.get());
    // A context keeps its first error and ignores later drawing, so one check here covers all the
    // calls above.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        throw LscError("Saving images", "",
                       std::string("cannot draw the colour bar: ") +
                           cairo_status_to_string(cairo_status(cr)));
    }

    RgbImage out(H, W);
    const unsigned char* pixels = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int r = 0; r < H; ++r) {
        // RGB24 holds a pixel as one native 32-bit word with red in bits 16 to 23, so shifts work
        // in either byte order. Rows are stride bytes apart, which need not follow from W.
        const auto* row = reinterpret_cast<const std::uint32_t*>(pixels + r * stride);
        for (int c = 0; c < W; ++c) {
            const std::uint32_t p = row[c];
            std::uint8_t* dst = out.data.data() + (std::size_t(r) * W + c) * 3;
            dst[0] = (p >> 16) & 0xff;
            dst[1] = (p >> 8) & 0xff;
            dst[2] = p & 0xff;
        }
    }
    return out;
}

Bytes encode_colorbar(const std::string& path, std::string_view colormap_name,
                      std::optional<Limits> limits, const std::string& label) {
    PngOptions options;
    options.level = 6;  // small image: compact beats fast
    options.filter = PngFilter::Adaptive;
    return encode_png(path, render_colorbar(colormap_name, limits, label), options);
}

void save_colorbar(const std::string& path, std::string_view colormap_name,
                   std::optional<Limits> limits, const std::string& label) {
    // The path serves both as the name in encoding errors and as the destination.
    save_file(path, encode_colorbar(path, colormap_name, limits, label));
}

}  // namespace lsc::pc_image
