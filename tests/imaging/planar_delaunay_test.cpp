// The planar triangulation against CGAL's Delaunay triangulation, which breaks
// ties between cocircular points by the same symbolic perturbation: the two
// must give the very same triangles, degenerate inputs included.
#include "imaging/planar_delaunay.h"

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using lsc::pc_image::detail::PlanarDelaunay;
using lsc::pc_image::detail::PlanarPoint;
using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
using Vertex = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
using Reference = CGAL::Delaunay_triangulation_2<Kernel, CGAL::Triangulation_data_structure_2<Vertex>>;
using Triangle = std::array<std::uint32_t, 3>;

// Ids counter-clockwise from the smallest, in sorted order.
std::vector<Triangle> normalised(std::vector<Triangle> t) {
    for (Triangle& c : t) std::rotate(c.begin(), std::min_element(c.begin(), c.end()), c.end());
    std::sort(t.begin(), t.end());
    return t;
}

struct Result {
    int dimension;
    std::vector<Triangle> triangles;
    std::vector<std::uint32_t> ids;  // of the vertices, sorted
    std::size_t hull_edges = 0;
};

// Both insert in the given order; a repeated place keeps the last id.
Result reference(const std::vector<PlanarPoint>& p, const std::vector<std::uint32_t>& order) {
    Reference dt;
    Reference::Face_handle hint;
    for (const std::uint32_t k : order) {
        const Reference::Vertex_handle v = dt.insert(Reference::Point(p[k].x, p[k].y), hint);
        v->info() = k;
        hint = v->face();
    }
    Result r{dt.dimension(), {}, {}};
    for (auto f : dt.finite_face_handles())
        r.triangles.push_back({f->vertex(0)->info(), f->vertex(1)->info(), f->vertex(2)->info()});
    for (auto v : dt.finite_vertex_handles()) r.ids.push_back(v->info());
    if (dt.dimension() == 2) r.hull_edges = dt.degree(dt.infinite_vertex());
    r.triangles = normalised(r.triangles);
    std::sort(r.ids.begin(), r.ids.end());
    return r;
}

Result ours(const std::vector<PlanarPoint>& p, const std::vector<std::uint32_t>& order) {
    PlanarDelaunay dt(p.size());
    for (const std::uint32_t k : order) dt.insert(p[k].x, p[k].y, k);
    Result r{dt.dimension(), {}, dt.vertex_ids()};
    if (dt.dimension() == 2) {
        for (std::size_t f = 0; f < dt.face_count(); ++f) {
            // Every face's neighbours point back at it across the same edge.
            for (int i = 0; i < 3; ++i) {
                const std::uint32_t g = dt.neighbor(f, i);
                int back = 0;
                for (int j = 0; j < 3; ++j) back += dt.neighbor(g, j) == f ? 1 : 0;
                EXPECT_GE(back, 1);
            }
            if (!dt.is_finite(f)) {
                ++r.hull_edges;
                continue;
            }
            r.triangles.push_back({dt.id(dt.vertex(f, 0)), dt.id(dt.vertex(f, 1)), dt.id(dt.vertex(f, 2))});
        }
        for (std::uint32_t v = 0; v < dt.vertices(); ++v) {
            const std::uint32_t f = dt.face_of(v);
            EXPECT_EQ(dt.vertex(f, dt.index(f, v)), v);
        }
    }
    r.triangles = normalised(r.triangles);
    std::sort(r.ids.begin(), r.ids.end());
    return r;
}

