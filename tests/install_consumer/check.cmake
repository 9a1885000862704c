# Installs the build into a fresh prefix, then configures, builds and runs the consumers.
# -DBUILD_DIR=<our build> -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch>
# [-DCXX_FLAGS=<our compiler flags> -DLINKER_FLAGS=<our linker flags>]
# [-DTOOLCHAIN=<our toolchain file> -DEMULATOR=<our emulator, its words joined by |>
#  -DEXECUTABLE_SUFFIX=<.exe>]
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
set(public include/orvo/common/app_settings/app_settings.h include/orvo/common/fatal.h
    include/orvo/common/git/git.h include/orvo/common/git/git_format.h
    include/orvo/common/os/path.h include/orvo/common/sync/failure.h include/orvo/common/sync/schedule.h
    include/orvo/common/sync/sync.h
    include/orvo/common/sync/timestamp.h include/orvo/common/version.h)
if(NOT headers STREQUAL public)
  message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${public}")
endif()
if(NOT EXISTS "${WORK_DIR}/prefix/bin/orvo-sync${EXECUTABLE_SUFFIX}")
  message(FATAL_ERROR "the command is not installed as bin/orvo-sync${EXECUTABLE_SUFFIX}")
endif()
# Until 1.0 a minor version may change the interface: the package answers a request for its
# major and minor version, and no other.
file(GLOB version_file "${WORK_DIR}/prefix/lib*/cmake/orvo/orvoConfigVersion.cmake")
foreach(request 0.1:TRUE 0.1.0:TRUE 0.2:FALSE 1.0:FALSE)
  string(REPLACE ":" ";" request "${request}")
  list(GET request 0 PACKAGE_FIND_VERSION)
  list(GET request 1 expected)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}.0")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  list(GET parts 1 PACKAGE_FIND_VERSION_MINOR)
  list(GET parts 2 PACKAGE_FIND_VERSION_PATCH)
  unset(PACKAGE_VERSION_COMPATIBLE)
  include("${version_file}")
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL expected)
    message(FATAL_ERROR "orvo ${PACKAGE_VERSION} for a request of ${PACKAGE_FIND_VERSION}: "
                        "compatible ${PACKAGE_VERSION_COMPATIBLE}, expected ${expected}")
  endif()
endforeach()
set(cross "")
set(emulator "")
if(TOOLCHAIN)
  # A cross compiler searches its own root for packages, never a prefix of the host's: the
  # package is named by its folder, as a consumer of a cross-built install names it.
  set(cross "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" "-Dorvo_DIR=${WORK_DIR}/prefix/lib/cmake/orvo")
  string(REPLACE "|" ";" emulator "${EMULATOR}")
endif()
# A consumer must not need nlohmann-json: none of our public headers includes it.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}" ${cross})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run(${emulator} "${WORK_DIR}/build/consumer${EXECUTABLE_SUFFIX}")
run(${emulator} "${WORK_DIR}/build/own_headers_consumer${EXECUTABLE_SUFFIX}")
file(REMOVE_RECURSE "${WORK_DIR}")
