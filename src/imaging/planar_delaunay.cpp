#include "imaging/planar_delaunay.h"

#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>

#include <algorithm>
#include <cmath>

#include "base/parallel.h"

namespace lsc::pc_image::detail {
namespace {

using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Point = Kernel::Point_2;
constexpr std::uint32_t kInf = PlanarDelaunay::kInfinite;

inline int orientation(const PlanarPoint& a, const PlanarPoint& b, const PlanarPoint& c) {
    double value;
    return detail::orientation(a.x, a.y, b.x, b.y, c.x, c.y, value);
}

[[gnu::noinline]] int in_circle_exact(const PlanarPoint& a, const PlanarPoint& b, const PlanarPoint& c,
                                      const PlanarPoint& d) {
    switch (CGAL::side_of_oriented_circle(Point(a.x, a.y), Point(b.x, b.y), Point(c.x, c.y),
                                          Point(d.x, d.y))) {
        case CGAL::ON_POSITIVE_SIDE: return 1;
        case CGAL::ON_NEGATIVE_SIDE: return -1;
        default: return 0;
    }
}

/// Sign of the in-circle determinant: > 0 when d lies inside the circle
/// through the counter-clockwise a, b, c. The floating evaluation decides
/// beyond its error bound (some 1.1e-15 of the permanent; twice that here),
/// with the same proviso on the permanent's range.
inline int in_circle(const PlanarPoint& a, const PlanarPoint& b, const PlanarPoint& c,
                     const PlanarPoint& d) {
    const double adx = a.x - d.x, ady = a.y - d.y;
    const double bdx = b.x - d.x, bdy = b.y - d.y;
    const double cdx = c.x - d.x, cdy = c.y - d.y;
    const double bdxcdy = bdx * cdy, cdxbdy = cdx * bdy;
    const double cdxady = cdx * ady, adxcdy = adx * cdy;
    const double adxbdy = adx * bdy, bdxady = bdx * ady;
    const double alift = adx * adx + ady * ady;
    const double blift = bdx * bdx + bdy * bdy;
    const double clift = cdx * cdx + cdy * cdy;
    const double det =
        alift * (bdxcdy - cdxbdy) + blift * (cdxady - adxcdy) + clift * (adxbdy - bdxady);
    const double permanent = (std::abs(bdxcdy) + std::abs(cdxbdy)) * alift +
                             (std::abs(cdxady) + std::abs(adxcdy)) * blift +
                             (std::abs(adxbdy) + std::abs(bdxady)) * clift;
    const double bound = 2.3e-15 * permanent;
    if (permanent > 1e-250) {
        if (det > bound) return 1;
        if (det < -bound) return -1;
    }
    return in_circle_exact(a, b, c, d);
}

inline bool xy_less(const PlanarPoint& p, const PlanarPoint& q) {
    return p.x < q.x || (p.x == q.x && p.y < q.y);
}

/// The in-circle sign of d on the circle through a, b, c, by the perturbation.
[[gnu::noinline]] int perturbed(const PlanarPoint& a, const PlanarPoint& b, const PlanarPoint& c,
                                const PlanarPoint& d) {
    const PlanarPoint* order[4] = {&a, &b, &c, &d};
    std::sort(order, order + 4, [](const PlanarPoint* p, const PlanarPoint* q) { return xy_less(*p, *q); });
    for (int i = 3; i > 0; --i) {
        if (order[i] == &d) return -1;
        int o = 0;
        if (order[i] == &c && (o = orientation(a, b, d)) != 0) return o;
        if (order[i] == &b && (o = orientation(a, d, c)) != 0) return o;
        if (order[i] == &a && (o = orientation(d, b, c)) != 0) return o;
    }
    return -1;
}

/// Whether q lies strictly between p and r, the three on one line.
inline bool between(const PlanarPoint& p, const PlanarPoint& q, const PlanarPoint& r) {
    if (p.x == r.x) return (p.y < q.y && q.y < r.y) || (p.y > q.y && q.y > r.y);
    return (p.x < q.x && q.x < r.x) || (p.x > q.x && q.x > r.x);
}

}  // namespace

int orientation_exact(double ax, double ay, double bx, double by, double px, double py) {
    switch (CGAL::orientation(Point(ax, ay), Point(bx, by), Point(px, py))) {
        case CGAL::LEFT_TURN: return 1;
        case CGAL::RIGHT_TURN: return -1;
        default: return 0;
    }
}

PlanarDelaunay::PlanarDelaunay(std::size_t n) {
    base::reserve_large(xy_, n);
    base::reserve_large(id_, n);
    base::reserve_large(vf_, n);
    // 2n - 2 faces with the infinite ones.
    base::reserve_large(faces_, 2 * n + 2);
    base::assign_large(link_, n + 1, std::uint32_t{0});
}

std::uint32_t PlanarDelaunay::add_vertex(const PlanarPoint& p, std::uint32_t id) {
    xy_.push_back(p);
    id_.push_back(id);
    vf_.push_back(0);
    if (link_.size() < xy_.size() + 1) link_.resize(xy_.capacity() + 1);
    return static_cast<std::uint32_t>(xy_.size() - 1);
}

std::uint32_t PlanarDelaunay::add_face() {
    const auto f = static_cast<std::uint32_t>(faces_.size());
    faces_.push_back(Face{});
    return f;
}

void PlanarDelaunay::insert(double x, double y, std::uint32_t id) {
    const PlanarPoint p{x, y};
    if (dimension_ == 2) {
        add(p, id);
        return;
    }
    // Before the first triangle the points so far lie on one line (or at one
    // place); they wait for the first point off it.
    if (pending_.empty()) {
        pending_.push_back({p, id});
        dimension_ = 0;
        return;
    }
    const PlanarPoint a = pending_.front().p;
    if (dimension_ == 0) {
        if (p.x != a.x || p.y != a.y) {
            second_ = pending_.size();  // the first point away from the first
            dimension_ = 1;
        }
        pending_.push_back({p, id});
        return;
    }
    if (orientation(a, pending_[second_].p, p) == 0) {
        pending_.push_back({p, id});
        return;
    }
    std::vector<Pending> before;
    before.swap(pending_);
    first_triangle(before.front(), before[second_], {p, id});
    for (std::size_t k = 1; k < before.size(); ++k) {
        if (k != second_) add(before[k].p, before[k].id);
    }
}

void PlanarDelaunay::first_triangle(const Pending& a, const Pending& b, const Pending& c) {
    std::uint32_t va = add_vertex(a.p, a.id), vb = add_vertex(b.p, b.id);
    const std::uint32_t vc = add_vertex(c.p, c.id);
    if (orientation(a.p, b.p, c.p) < 0) std::swap(va, vb);
    // Face 0 is the triangle, faces 1 to 3 the infinite ones across its edges
    // opposite corners 0, 1 and 2. An infinite face (u, w, infinite) lies
    // beyond the hull edge from w to u; its edge opposite u, (w, infinite), is
    // shared with the infinite face whose first corner is w.
    const std::uint32_t corners[4][3] = {{va, vb, vc}, {vc, vb, kInf}, {va, vc, kInf}, {vb, va, kInf}};
    for (const auto& c3 : corners) {
        const std::uint32_t f = add_face();
        for (int i = 0; i < 3; ++i) faces_[f].v[i] = c3[i];
    }
    for (std::uint32_t f = 1; f <= 3; ++f) {
        faces_[0].n[f - 1] = f;  // face 0 across its edge opposite corner f - 1
        faces_[f].n[2] = 0;      // the infinite face across its finite edge
        for (std::uint32_t g = 1; g <= 3; ++g) {
            if (faces_[g].v[0] == faces_[f].v[1]) {
                faces_[f].n[0] = g;
                faces_[g].n[1] = f;
            }
        }
    }
    vf_[va] = vf_[vb] = vf_[vc] = 0;
    dimension_ = 2;
    hint_ = 0;
}

bool PlanarDelaunay::conflict(std::uint32_t f, const PlanarPoint& p) const {
    const std::uint32_t* v = &faces_[f].v[0];
    if (v[0] != kInf && v[1] != kInf && v[2] != kInf) {
        const int s = in_circle(xy_[v[0]], xy_[v[1]], xy_[v[2]], p);
        return (s != 0 ? s : perturbed(xy_[v[0]], xy_[v[1]], xy_[v[2]], p)) > 0;
    }
    // Beyond the hull edge w -> u: p lies on its outer side, or on the edge
    // strictly between its ends.
    const int i = v[0] == kInf ? 0 : (v[1] == kInf ? 1 : 2);
    const PlanarPoint& u = xy_[v[(i + 1) % 3]];
    const PlanarPoint& w = xy_[v[(i + 2) % 3]];
    const int o = orientation(u, w, p);
    return o > 0 || (o == 0 && between(w, p, u));
}

std::uint32_t PlanarDelaunay::locate(const PlanarPoint& p, std::uint32_t& at_vertex) const {
    // A walk from the last new face across edges p lies beyond; in a Delaunay
    // triangulation it ends in the face holding p, or beyond the hull.
    // The edge the walk came in by need not be tested again.
    std::uint32_t f = hint_, came_from = kInf;
    const std::size_t limit = 4 * face_count() + 64;
    for (std::size_t steps = 0; steps < limit; ++steps) {
        const std::uint32_t* v = &faces_[f].v[0];
        if (v[0] == kInf || v[1] == kInf || v[2] == kInf) {
            if (conflict(f, p)) return f;
            came_from = f;
            f = faces_[f].n[v[0] == kInf ? 0 : (v[1] == kInf ? 1 : 2)];
            continue;
        }
        int cross = -1;
        for (int k = 0; k < 3 && cross < 0; ++k) {
            if (faces_[f].n[k] == came_from) continue;
            if (orientation(xy_[v[(k + 1) % 3]], xy_[v[(k + 2) % 3]], p) < 0) cross = k;
        }
        if (cross < 0) {
            for (int k = 0; k < 3; ++k) {
                if (xy_[v[k]].x == p.x && xy_[v[k]].y == p.y) {
                    at_vertex = v[k];
                    return kInf;
                }
            }
            return f;
        }
        came_from = f;
        f = faces_[f].n[cross];
    }
    // Not reached; a search of every face, to be safe.
    for (std::uint32_t v = 0; v < xy_.size(); ++v) {
        if (xy_[v].x == p.x && xy_[v].y == p.y) {
            at_vertex = v;
            return kInf;
        }
    }
    for (std::uint32_t g = 0; g < face_count(); ++g) {
        if (conflict(g, p)) return g;
    }
    return kInf;
}

void PlanarDelaunay::add(const PlanarPoint& p, std::uint32_t id) {
    std::uint32_t at_vertex = kInf;
    const std::uint32_t start = locate(p, at_vertex);
    if (start == kInf) {
        if (at_vertex != kInf) id_[at_vertex] = id;
        return;
    }
    // The faces in conflict with p (they are connected) and the edges around them.
    if (++epoch_ == 0x80000000u) {
        for (Face& face : faces_) face.mark = 0;
        epoch_ = 1;
    }
    cavity_.clear();
    boundary_.clear();
    stack_.clear();
    // A face's mark is 2 * epoch when it is in conflict, 2 * epoch + 1 when
    // it was found not to be (a face can border the cavity on two edges).
    const std::uint32_t in = 2 * epoch_, out = in + 1;
    faces_[start].mark = in;
    stack_.push_back(start);
    while (!stack_.empty()) {
        const std::uint32_t f = stack_.back();
        stack_.pop_back();
        cavity_.push_back(f);
        for (int i = 0; i < 3; ++i) {
            const std::uint32_t g = faces_[f].n[i];
            if (faces_[g].mark == in) continue;
            if (faces_[g].mark != out && conflict(g, p)) {
                faces_[g].mark = in;
                stack_.push_back(g);
            } else {
                faces_[g].mark = out;
                boundary_.push_back({faces_[f].v[(i + 1) % 3], faces_[f].v[(i + 2) % 3], g});
            }
        }
    }
    // A fan of new faces (u, w, p), one per edge; the cavity's faces are reused.
    const std::uint32_t pv = add_vertex(p, id);
    fan_.clear();
    std::size_t reused = 0;
    for (const Edge& e : boundary_) {
        const std::uint32_t nf = reused < cavity_.size() ? cavity_[reused++] : add_face();
        std::uint32_t* ov = &faces_[e.out].v[0];
        const int j = (ov[0] != e.u && ov[0] != e.w) ? 0 : ((ov[1] != e.u && ov[1] != e.w) ? 1 : 2);
        faces_[e.out].n[j] = nf;
        faces_[nf].v[0] = e.u;
        faces_[nf].v[1] = e.w;
        faces_[nf].v[2] = pv;
        faces_[nf].n[2] = e.out;
        link_[e.u == kInf ? 0 : e.u + 1] = nf;
        fan_.push_back(nf);
    }
    // (u, w, p) shares its edge (w, p), opposite u, with the new face starting at w.
    std::uint32_t next_hint = fan_.front();
    for (const std::uint32_t nf : fan_) {
        const std::uint32_t u = faces_[nf].v[0], w = faces_[nf].v[1];
        const std::uint32_t g = link_[w == kInf ? 0 : w + 1];
        faces_[nf].n[0] = g;
        faces_[g].n[1] = nf;
        if (u != kInf) {
            vf_[u] = nf;
            if (w != kInf) next_hint = nf;
        }
    }
    vf_[pv] = next_hint;
    hint_ = next_hint;
}

std::size_t PlanarDelaunay::vertex_count() const {
    return dimension_ == 2 ? xy_.size() : vertex_ids().size();
}

std::vector<std::uint32_t> PlanarDelaunay::vertex_ids() const {
    if (dimension_ == 2) return id_;
    // The last point given at each place.
    std::vector<std::size_t> order(pending_.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t i, std::size_t j) { return xy_less(pending_[i].p, pending_[j].p); });
    std::vector<std::uint32_t> ids;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k + 1 == order.size() || xy_less(pending_[order[k]].p, pending_[order[k + 1]].p)) {
            ids.push_back(pending_[order[k]].id);
        }
    }
    return ids;
}

}  // namespace lsc::pc_image::detail
