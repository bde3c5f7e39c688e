// The stage preview: a blocking viewer window on the current geometry.

#include <utility>

#include "geometry/library.h"
#include "geometry/pc_mesh.h"
#include "base/error.h"

namespace lsc::pc_mesh {

namespace {

PreviewHandler& installed_handler() {
    static PreviewHandler handler;
    return handler;
}

}  // namespace

void set_preview_handler(PreviewHandler handler) { installed_handler() = std::move(handler); }

void visualize_point_clouds(const std::vector<Shown>& pcd_list, const std::string& step) {
    const std::string title = step + " - LSC";
    if (const PreviewHandler& handler = installed_handler()) {
        handler(pcd_list, title);
        return;
    }
    // Returns when the user closes the window.
    if (!library::draw(pcd_list, title, 960, 540)) {
        throw LscError("Stage preview", "",
                       "the viewer window \"" + title +
                           "\" could not be opened (no display available?)");
    }
}

}  // namespace lsc::pc_mesh