TEST(PlanarDelaunay, SameTrianglesAsTheReferenceOnDegenerateInputs) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    struct Case {
        std::string name;
        std::vector<PlanarPoint> points;
    };
    std::vector<Case> cases;
    {
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 20000; ++i) p.push_back({400 * u(rng), 300 * u(rng)});
        cases.push_back({"uniform", p});
    }
    {  // every four neighbours on one circle, repeated places
        std::vector<PlanarPoint> p;
        for (int j = 0; j < 120; ++j)
            for (int i = 0; i < 120; ++i) p.push_back({double(i), double(j)});
        for (int k = 0; k < 500; ++k) p.push_back(p[rng() % 14400]);
        cases.push_back({"lattice", p});
    }
    {  // a turned lattice: cocircular up to rounding
        std::vector<PlanarPoint> p;
        const double c = std::cos(0.3), s = std::sin(0.3);
        for (int j = 0; j < 100; ++j)
            for (int i = 0; i < 100; ++i) p.push_back({c * i - s * j, s * i + c * j});
        cases.push_back({"turned lattice", p});
    }
    {  // a whole circle of points, and points on a grid inside
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 720; ++i) {
            const double a = 6.283185307179586 * i / 720;
            p.push_back({std::cos(a) * 100, std::sin(a) * 100});
        }
        for (int i = 0; i < 400; ++i) p.push_back({double(i % 20) - 10, double(i / 20) - 10});
        cases.push_back({"circle", p});
    }
    {  // collinear points first, then off the line; points on the hull's edges
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 300; ++i) p.push_back({double(i % 150), 2.0 * (i % 150)});
        p.push_back({5, 3});
        for (int i = 0; i < 300; ++i) p.push_back({double(i % 30), double(i / 30)});
        for (int i = 0; i < 50; ++i) p.push_back({-5.0, double(i)});
        cases.push_back({"line first", p});
    }
    {  // few places, many repeats
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 900; ++i) p.push_back({double(i % 3), double((i / 3) % 3)});
        cases.push_back({"repeats", p});
    }
    {  // many points at one place before any other, then a line, then a grid
        std::vector<PlanarPoint> p(30000, PlanarPoint{2.5, 2.5});
        for (int i = 0; i < 2000; ++i) p.push_back({2.5 + i, 2.5 + i});
        for (int i = 0; i < 400; ++i) p.push_back({double(i % 20), double(i / 20)});
        cases.push_back({"one place first", p});
    }
    {  // coarse coordinates: many exact ties
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 6000; ++i) p.push_back({std::round(u(rng) * 40) / 4, std::round(u(rng) * 40) / 4});
        cases.push_back({"coarse", p});
    }
    // Coordinates so small that the predicates' products fall into the
    // subnormal range (orientation, then in-circle), or so large that they
    // near the top of the range.
    const std::pair<const char*, double> scales[] = {
        {"orientation subnormal", 1e-155}, {"in-circle subnormal", 3e-78}, {"huge", 1e150}};
    for (const auto& [name, scale] : scales) {
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 3000; ++i) p.push_back({scale * u(rng), scale * u(rng)});
        for (int i = 0; i < 400; ++i) p.push_back({scale * (i % 20), scale * (i / 20)});
        cases.push_back({name, p});
    }
    {  // survey coordinates with a slight jitter
        std::vector<PlanarPoint> p;
        for (int i = 0; i < 20000; ++i)
            p.push_back({612345.25 + 0.5 * (i % 150) + 1e-4 * u(rng), 5234567.5 + 0.5 * (i / 150)});
        cases.push_back({"survey", p});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint32_t> order(c.points.size());
        for (std::uint32_t k = 0; k < order.size(); ++k) order[k] = k;
        for (int pass = 0; pass < 2; ++pass) {  // as given, then shuffled
            SCOPED_TRACE(pass);
            if (pass == 1) std::shuffle(order.begin(), order.end(), rng);
            const Result want = reference(c.points, order);
            const Result got = ours(c.points, order);
            EXPECT_EQ(got.dimension, want.dimension);
            EXPECT_EQ(got.ids, want.ids);
            EXPECT_EQ(got.hull_edges, want.hull_edges);
            EXPECT_EQ(got.triangles.size(), want.triangles.size());
            EXPECT_TRUE(got.triangles == want.triangles);
        }
    }
}

TEST(PlanarDelaunay, PointsOnOneLineOrAtOnePlaceMakeNoFaces) {
    const std::vector<PlanarPoint> line = {{0, 0}, {2, 2}, {1, 1}, {2, 2}, {-3, -3}, {0, 0}};
    std::vector<std::uint32_t> order = {0, 1, 2, 3, 4, 5};
    const Result got = ours(line, order);
    EXPECT_EQ(got.dimension, 1);
    EXPECT_EQ(got.ids, (std::vector<std::uint32_t>{2, 3, 4, 5}));  // the last at each place
    EXPECT_TRUE(got.triangles.empty());
    const Result want = reference(line, order);
    EXPECT_EQ(want.ids, got.ids);

    const std::vector<PlanarPoint> place = {{1, 1}, {1, 1}, {1, 1}};
    order = {0, 1, 2};
    EXPECT_EQ(ours(place, order).dimension, 0);
    EXPECT_EQ(ours(place, order).ids, (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(ours({}, {}).dimension, -1);
}

}  // namespace
