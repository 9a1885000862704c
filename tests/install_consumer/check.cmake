# Installs the build into a fresh prefix, then configures, builds and runs the consumers: with
# CMake, and, where the package has a pkg-config file, with the compiler and pkg-config alone.
# A shared library must carry its SONAME and export the public interface only.
# -DBUILD_DIR=<our build> -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch>
# -DVERSION=<our version> -DLIBDIR=<our CMAKE_INSTALL_LIBDIR> -DWITH_COMMAND=<ON: orvo-sync built>
# -DGENERATOR=<our generator> [-DMAKE_PROGRAM=<its program>] -DCXX=<our compiler> [-DNM=<nm>]
# [-DCXX_FLAGS=<our compiler flags> -DLINKER_FLAGS=<our linker flags>]
# [-DTOOLCHAIN=<our toolchain file> -DEMULATOR=<our emulator, its words joined by |>
#  -DEXECUTABLE_SUFFIX=<.exe>]
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK_DIR}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${WORK_DIR}/prefix")
# Only the public headers, in a folder of the package's own.
file(GLOB_RECURSE headers RELATIVE "${WORK_DIR}/prefix" "${WORK_DIR}/prefix/*.h")
list(SORT headers)
set(public include/orvo/common/app_settings/app_settings.h include/orvo/common/export.h
    include/orvo/common/fatal.h include/orvo/common/git/git.h include/orvo/common/git/git_format.h
    include/orvo/common/orvo_common_export.h include/orvo/common/os/path.h
    include/orvo/common/sync/failure.h
    include/orvo/common/sync/schedule.h include/orvo/common/sync/sync.h
    include/orvo/common/sync/timestamp.h include/orvo/common/version.h)
if(NOT headers STREQUAL public)
  message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${public}")
endif()
# Every function that a public header declares at namespace scope (a line of its own at the left
# margin, by the format) carries the export mark; without it a shared build would not export it.
set(unmarked "")
foreach(header ${public})
  file(STRINGS "${WORK_DIR}/prefix/${header}" lines)
  foreach(line ${lines})
    set(other "^(ORVO_COMMON_EXPORT |template|struct|class|enum|inline|constexpr|using|namespace)")
    if(line MATCHES "^[A-Za-z_].*\\(" AND NOT line MATCHES "${other}")
      string(APPEND unmarked "\n  ${header}: ${line}")
    endif()
  endforeach()
endforeach()
if(unmarked)
  message(FATAL_ERROR "functions of the public headers without ORVO_COMMON_EXPORT "
                      "(common/export.h), which a shared library would not export:${unmarked}")
endif()
if(WITH_COMMAND AND NOT EXISTS "${WORK_DIR}/prefix/bin/orvo-sync${EXECUTABLE_SUFFIX}")
  message(FATAL_ERROR "the command is not installed as bin/orvo-sync${EXECUTABLE_SUFFIX}")
endif()
set(package_dir "${WORK_DIR}/prefix/${LIBDIR}/cmake/orvo")
if(NOT EXISTS "${package_dir}/orvoConfig.cmake")
  message(FATAL_ERROR "no CMake package in ${LIBDIR}/cmake/orvo")
endif()
# Until 1.0 a minor version may change the interface: the package answers a request for its
# major and minor version, and no other.
string(REPLACE "." ";" ours "${VERSION}")
list(GET ours 0 major)
list(GET ours 1 minor)
math(EXPR next_minor "${minor} + 1")
math(EXPR next_major "${major} + 1")
set(requests ${major}.${minor}:TRUE ${VERSION}:TRUE ${major}.${next_minor}:FALSE ${next_major}.0:FALSE)
if(minor GREATER 0)
  math(EXPR previous_minor "${minor} - 1")
  list(APPEND requests ${major}.${previous_minor}:FALSE)
endif()
foreach(request ${requests})
  string(REPLACE ":" ";" request "${request}")
  list(GET request 0 PACKAGE_FIND_VERSION)
  list(GET request 1 expected)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}.0")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
  unset(PACKAGE_VERSION_COMPATIBLE)
  include("${package_dir}/orvoConfigVersion.cmake")
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
    message(FATAL_ERROR "orvo ${PACKAGE_VERSION} for a request of ${PACKAGE_FIND_VERSION}: "
                        "compatible ${PACKAGE_VERSION_COMPATIBLE}, expected ${expected}")
  endif()
