# The dependencies of the Windows cross build, as the targets find_package gives on Linux.
#
# fmt (header-only), nlohmann-json and tl-expected are header libraries of the host's Debian
# packages. Their headers are reached through a folder of links to just them: the host's whole
# /usr/include on the cross compiler's path would shadow the target's C library headers.
# GoogleTest is built for the target from Debian's googletest source package.
set(ORVO_HOST_HEADERS /usr/include CACHE PATH "Where the host's fmt, tl and nlohmann headers are")
set(ORVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

set(orvo_header_links ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${orvo_header_links})
foreach(dir fmt tl nlohmann)
  if(NOT EXISTS ${ORVO_HOST_HEADERS}/${dir})
    message(FATAL_ERROR "${ORVO_HOST_HEADERS}/${dir} is missing: install the Debian packages "
                        "libfmt-dev, libexpected-dev and nlohmann-json3-dev")
  endif()
  file(CREATE_LINK ${ORVO_HOST_HEADERS}/${dir} ${orvo_header_links}/${dir} SYMBOLIC)
endforeach()

add_library(fmt::fmt INTERFACE IMPORTED)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${orvo_header_links}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(tl::expected INTERFACE IMPORTED)
set_target_properties(tl::expected PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${orvo_header_links})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${orvo_header_links})

if(ORVO_BUILD_TESTS)
  if(NOT EXISTS ${ORVO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${ORVO_GOOGLETEST_SOURCE} is missing: install the Debian package googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Built in this build's folder, so ninja rebuilds it only when the build folder is new.
  add_subdirectory(${ORVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
