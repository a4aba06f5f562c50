# Debian packages with CPack (`make package`): `pthread-kit`, the programs, the shared barrier
# library, the chaos injector, the example races and the man pages; and `pthread-kit-dev`, the
# headers, the static library and the CMake and pkg-config files.
set(PTK_MAINTAINER "pthread-kit developers <pthread-kit@example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_PACKAGE_NAME pthread-kit)
set(CPACK_PACKAGE_VENDOR "pthread-kit")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${PTK_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${PTK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
# The shared library's shlibs entry and an ldconfig trigger, as Debian asks, instead of CPack's
# maintainer scripts that call ldconfig themselves.
set(PTK_DEB_CONTROL ${PROJECT_BINARY_DIR}/deb/control)
file(WRITE ${PTK_DEB_CONTROL}/shlibs
     "libptk_barrier ${PTK_BARRIER_SOVERSION} pthread-kit (>= ${PROJECT_VERSION})\n")
file(WRITE ${PTK_DEB_CONTROL}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PTK_DEB_CONTROL}/shlibs ${PTK_DEB_CONTROL}/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME pthread-kit)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION devel)
# pthread_grade builds a learner's sources with it, and boxes learner code with bubblewrap.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "g++, bubblewrap")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME pthread-kit-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "pthread-kit (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "POSIX-thread synchronisation programs and a reusable barrier
pthread-kit shows POSIX-thread synchronisation done right, around one
reusable two-phase barrier: race_sim runs a turtle-and-hare race in
lock-stepped time units on five threads; barrier_sum, barrier_pingpong and
lock_counters are fixed exercises; race_check checks suites of race files
against any race_sim, with diffs, repeats under schedule chaos, a controlled
scheduler that finds, replays and shrinks a failing interleaving, CI reports
and charts; race_lint says where and why a race file is wrong;
pthread_grade grades a learner's whole submission of the exercises, or a
class, Part by Part, with a rubric and Gradescope, JUnit, CSV and HTML
reports.
.
This package holds the programs, the shared barrier library, the preload
(tracer, schedule-chaos injector and controlled scheduler), the example races
and the manual pages.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "reusable two-phase barrier on POSIX threads - development files
pthread-kit's two-phase barrier lets a fixed number of threads meet use after
use with no re-initialisation, and its checked lock and condition wrappers
end the process with a message on misuse.
.
This package holds the headers, the static library, and the CMake package
and pkg-config files to build against them.")

# Debian wants a copyright file and a changelog in every package's documentation folder.
set(PTK_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/deb/changelog.gz)
add_custom_command(OUTPUT ${PTK_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/deb
  COMMAND ${PTK_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/doc/changelog > ${PTK_DEB_CHANGELOG}
  DEPENDS ${PROJECT_SOURCE_DIR}/doc/changelog VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${PTK_DEB_CHANGELOG})
install(FILES ${PTK_DEB_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)
install(FILES doc/copyright ${PTK_DEB_CHANGELOG}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/pthread-kit-dev COMPONENT dev)

include(CPack)