endforeach()

# A shared library: on Linux liborvo_common.so -> .so.<major>.<minor> (the SONAME) ->
# .so.<version>, on Windows bin/liborvo_common.dll with its import library. It exports the
# functions of the public headers and nothing of the library's own: no os or text layer, nothing
# the headers do not name. On Linux the C++ library's templates that the code instantiates for
# its own types (std::string's, say) are weak and exported by every C++ library.
set(libdir "${WORK_DIR}/prefix/${LIBDIR}")
set(shared_library FALSE)
set(real "")
if(EXISTS "${libdir}/liborvo_common.so")
  set(shared_library TRUE)
  set(soname liborvo_common.so.${major}.${minor})
  file(READ_SYMLINK "${libdir}/liborvo_common.so" link)
  file(READ_SYMLINK "${libdir}/${soname}" real)
  if(NOT link STREQUAL soname OR NOT real STREQUAL "liborvo_common.so.${VERSION}")
    message(FATAL_ERROR "liborvo_common.so -> ${link}, ${soname} -> ${real}")
  endif()
  execute_process(COMMAND ${NM} -D --defined-only -C "${libdir}/${real}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE symbols ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} -D failed: ${error}")
  endif()
  execute_process(COMMAND readelf -d "${libdir}/${real}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "Library soname: \\[${soname}\\]")
    message(FATAL_ERROR "${real} has not the SONAME ${soname}:\n${dynamic}")
  endif()
elseif(EXISTS "${libdir}/liborvo_common.dll.a")
  set(shared_library TRUE)
  set(real liborvo_common.dll)
  if(NOT EXISTS "${WORK_DIR}/prefix/bin/${real}")
    message(FATAL_ERROR "an import library, but no bin/${real}")
  endif()
  # What the import library imports is what the DLL exports: its __imp_ entries, demangled.
  execute_process(COMMAND ${NM} --defined-only "${libdir}/liborvo_common.dll.a"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE imports ERROR_VARIABLE error)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed: ${error}")
  endif()
  string(REGEX MATCHALL " I __imp_[^\n]+" imports "${imports}")
  list(TRANSFORM imports REPLACE "^ I __imp_" "")
  find_program(CXXFILT c++filt REQUIRED)
  execute_process(COMMAND ${CXXFILT} ${imports} OUTPUT_VARIABLE demangled)
  string(REPLACE "\n" ";" demangled "${demangled}")
  list(TRANSFORM demangled PREPEND "0 T ")
  list(JOIN demangled "\n" symbols)
endif()
if(shared_library)
  set(header_text "")
  foreach(header ${public})
    file(READ "${WORK_DIR}/prefix/${header}" text)
    string(APPEND header_text "${text}")
  endforeach()
  string(REPLACE "\n" ";" symbols "${symbols}")
  set(exported 0)
  set(wrong "")
  foreach(line ${symbols})
    if(NOT line MATCHES "^[0-9a-f]+ ([A-Za-z]) (.+)$")
      continue()
    endif()
    set(kind "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "^(typeinfo name|typeinfo|vtable|VTT|guard variable) for " "" entity "${name}")
    # A template function's name starts with its return type.
    if(entity MATCHES "^([a-z][a-z ]* )?(std|__gnu_cxx)::" AND kind MATCHES "^[WVu]$")
      continue()
    endif()
    # fmt's formatter of GitError (common/git/git_format.h).
    if(entity MATCHES "^fmt::[a-z0-9_:]*formatter<std::variant<orvo::git::SpawnFailed")
      math(EXPR exported "${exported} + 1")
      continue()
    endif()
    string(REGEX REPLACE "\\(.*" "" qualified "${entity}")
    string(REGEX REPLACE "\\[abi:[a-z0-9]+\\]" "" qualified "${qualified}")
    string(REGEX REPLACE ".*::" "" simple "${qualified}")
    string(FIND "${header_text}" "${simple}" found)
    if(NOT qualified MATCHES "^orvo::(git|sync|app_settings|os)::[A-Za-z_]" AND
       NOT qualified STREQUAL "orvo::FatalError" OR entity MATCHES "anonymous namespace" OR
       simple STREQUAL "" OR found EQUAL -1)
      string(APPEND wrong "\n  ${kind} ${name}")
    else()
      math(EXPR exported "${exported} + 1")
    endif()
  endforeach()
  if(wrong OR exported EQUAL 0)
    message(FATAL_ERROR "${real} exports ${exported} symbols of the public interface and these, "
                        "which are not of it:${wrong}")
  endif()
endif()

set(cross "")
set(emulator "")
if(TOOLCHAIN)
  # A cross compiler searches its own root for packages, never a prefix of the host's: the
  # package is named by its folder, as a consumer of a cross-built install names it.
  set(cross "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dorvo_DIR=${package_dir}")
  string(REPLACE "|" ";" emulator "${EMULATOR}")
endif()
# On a distribution that keeps 64-bit libraries in lib64, CMake searches it; on Debian it does
# not, so the consumer is told to, as it would be there.
set(lib_suffix "")
if(LIBDIR STREQUAL "lib64")
  file(WRITE "${WORK_DIR}/lib64.cmake" "set_property(GLOBAL PROPERTY FIND_LIBRARY_USE_LIB64_PATHS ON)\n")
  set(lib_suffix "-DCMAKE_PROJECT_INCLUDE=${WORK_DIR}/lib64.cmake")
endif()
set(make_program "")
if(MAKE_PROGRAM)
  set(make_program "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
# A consumer must not need nlohmann-json: none of our public headers includes it.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}" ${make_program}
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    "-DORVO_REQUEST=${major}.${minor}" ${lib_suffix}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" ${cross})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
if(real STREQUAL "liborvo_common.dll")
  # Beside the programs, where Windows looks for a DLL first.
  file(COPY "${WORK_DIR}/prefix/bin/${real}" DESTINATION "${WORK_DIR}/build")
endif()
run(${emulator} "${WORK_DIR}/build/consumer${EXECUTABLE_SUFFIX}")
run(${emulator} "${WORK_DIR}/build/own_headers_consumer${EXECUTABLE_SUFFIX}")
# The library's FatalError, thrown inside it, is caught by its type in the consumer: a home
# directory below a regular file cannot be made.
set(unmakeable_home "${WORK_DIR}/build/CMakeCache.txt/home")
if(EMULATOR)
  set(unmakeable_home "Z:${unmakeable_home}")
endif()
run(${CMAKE_COMMAND} -E env "ORVO_HOME=${unmakeable_home}"
    ${emulator} "${WORK_DIR}/build/consumer${EXECUTABLE_SUFFIX}" --catch-fatal)

# With the compiler and pkg-config alone, as a build without CMake does.
set(pc_dir "${libdir}/pkgconfig")
if(EXISTS "${pc_dir}/orvo-common.pc")
  find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
  set(static "")
  if(NOT shared_library)
    set(static --static)
  endif()
  set(ENV{PKG_CONFIG_PATH} "${pc_dir}")
  execute_process(COMMAND ${PKG_CONFIG} --modversion orvo-common OUTPUT_VARIABLE pc_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT pc_version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config says orvo-common ${pc_version}, expected ${VERSION}")
  endif()
  execute_process(COMMAND ${PKG_CONFIG} ${static} --cflags --libs orvo-common RESULT_VARIABLE rc
                  OUTPUT_VARIABLE pc_flags ERROR_VARIABLE error OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config orvo-common failed: ${error}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINKER_FLAGS}")
  file(MAKE_DIRECTORY "${WORK_DIR}/pkg-config")
  set(pc_consumer "${WORK_DIR}/pkg-config/consumer")
  run(${CXX} -std=c++20 ${cxx_flags} "-DORVO_PACKAGE_VERSION=\"${VERSION}\""
      "${SOURCE_DIR}/consumer.cpp" -o "${pc_consumer}" ${pc_flags})
  run(${CMAKE_COMMAND} -E env "LD_LIBRARY_PATH=${libdir}" "${pc_consumer}")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
