# Install rules: the programs, the barrier library (shared with a SOVERSION, and static), the
# public headers, the preload (sync_trace's tracer, the chaos injector and the controlled
# scheduler) in a private library folder, the example races, the man
# pages (gzipped), the docs, a relocatable CMake package and a pkg-config file. Every
# destination is relative to the prefix, so `cmake --install --prefix` and CPack work.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PTK_PACKAGE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/pthread-kit")
set(PTK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/pthread_kit")

install(TARGETS race_sim barrier_sum barrier_pingpong lock_counters
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
if(PTK_TOOLS)
  install(TARGETS race_check race_lint sync_trace pthread_grade
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
endif()
if(PTK_TOOLS)
  # race_check's helper, found relative to race_check like the preload.
  install(TARGETS race_check_shepherd RUNTIME DESTINATION ${PTK_PACKAGE_LIBDIR} COMPONENT runtime)
  # The box that pthread_grade compiles and runs learner code in: the launcher and the box's
  # first process, found the same way.
  install(TARGETS ptk_box ptk_box_init RUNTIME DESTINATION ${PTK_PACKAGE_LIBDIR} COMPONENT runtime)
  install(TARGETS ptk_confine LIBRARY DESTINATION ${PTK_PACKAGE_LIBDIR} COMPONENT runtime)
  # The preload: sync_trace's tracer, the chaos injector and the scheduler.
  install(TARGETS ptk_trace LIBRARY DESTINATION ${PTK_PACKAGE_LIBDIR} COMPONENT runtime)
  # Preloaded by race_check into each run: the program's standard output line-buffered.
  install(TARGETS ptk_run LIBRARY DESTINATION ${PTK_PACKAGE_LIBDIR} COMPONENT runtime)
endif()

install(TARGETS ptk_barrier_shared EXPORT pthread_kit_targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT dev)
install(TARGETS ptk_barrier_static ptk_checked_sync EXPORT pthread_kit_targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES 2_barrier/barrier.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pthread-kit
        COMPONENT dev)
# The wrappers in namespace pthread_kit, as <pthread-kit/checked_sync.hpp>.
install(FILES 3_race/checked_wrappers.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/pthread-kit
        RENAME checked_sync.hpp COMPONENT dev)

install(EXPORT pthread_kit_targets NAMESPACE pthread_kit:: DESTINATION ${PTK_CMAKE_DIR}
        FILE pthread_kitTargets.cmake COMPONENT dev)
configure_package_config_file(cmake/pthread_kitConfig.cmake.in
  ${PROJECT_BINARY_DIR}/pthread_kitConfig.cmake INSTALL_DESTINATION ${PTK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/pthread_kitConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/pthread_kitConfig.cmake
              ${PROJECT_BINARY_DIR}/pthread_kitConfigVersion.cmake
        DESTINATION ${PTK_CMAKE_DIR} COMPONENT dev)

# pkg-config: the prefix is found from the .pc file's own place, so the file stays right
# wherever the tree is installed; an absolute libdir or includedir is used as it is.
set(PTK_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PTK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(PTK_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH up "/base/${PTK_PC_DIR}" "/base")
  string(REGEX REPLACE "/$" "" up "${up}")
  set(PTK_PC_PREFIX "\${pcfiledir}/${up}")
  set(PTK_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(PTK_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(PTK_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(cmake/pthread-kit.pc.in ${PROJECT_BINARY_DIR}/pthread-kit.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/pthread-kit.pc DESTINATION ${PTK_PC_DIR} COMPONENT dev)

file(GLOB ptk_example_races ${PROJECT_SOURCE_DIR}/races/*.txt ${PROJECT_SOURCE_DIR}/races/*.out)
install(FILES ${ptk_example_races} DESTINATION ${CMAKE_INSTALL_DATADIR}/pthread-kit/races
        COMPONENT runtime)

# Man pages, gzipped as Debian asks; the exercise page is also reachable by the other names.
find_program(PTK_GZIP gzip REQUIRED)
set(ptk_pages race_sim.1 race_check.1 race_lint.1 sync_trace.1 pthread_grade.1 barrier_sum.1
  pthread_kit_barrier.3)
set(ptk_gzipped "")
foreach(page ${ptk_pages})
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${PTK_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
  list(APPEND ptk_gzipped ${gz})
  string(REGEX MATCH "[0-9]$" section "${page}")
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${ptk_gzipped})
foreach(alias barrier_pingpong lock_counters)
  install(CODE "
    set(dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
    file(CREATE_LINK barrier_sum.1.gz \"\${dir}/${alias}.1.gz\" SYMBOLIC)"
    COMPONENT runtime)
endforeach()

install(FILES README.md doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
