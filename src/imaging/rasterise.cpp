#include "imaging/rasterise.h"

#include "imaging/error.h"

namespace lsc::pc_image {

RasterResult generate_images(const std::vector<Eigen::Vector3d>&, const std::vector<Eigen::Vector3d>&,
                             const std::string& scan_id) {
    throw LscError("Creating images", scan_id, "not implemented yet");
}

}  // namespace lsc::pc_image
