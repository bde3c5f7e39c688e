# Third-party packages, all from Debian 12 (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(Open3D REQUIRED)
find_package(CGAL REQUIRED)
find_package(nanoflann REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CLI11 REQUIRED)
find_package(PkgConfig REQUIRED)
# libzip's CMake config insists on its command-line tools; pkg-config does not.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
# Whole-buffer deflate for the PNG writer (several times zlib's speed), and the
# CRC-32 of the .npz writer.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# igzip (ISA-L): the fastest deflate for the general writer's PNGs.
pkg_check_modules(LIBISAL REQUIRED IMPORTED_TARGET libisal)
# Discrete Fourier transforms (double precision) for the topo-map smoothing.
pkg_check_modules(FFTW3 REQUIRED IMPORTED_TARGET fftw3)

# OpenCV ships no CMake config for the imgproc-only packages: find it by hand.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIB opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIB opencv_imgproc REQUIRED)
add_library(lsc_opencv INTERFACE)
target_include_directories(lsc_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(lsc_opencv INTERFACE ${OPENCV_IMGPROC_LIB} ${OPENCV_CORE_LIB})

if(LITHOSCRIBE_BUILD_GUI)
    find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
endif()
if(LITHOSCRIBE_BUILD_TESTS)
    find_package(GTest REQUIRED)
endif()
if(LITHOSCRIBE_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()
