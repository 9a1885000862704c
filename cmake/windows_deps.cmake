# The dependencies of the Windows cross build, as the targets find_package gives on Linux.
#
# fmt (header-only), nlohmann-json and tl-expected are header libraries of the host's Debian
# packages (cmake/host_headers.cmake, which the installed package uses as well).
# GoogleTest is built for the target from Debian's googletest source package.
set(ORVO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for the target")

include(${CMAKE_CURRENT_LIST_DIR}/host_headers.cmake)
orvo_host_header_targets(${CMAKE_BINARY_DIR}/host-headers fmt tl-expected nlohmann_json)
set(ORVO_HOST_HEADER_DEPS ON)

if(ORVO_BUILD_TESTS)
  if(NOT EXISTS ${ORVO_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "${ORVO_GOOGLETEST_SOURCE} is missing: install the Debian package googletest")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Built in this build's folder, so ninja rebuilds it only when the build folder is new.
  add_subdirectory(${ORVO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
