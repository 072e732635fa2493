# The documentation, installed flat into VORN_DOCDIR (share/doc/vorn-cam),
# the examples into examples/ there. Expects VORN_DOCDIR (the root).
#
# Each file's place in the source tree and its name there. The Markdown
# files' links are written for the source tree; the installed copies have
# them rewritten for these names, and a link to a file that is not
# installed (the benchmark results) becomes its text.
file(GLOB vorn_docs CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/docs/*.md)
set(vorn_doc_places README.md=README.md sim/README.md=sim.md LICENSE=LICENSE
  docs/screenshot.png=screenshot.png
  docs/examples/grab_one.py=examples/grab_one.py
  contrib/udev/99-vorn-cam.rules=examples/99-vorn-cam.rules)
if(TARGET vorn_cam_serve)
  list(APPEND vorn_doc_places contrib/systemd/vorn-cam-serve@.service=examples/vorn-cam-serve@.service)
endif()
foreach(doc ${vorn_docs})
  get_filename_component(name ${doc} NAME)
  list(APPEND vorn_doc_places ${doc}=${name})
endforeach()

set(vorn_installed_docs)
foreach(place ${vorn_doc_places})
  string(REPLACE "=" ";" place ${place})
  list(GET place 0 from)
  list(GET place 1 to)
  set(vorn_doc_place_${from} ${to})
  if(from MATCHES "[.]md$")
    list(APPEND vorn_installed_docs ${from})
  endif()
endforeach()

foreach(doc ${vorn_installed_docs})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${doc})
  file(READ ${PROJECT_SOURCE_DIR}/${doc} text)
  get_filename_component(doc_dir ${doc} DIRECTORY)
  get_filename_component(installed_dir ${vorn_doc_place_${doc}} DIRECTORY)
  string(REGEX MATCHALL "\\[[^]]*\\]\\([^)]*\\)" links "${text}")
  list(REMOVE_DUPLICATES links)
  foreach(link ${links})
    string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\1" label "${link}")
    string(REGEX REPLACE "^\\[([^]]*)\\]\\(([^)]*)\\)$" "\\2" target "${link}")
    string(REGEX MATCH "#.*" anchor "${target}")
    string(REGEX REPLACE "#.*" "" target "${target}")
    if(target STREQUAL "" OR target MATCHES "^[a-z]+:")
      continue()
    endif()
    get_filename_component(target_path ${PROJECT_SOURCE_DIR}/${doc_dir}/${target} ABSOLUTE)
    file(RELATIVE_PATH target_path ${PROJECT_SOURCE_DIR} ${target_path})
    if(DEFINED vorn_doc_place_${target_path})
      file(RELATIVE_PATH installed_target /${installed_dir} /${vorn_doc_place_${target_path}})
      if(label STREQUAL target)
        set(label ${installed_target})
      endif()
      string(REPLACE "${link}" "[${label}](${installed_target}${anchor})" text "${text}")
    else()
      string(REPLACE "!${link}" "${label}" text "${text}")
      string(REPLACE "${link}" "${label}" text "${text}")
    endif()
  endforeach()
  # Written only when it changes, so that a configure run reinstalls nothing.
  file(WRITE ${PROJECT_BINARY_DIR}/doc/${vorn_doc_place_${doc}}.new "${text}")
  configure_file(${PROJECT_BINARY_DIR}/doc/${vorn_doc_place_${doc}}.new
    ${PROJECT_BINARY_DIR}/doc/${vorn_doc_place_${doc}} COPYONLY)
  install(FILES ${PROJECT_BINARY_DIR}/doc/${vorn_doc_place_${doc}} DESTINATION ${VORN_DOCDIR}/${installed_dir})
endforeach()
install(FILES LICENSE docs/screenshot.png DESTINATION ${VORN_DOCDIR})
install(FILES contrib/udev/99-vorn-cam.rules DESTINATION ${VORN_DOCDIR}/examples)
install(PROGRAMS docs/examples/grab_one.py DESTINATION ${VORN_DOCDIR}/examples)

# The server's unit names the program where it is installed (ExecStart=,
# ExecPaths= and a comment), and the folder of libvorncam, which it links
# (ExecPaths=), which only the install step knows: cpack installs with the
# package's prefix under a DESTDIR, cmake --install --prefix with another.
if(TARGET vorn_cam_serve)
  install(CODE "
    set(bindir \"${CMAKE_INSTALL_BINDIR}\")
    if(NOT IS_ABSOLUTE \"\${bindir}\")
      set(bindir \"\${CMAKE_INSTALL_PREFIX}/\${bindir}\")
    endif()
    set(libdir \"${CMAKE_INSTALL_LIBDIR}\")
    if(NOT IS_ABSOLUTE \"\${libdir}\")
      set(libdir \"\${CMAKE_INSTALL_PREFIX}/\${libdir}\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/contrib/systemd/vorn-cam-serve@.service\" unit)
    string(REPLACE \"/usr/local/bin/\" \"\${bindir}/\" unit \"\${unit}\")
    string(REPLACE \" /usr/local/lib \" \" \${libdir} \" unit \"\${unit}\")
    string(REPLACE \"from /usr/local/lib;\" \"from \${libdir};\" unit \"\${unit}\")
    set(to \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VORN_DOCDIR}/examples/vorn-cam-serve@.service\")
    message(STATUS \"Installing: \${to}\")
    file(WRITE \"\${to}\" \"\${unit}\")
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${to}\")
  ")
endif()
