/*
 * Reads LAS/LAZ files one by one and writes either a block of header facts with bounds measured
 * from the points, or the bare coordinates of a single file. The reader returns the points as one
 * flat array, x y z after x y z, which both outputs walk in steps of three. Both spell coordinates
 * through the same helper, so their numbers look alike.
 */
#include "cli/info.h"

#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "cli/run_options.h"
#include "las/las.h"
#include "las/las_error.h"

namespace lsc::cli {
namespace {

// Whether fixed notation spells v without a long run of zeros (non-finite
// values print as "nan" or "inf" either way).
bool fits_fixed(double v) {
    // Zero is let through by itself because it lies below the 1e-7 limit. So 0.0000001 stays
    // fixed, while 1e-8 and 1e15 call for exponents.
    const double a = std::fabs(v);
    return !std::isfinite(a) || a == 0 || (a >= 1e-7 && a < 1e15);
}

// Numbers on one line, separated by blanks, each in the shortest text that
// reads back as the same double, and all in one notation: fixed where every
// value fits it, otherwise with exponents.
void append_line(std::string& s, const double* v, int n) {
    // One value outside the range switches the whole line: 0.5, 2 and 1e-9 come out as "5e-01
    // 2e+00 1e-09".
    bool fixed = true;
    for (int i = 0; i < n; ++i) fixed = fixed && fits_fixed(v[i]);
    const auto format = fixed ? std::chars_format::fixed : std::chars_format::scientific;
    char buf[400];  // the longest fixed value below 1e15, or any scientific one
    for (int i = 0; i < n; ++i) {
        if (i > 0) s += ' ';
        const auto r = std::to_chars(buf, buf + sizeof buf, v[i], format);
        s.append(buf, r.ptr);
    }
}

std::string triple(const std::array<double, 3>& v) {
    std::string s;
    append_line(s, v.data(), 3);
    return s;
}

void write_points(const std::vector<double>& xyz, std::ostream& out) {
    std::string chunk;
    chunk.reserve(1 << 20);
    for (std::size_t i = 0; i < xyz.size(); i += 3) {
        append_line(chunk, &xyz[i], 3);
        chunk += '\n';
        // Written out 1024 bytes short of the reserved size; a line of three numbers fits easily
        // in that margin, so the string need not outgrow its reservation.
        if (chunk.size() > (1 << 20) - 1024) {
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            chunk.clear();
        }
    }
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
}

void describe(const std::string& file, const las::Header& h, const std::vector<double>& xyz,
              std::ostream& out) {
    const std::size_t format_size = las::point_format_size(h.point_format);
    std::string s = file + "\n";
    s += "  version:        " + std::to_string(h.version_major) + "." +
         std::to_string(h.version_minor) + "\n";
    s += "  point format:   " + std::to_string(h.point_format) +
         (h.compressed ? " (compressed)" : "") + "\n";
    s += "  record length:  " + std::to_string(h.record_length) + " bytes";
    // With a 20-byte format and 28-byte records this adds "(8 extra)". The test also keeps the
    // unsigned subtraction from wrapping when the record is shorter.
    if (h.record_length > format_size) {
        s += " (" + std::to_string(h.record_length - format_size) + " extra)";
    }
    s += "\n  points:         " + std::to_string(h.point_count) + "\n";
    s += "  scale:          " + triple(h.scale) + "\n";
    s += "  offset:         " + triple(h.offset) + "\n";
    s += "  header min:     " + triple(h.min) + "\n";
    s += "  header max:     " + triple(h.max) + "\n";
    if (xyz.empty()) {
        s += "  measured min:   (no points)\n  measured max:   (no points)\n";
    } else {
        std::array<double, 3> lo, hi;
        // Starting from opposite infinities lets the first point set both bounds. fmin and fmax
        // pass over a NaN operand, so a NaN coordinate does not spoil a bound.
        lo.fill(std::numeric_limits<double>::infinity());
        hi.fill(-std::numeric_limits<double>::infinity());
        for (std::size_t i = 0; i < xyz.size(); i += 3) {
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::fmin(lo[a], xyz[i + a]);
                hi[a] = std::fmax(hi[a], xyz[i + a]);
            }
        }
        s += "  measured min:   " + triple(lo) + "\n";
        s += "  measured max:   " + triple(hi) + "\n";
    }
    out << s;
}

}  // namespace

int run_info(const std::vector<std::string>& files, bool points, std::ostream& out,
             std::ostream& err) {
    if (files.empty()) {
        err << "lithoscribe-batch info: no file given\n";
        return kExitRefused;
    }
    // The coordinate lines carry no file name, so those of several files could not be told apart.
    if (points && files.size() != 1) {
        err << "lithoscribe-batch info: --points takes exactly one file\n";
        return kExitRefused;
    }
    int status = kExitCompleted;
    for (std::size_t k = 0; k < files.size(); ++k) {
        const std::string& file = files[k];
        las::Header header;
        std::vector<double> xyz;
        try {
            xyz = las::read_las_file(file, &header);
        } catch (const las::FormatError& e) {
            err << "lithoscribe-batch info: " << file << ": " << e.what() << "\n";
            // No later success resets this: with the second of three files unreadable, the first
            // and third are still described and the call returns kExitScansFailed.
            status = kExitScansFailed;
            continue;
        } catch (const std::bad_alloc&) {
            err << "lithoscribe-batch info: " << file << ": out of memory\n";
            status = kExitScansFailed;
            continue;
        }
        if (points) {
            write_points(xyz, out);
        } else {
            if (k > 0) out << "\n";
            describe(file, header, xyz, out);
        }
    }
    out.flush();
    return status;
}

std::string info_exit_status_help() {
    // The numbers are typed by hand, so they have to be kept in step with the constants run_info
    // returns.
    return "Exit status:\n"
           "  0  every file was read\n"
           "  2  the command line was refused\n"
           "  4  some files could not be read (each is named on standard error)";
}

}  // namespace lsc::cli
