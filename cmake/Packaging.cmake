# Installing (cmake --install) and the Debian package (cpack -G DEB): the
# tool, tilesmooth-preview, the sample-volume generator as
# tilesmooth-makevolume, and the manual page tilesmooth(1), in the usual
# places under the prefix.
include(GNUInstallDirs)

install(TARGETS tilesmooth tilesmooth-preview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS $<TARGET_FILE:tilesmooth_makevolume> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME tilesmooth-makevolume)

# The manual page gets the build's version, and is installed compressed, as
# Debian keeps manual pages; -n leaves the time stamp out, so the package's
# bytes do not depend on the build time.
configure_file(${PROJECT_SOURCE_DIR}/doc/tilesmooth.1.in ${CMAKE_CURRENT_BINARY_DIR}/tilesmooth.1 @ONLY)
find_program(TILESMOOTH_GZIP gzip REQUIRED)
set(manPage ${CMAKE_CURRENT_BINARY_DIR}/tilesmooth.1.gz)
add_custom_command(OUTPUT ${manPage}
  COMMAND ${TILESMOOTH_GZIP} -9 -n -k -f ${CMAKE_CURRENT_BINARY_DIR}/tilesmooth.1
  DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/tilesmooth.1 VERBATIM)
add_custom_target(tilesmooth_manpage ALL DEPENDS ${manPage})
install(FILES ${manPage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/sample-preview.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME tilesmooth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gaussian smoothing of tiled 8-bit image volumes larger than memory")
set(CPACK_PACKAGE_DESCRIPTION
  "tilesmooth smooths gray or colour 8-bit image volumes stored as a grid of TIFF, JPEG or PNG tiles listed in a grid description: a separable Gaussian within each slice, then a Gaussian-weighted average across slices with optional outlier rejection and black exclusion, a few tiles in memory at a time. With tilesmooth-preview, which draws a slice of a volume as a PNG picture, and tilesmooth-makevolume, which makes a synthetic sample volume.")
set(CPACK_PACKAGE_CONTACT "tilesmooth developers <tilesmooth@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The shared libraries the programs link are found by dpkg-shlibdeps where
# it is installed (dpkg-dev); without it they are declared by hand.
find_program(TILESMOOTH_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(TILESMOOTH_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libtbb12, libtiff6, libjpeg62-turbo, libpng16-16, zlib1g")
endif()
include(CPack)
