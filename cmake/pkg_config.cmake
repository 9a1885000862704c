# orvo-common.pc, for consumers without CMake. Found relative to where it lies (pcfiledir), so
# that an install under another prefix (cmake --install --prefix, a package's root) stays right.
# fmt is a requirement for common/git/git_format.h and, in a static build, for the link.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(orvo_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  set(orvo_pc_libdir "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(orvo_pc_includedir "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH orvo_pc_up "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" orvo_pc_up "${orvo_pc_up}")
  set(orvo_pc_prefix "\${pcfiledir}/${orvo_pc_up}")
  set(orvo_pc_libdir "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(orvo_pc_includedir "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# What a static library's consumer links besides: the thread library, where it is one of its own.
set(orvo_pc_libs_private "")
if(CMAKE_THREAD_LIBS_INIT)
  set(orvo_pc_libs_private "Libs.private: ${CMAKE_THREAD_LIBS_INIT}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-common.pc.in
               ${PROJECT_BINARY_DIR}/generated/orvo-common.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/orvo-common.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
