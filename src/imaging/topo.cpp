#include "imaging/topo.h"

#include "imaging/error.h"

namespace lsc::pc_image {

Grid create_topo_map(const Grid&, const std::string& scan_id, double) {
    throw LscError("Creating topo maps", scan_id, "not implemented yet");
}
Grid enhance_topo_map(const Grid&, const std::string& scan_id) {
    throw LscError("Enhancing images", scan_id, "not implemented yet");
}
Mask clean_mask(const Mask&) { throw LscError("Enhancing images", "", "not implemented yet"); }
NamedGrids create_topo_maps(const Grid&, const std::string& scan_id, double) {
    throw LscError("Creating topo maps", scan_id, "not implemented yet");
}
NamedGrids enhance_topo_maps(const NamedGrids&, const std::string& scan_id) {
    throw LscError("Enhancing images", scan_id, "not implemented yet");
}

}  // namespace lsc::pc_image
