# Installs the build tree into a private prefix and checks that the CPU device's test-only
# control header stays out of it and that the pkg-config files resolve there, with every
# requirement they list.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc})")
endif()

file(GLOB_RECURSE control ${PREFIX}/*/cpu_device_control.h)
if(control)
  message(FATAL_ERROR "the test-only control header is installed: ${control}")
endif()

find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
foreach(package kq_gpu fennick quillet)
  execute_process(COMMAND ${PKG_CONFIG} --print-errors --cflags --libs ${package}
    RESULT_VARIABLE rc OUTPUT_VARIABLE flags ERROR_VARIABLE errors)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config ${package}: ${errors}")
  endif()
  foreach(variable includedir libdir)
    execute_process(COMMAND ${PKG_CONFIG} --variable=${variable} ${package}
      OUTPUT_VARIABLE dir OUTPUT_STRIP_TRAILING_WHITESPACE)
    file(REAL_PATH "${dir}" dir)
    if(variable STREQUAL includedir)
      set(expected ${PREFIX}/${INCLUDEDIR}/${package})
    else()
      set(expected ${PREFIX}/${LIBDIR})
    endif()
    if(NOT dir STREQUAL expected OR NOT IS_DIRECTORY "${dir}")
      message(FATAL_ERROR "${package}.pc: ${variable} is ${dir}, not ${expected}")
    endif()
  endforeach()
  message(STATUS "${package}: ${flags}")
endforeach()
