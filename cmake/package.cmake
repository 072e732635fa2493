# The programs, their manual pages and their bash completion, installed
# under the prefix, and the Debian package of the whole install tree (cpack
# -G DEB in the build folder), its dependencies found by dpkg-shlibdeps.
# Expects VORN_PACKAGE_NAME and VORN_DOCDIR (the root).
#
# A part of the project that installs more (a library, a module) writes its
# own install rules beside its targets, and names a package it needs that
# dpkg-shlibdeps cannot see (an interpreter, say) in the Debian Depends:
#   set_property(GLOBAL APPEND PROPERTY VORN_DEBIAN_DEPENDS "python3 (>= 3.9)")
# before this file is included.
set(vorn_package_contact "Vorn-CAM PC software team <pc-software@vorn-cam.org>")
set(VORN_PACKAGE_CONTACT ${vorn_package_contact} CACHE STRING
  "The Maintainer of the Debian package: a name and <address>")
# Trees configured when the default had no address get the new default.
if(VORN_PACKAGE_CONTACT STREQUAL "Vorn-CAM PC software team")
  set(VORN_PACKAGE_CONTACT ${vorn_package_contact} CACHE STRING
    "The Maintainer of the Debian package: a name and <address>" FORCE)
endif()
# The package's Maintainer and its changelog's signature: dpkg and lintian
# want both parts.
if(NOT VORN_PACKAGE_CONTACT MATCHES "^[^<>]*[^<> ] <[^<>@ ]+@[^<>@ ]+[.][^<>@ ]+>$")
  message(FATAL_ERROR "VORN_PACKAGE_CONTACT \"${VORN_PACKAGE_CONTACT}\" is not a name and <address>")
endif()

set(vorn_programs vorn_cam_grab vorn_cam_serve vorn_board_sim)
if(TARGET vorn_cam_serial)
  list(PREPEND vorn_programs vorn_cam_serial)
endif()
install(TARGETS ${vorn_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages: every page is made (the tests render them all), the pages of
# the programs built are installed, compressed as Debian has them.
set(vorn_man_pages)
foreach(program vorn_cam_serial vorn_cam_grab vorn_board_sim vorn_cam_serve)
  configure_file(man/${program}.1.in ${PROJECT_BINARY_DIR}/man/${program}.1 @ONLY)
  if(${program} IN_LIST vorn_programs)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${program}.1.gz
      COMMAND gzip -9nkf ${program}.1
      DEPENDS ${PROJECT_BINARY_DIR}/man/${program}.1
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/man VERBATIM)
    list(APPEND vorn_man_pages ${PROJECT_BINARY_DIR}/man/${program}.1.gz)
  endif()
endforeach()
add_custom_target(vorn_man_pages ALL DEPENDS ${vorn_man_pages})
install(FILES ${vorn_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# One completion file for all programs, under each program's name, where
# bash-completion looks for it when the program's name is first completed.
foreach(program ${vorn_programs})
  install(FILES completion/vorn-cam DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
    RENAME ${program})
endforeach()

# What Debian has of every package: its copyright, and its changelog
# (compressed; a package without a separate upstream has changelog.gz).
configure_file(contrib/debian/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc VERBATIM)
add_custom_target(vorn_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES contrib/debian/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${VORN_DOCDIR})

set(CPACK_PACKAGE_NAME ${VORN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Vorn-CAM PC software team")
set(CPACK_PACKAGE_CONTACT ${VORN_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC-side reader of the Vorn-CAM camera board")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3-serial)
get_property(vorn_debian_depends GLOBAL PROPERTY VORN_DEBIAN_DEPENDS)
if(vorn_debian_depends)
  list(JOIN vorn_debian_depends ", " CPACK_DEBIAN_PACKAGE_DEPENDS)
endif()
# grab's captions load libgd when asked for (vorn::gd, CMakeLists.txt).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libgd3)
# The long description; CPack puts the summary above it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "vorn_cam_serial talks to the Vorn-CAM board over an RS-232 line (38400 bit/s,
8N1, RTS/CTS), configures its camera and shows each frame (2, 4 or 8-bit gray,
12 or 16-bit colour, or JPEG) in a window. vorn_cam_grab saves frames to
files, vorn_cam_serve serves them over HTTP (a page, an MJPEG stream and
snapshots), and vorn_board_sim simulates the board on a pseudo-terminal.")
include(CPack)
