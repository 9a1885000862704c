# Installs the build into a fresh prefix, then configures, builds and runs the consumer.
# -DBUILD_DIR=<our build> -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch>
# [-DCXX_FLAGS=<our compiler flags> -DLINKER_FLAGS=<our linker flags>]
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
    include/orvo/common/git/git.h include/orvo/common/sync/failure.h
    include/orvo/common/sync/schedule.h include/orvo/common/sync/sync.h
    include/orvo/common/sync/timestamp.h)
if(NOT headers STREQUAL public)
  message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${public}")
endif()
if(NOT EXISTS "${WORK_DIR}/prefix/bin/orvo-sync")
  message(FATAL_ERROR "the command is not installed as bin/orvo-sync")
endif()
# A consumer must not need nlohmann-json: none of our public headers includes it.
run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G Ninja
    "-DCMAKE_PREFIX_PATH=${WORK_DIR}/prefix" -DCMAKE_DISABLE_FIND_PACKAGE_nlohmann_json=ON
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/build")
run("${WORK_DIR}/build/consumer")
file(REMOVE_RECURSE "${WORK_DIR}")
