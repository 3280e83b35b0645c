# Installing (cmake --install) and the Debian package (cpack -G DEB): the
# tool, tilesmooth-preview, the sample-volume generator as
# tilesmooth-makevolume, their manual pages, and the documentation (README
# with its picture, the batch script for Slurm, the changelog, the licence
# and the package's copyright file), in the usual places under the prefix.
include(GNUInstallDirs)

install(TARGETS tilesmooth tilesmooth-preview RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS $<TARGET_FILE:tilesmooth_makevolume> DESTINATION ${CMAKE_INSTALL_BINDIR}
        RENAME tilesmooth-makevolume)

# The manual pages get the build's version, and are installed compressed,
# as Debian keeps manual pages; -n leaves the time stamp out, so the
# package's bytes do not depend on the build time.
find_program(TILESMOOTH_GZIP gzip REQUIRED)
set(manPages)
foreach(page tilesmooth tilesmooth-preview tilesmooth-makevolume)
  configure_file(${PROJECT_SOURCE_DIR}/docs/${page}.1.in ${CMAKE_CURRENT_BINARY_DIR}/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${page}.1.gz
    COMMAND ${TILESMOOTH_GZIP} -9 -n -k -f ${CMAKE_CURRENT_BINARY_DIR}/${page}.1
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.1 VERBATIM)
  list(APPEND manPages ${CMAKE_CURRENT_BINARY_DIR}/${page}.1.gz)
endforeach()
add_custom_target(tilesmooth_manpage ALL DEPENDS ${manPages})
install(FILES ${manPages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The package's copyright file, in Debian's machine-readable format, made
# from LICENSE: its text is the licence's paragraph, each line indented by a
# blank and an empty line written as " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licenceText)
string(REGEX REPLACE "\n+$" "" licenceText "${licenceText}")
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyrightLine "${licenceText}")
set(copyrightHolder "${CMAKE_MATCH_1}")
string(REPLACE "," "" copyrightHolder "${copyrightHolder}")
# The licence's own semicolons would split its lines as list items.
string(REPLACE ";" "<semicolon>" licenceLines "${licenceText}")
string(REPLACE "\n" ";" licenceLines "${licenceLines}")
set(licenceParagraph "")
foreach(line IN LISTS licenceLines)
  if(line STREQUAL "")
    string(APPEND licenceParagraph " .\n")
  else()
    string(APPEND licenceParagraph " ${line}\n")
  endif()
endforeach()
string(REPLACE "<semicolon>" ";" licenceParagraph "${licenceParagraph}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: tilesmooth\n"
  "\n"
  "Files: *\n"
  "Copyright: ${copyrightHolder}\n"
  "License: BSD-3-Clause\n"
  "\n"
  "License: BSD-3-Clause\n"
  "${licenceParagraph}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/NEWS.md ${PROJECT_SOURCE_DIR}/LICENSE
        ${CMAKE_CURRENT_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where the README's links find them.
install(FILES ${PROJECT_SOURCE_DIR}/docs/sample-preview.png ${PROJECT_SOURCE_DIR}/docs/tilesmooth.sbatch
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_PACKAGE_NAME tilesmooth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Gaussian smoothing of tiled image volumes larger than memory")
set(CPACK_PACKAGE_DESCRIPTION
  "tilesmooth smooths gray or colour image volumes of 8-bit, 16-bit or 32-bit float samples, stored as a grid of TIFF, JPEG or PNG tiles listed in a grid description or as an OME-Zarr image: a separable Gaussian within each slice, then a Gaussian-weighted average across slices with optional outlier rejection and black exclusion. Its memory grows with the width of a slice and the number of workers, never with the depth of the volume, and it runs on many threads and, under MPI, over many nodes, with results bit-identical on every machine. With tilesmooth-preview, which draws a slice of a volume as a PNG picture, and tilesmooth-makevolume, which makes a synthetic sample volume.")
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
    "libc6 (>= 2.34), libgcc-s1, libstdc++6 (>= 12), libtbb12, libtiff6, libjpeg62-turbo, libpng16-16")
  if(TILESMOOTH_MPI)
    string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libopenmpi3")
  endif()
endif()
include(CPack)
