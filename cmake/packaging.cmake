# The Debian package (scripts/package.sh runs cpack): both programs, the
# window's resources, the desktop entry and icon, and the manual page, under
# /usr. Its dependencies are worked out from the programs' shared libraries
# (dpkg-shlibdeps); only what no library link shows is listed by hand: the
# font of the colour-bar labels (found through fontconfig) and the toolkit's
# platform plugins, which the window loads at start.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lithoscribe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Lithoscribe")
set(CPACK_PACKAGE_CONTACT "Lithoscribe developers <lithoscribe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "relief images from 3-D scans of carved surfaces")
set(CPACK_PACKAGE_DESCRIPTION
    "Lithoscribe turns 3-D scans of carved surfaces (rock art, inscriptions, reliefs) into
2-D images that bring out fine relief: depth, normal, local-relief and blended images,
optional point files and arrays, and a summary table, in batches over folders of meshes
(.obj .stl .ply) or point files (.las .laz .pcd .xyz). It has a desktop window
(lithoscribe) and a runner for scripts and clusters (lithoscribe-batch).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # lithoscribe_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-dejavu-core, qt6-qpa-plugins")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
