# Header-only libraries of the host's Debian packages as the imported targets that
# find_package gives on Linux: for the mingw-w64 cross build, and for consumers of its package,
# which have no mingw-w64 packages of them either. The headers are reached through a folder of
# links to just them: the host's whole /usr/include on the cross compiler's path would shadow
# the target's C library headers.
#
# orvo_host_header_targets(<folder for the links> <dependency>...), each dependency one of fmt
# (as header-only), tl-expected and nlohmann_json. A target that exists already is left alone.
set(ORVO_HOST_HEADERS /usr/include CACHE PATH "Where the host's fmt, tl and nlohmann headers are")

function(orvo_host_header_targets links)
  file(MAKE_DIRECTORY ${links})
  foreach(dependency ${ARGN})
    set(definitions "")
    if(dependency STREQUAL "fmt")
      set(target fmt::fmt)
      set(dir fmt)
      set(definitions FMT_HEADER_ONLY=1)
      set(package libfmt-dev)
    elseif(dependency STREQUAL "tl-expected")
      set(target tl::expected)
      set(dir tl)
      set(package libexpected-dev)
    elseif(dependency STREQUAL "nlohmann_json")
      set(target nlohmann_json::nlohmann_json)
      set(dir nlohmann)
      set(package nlohmann-json3-dev)
    else()
      message(FATAL_ERROR "orvo_host_header_targets: no rule for ${dependency}")
    endif()
    if(TARGET ${target})
      continue()
    endif()
    if(NOT EXISTS ${ORVO_HOST_HEADERS}/${dir})
      message(FATAL_ERROR "${ORVO_HOST_HEADERS}/${dir} is missing: install the Debian package "
                          "${package}")
    endif()
    file(CREATE_LINK ${ORVO_HOST_HEADERS}/${dir} ${links}/${dir} SYMBOLIC)
    add_library(${target} INTERFACE IMPORTED)
    set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${links})
    if(definitions)
      set_target_properties(${target} PROPERTIES INTERFACE_COMPILE_DEFINITIONS ${definitions})
    endif()
  endforeach()
endfunction()
