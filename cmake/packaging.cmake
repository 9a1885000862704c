# The licence in each part, and CPack's packages of the two install components: on Linux two
# .deb packages (cpack -G DEB), on Windows a ZIP of the command (cpack -G ZIP).
#
#   orvo-sync    COMPONENT command: bin/orvo-sync and what comes with it; depends on git
#   liborvo-dev  COMPONENT development: headers, the library, the CMake and pkg-config files
#
# Each .deb's other dependencies come from dpkg-shlibdeps (the dpkg-dev package); the
# development files need the fmt and tl-expected packages that the CMake package finds.
set(orvo_command_package orvo-sync)
set(orvo_development_package liborvo-dev)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT command)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT development)
else()
  # Where Debian's policy wants it: /usr/share/doc/<package>/copyright, one for each package.
  foreach(component command development)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${orvo_${component}_package}
            RENAME copyright COMPONENT ${component})
  endforeach()
endif()

set(ORVO_PACKAGE_CONTACT "The orvo authors" CACHE STRING
    "The maintainer named in the packages (Name <address>)")
set(CPACK_PACKAGE_NAME orvo)
set(CPACK_PACKAGE_VENDOR "The orvo authors")
set(CPACK_PACKAGE_CONTACT "${ORVO_PACKAGE_CONTACT}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL command development)
set(CPACK_COMPONENT_COMMAND_DISPLAY_NAME "orvo-sync command")
# The first line is the summary, the others the text below it.
string(CONCAT CPACK_COMPONENT_COMMAND_DESCRIPTION
    "pull a working copy's branch from origin on a schedule\n"
    "orvo-sync pulls the checked-out branch from origin without upstream tracking,\n"
    "repairs a rebase that an earlier pull left unfinished and records each pull's\n"
    "outcome and retry time, for a timer or a person.")
set(CPACK_COMPONENT_DEVELOPMENT_DISPLAY_NAME "orvo development files")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "C++20 library of the orvo working-copy sync\n"
    "The orvo::common library with its headers, its CMake package and its\n"
    "pkg-config file: run git under a time limit, pull a branch without upstream\n"
    "tracking and keep the sync record in settings.json.")

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMMAND_PACKAGE_NAME ${orvo_command_package})
set(CPACK_DEBIAN_COMMAND_PACKAGE_SECTION vcs)
set(CPACK_DEBIAN_COMMAND_PACKAGE_DEPENDS git)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${orvo_development_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libfmt-dev, libexpected-dev")
if(BUILD_SHARED_LIBS)
  # The linker cache learns of the library by dpkg's trigger.
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
endif()

# On Windows the ZIP holds the command and its licence: the executable is static (the toolchain
# links the C++ runtime in) and needs nothing beside it but git on the PATH.
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL command)
  set(CPACK_ARCHIVE_COMMAND_FILE_NAME ${orvo_command_package}-${PROJECT_VERSION}-win64)
else()
  set(CPACK_GENERATOR DEB)
endif()
include(CPack)
