# Configures the project beside this file twice, without and with ORVO_BUILD_TOOLS.
# -DORVO_SOURCE=<orvo's source> -DSOURCE_DIR=<this folder> -DWORK_DIR=<scratch>
# -DGENERATOR=<our generator> [-DMAKE_PROGRAM=<its program>]
set(make_program "")
if(MAKE_PROGRAM)
  set(make_program "-DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}")
endif()
foreach(asked OFF ON)
  file(REMOVE_RECURSE "${WORK_DIR}")
  set(tools "")
  if(asked)
    set(tools -DORVO_BUILD_TOOLS=ON)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}" -G "${GENERATOR}"
                          ${make_program} "-DORVO_SOURCE=${ORVO_SOURCE}" -DEXPECT_COMMAND=${asked}
                          ${tools}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configure with the command asked ${asked} failed:\n${out}")
  endif()
  file(GLOB_RECURSE install_scripts "${WORK_DIR}/orvo/cmake_install.cmake")
  foreach(script ${install_scripts})
    file(READ "${script}" install_rules)
    if(install_rules MATCHES "file\\(INSTALL")
      message(FATAL_ERROR "orvo installs files, though the project did not ask (ORVO_INSTALL): "
                          "${script}")
    endif()
  endforeach()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
