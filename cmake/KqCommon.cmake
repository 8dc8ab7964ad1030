# Shared build helpers of the project.

set(KQ_WARNINGS -Wall -Wextra)
# scripts/run-tests builds with KQ_WERROR, so that no warning enters the tree unseen.
if(KQ_WERROR)
  list(APPEND KQ_WARNINGS -Werror)
endif()
# Keep floating point reproducible between builds: no contraction, never fast-math.
set(KQ_CXX_FLAGS -ffp-contract=off)

# Code generation of the CPU build. Calls between functions of one shared library bind locally
# (-fno-semantic-interposition), so that kernels inline into the CPU device's thread loops while
# staying exported. On x86-64 the instruction set is a level every machine of the last decade has
# (popcnt, SSE4.2, no FMA, so results do not depend on the machine); KQ_CPU_ARCH asks for another.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-semantic-interposition KQ_HAS_NO_SEMANTIC_INTERPOSITION)
if(KQ_HAS_NO_SEMANTIC_INTERPOSITION)
  list(APPEND KQ_CXX_FLAGS -fno-semantic-interposition)
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(KQ_CPU_ARCH "x86-64-v2" CACHE STRING "-march of the CPU build on x86-64 (empty: the compiler's default)")
  if(KQ_CPU_ARCH)
    string(MAKE_C_IDENTIFIER "KQ_HAS_MARCH_${KQ_CPU_ARCH}" kq_arch_check)
    check_cxx_compiler_flag(-march=${KQ_CPU_ARCH} ${kq_arch_check})
    if(${kq_arch_check})
      list(APPEND KQ_CXX_FLAGS -march=${KQ_CPU_ARCH})
    endif()
  endif()
endif()

# kq_target_defaults(<target>): warnings and floating-point flags for a project target.
function(kq_target_defaults target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${KQ_WARNINGS} ${KQ_CXX_FLAGS}>
    $<$<COMPILE_LANGUAGE:C>:${KQ_WARNINGS} ${KQ_CXX_FLAGS}>)
endfunction()

# kq_gpu_sources(<target> <file.cu>...): adds CUDA sources to a target. With the CPU backend they
# are compiled as C++ against the CPU device; with the CUDA backend nvcc compiles them.
function(kq_gpu_sources target)
  target_sources(${target} PRIVATE ${ARGN})
  if(KQ_GPU_BACKEND STREQUAL "CPU")
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES LANGUAGE CXX)
  endif()
endfunction()

# kq_add_gtest(<name> LABELS <labels...> SOURCES <files...> LIBS <libs...> [ENV <k=v>...])
# One GoogleTest executable, its cases discovered into ctest with the given labels.
function(kq_add_gtest name)
  cmake_parse_arguments(T "" "" "LABELS;SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  kq_target_defaults(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  # The discovery script splits list-valued properties ("a;b" becomes two property names), so
  # the labels and the environment are set by a script that ctest reads after the discovered
  # tests: it walks the list of test names that the discovery leaves in <name>_TESTS.
  set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${props_file}
    "foreach(t IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${T_LABELS}\")\n")
  if(T_ENV)
    file(APPEND ${props_file} "  set_tests_properties(\"\${t}\" PROPERTIES ENVIRONMENT \"${T_ENV}\")\n")
  endif()
  file(APPEND ${props_file} "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
endfunction()

# kq_install_library(<target> HEADERS <files...> [DEPENDS <find_dependency arguments>...]
#                    [REQUIRES <pkg-config modules...>])
# Installs a shared library with its public headers (include/<target>/), a CMake package
# (find_package(<target>) gives <target>::<target>) and a pkg-config file. The package finds the
# DEPENDS packages (each item is one find_dependency argument list, e.g. "Eigen3 CONFIG"), the
# OpenCV modules that the target links (read once the directory is processed, so that modules
# linked further down count too) and the kq_gpu package installed beside it.
function(kq_install_library target)
  cmake_parse_arguments(L "" "" "HEADERS;DEPENDS;REQUIRES" ${ARGN})
  install(TARGETS ${target} EXPORT ${target}Targets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target})
  install(FILES ${L_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${target})
  install(EXPORT ${target}Targets NAMESPACE ${target}::
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/${target})
  # Host programs include the GPU platform's headers and call the runtime beside the library.
  target_link_libraries(${target} INTERFACE $<INSTALL_INTERFACE:kq_gpu::kq_npp>)
  string(REPLACE ";" "|" depends "${L_DEPENDS}")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _kq_install_library_packages [[${target}]]
    [[${depends}]] [[${L_REQUIRES}]])")
endfunction()

function(_kq_install_library_packages target depends requires)
  string(REPLACE "|" ";" depends "${depends}")
  get_target_property(links ${target} LINK_LIBRARIES)
  get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
  set(modules "")
  foreach(link IN LISTS links interface_links)
    string(REGEX MATCHALL "opencv_[a-z0-9]+" found "${link}")
    foreach(m IN LISTS found)
      string(REPLACE "opencv_" "" m "${m}")
      list(APPEND modules ${m})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES modules)
  if(modules)
    string(REPLACE ";" " " modules "${modules}")
    list(PREPEND depends "OpenCV REQUIRED ${modules}")
  endif()
  kq_write_package_files(${target} DEPENDS ${depends} REQUIRES ${requires} kq_gpu
    LIBS "-l${target}")
endfunction()

# kq_write_package_files(<package> [DEPENDS <find_dependency arguments>...]
#                        [REQUIRES <pkg-config modules...>] [CFLAGS <flags>] [LIBS <flags>])
# Writes and installs <package>Config.cmake (finding DEPENDS, then including
# <package>Targets.cmake), its version file and <package>.pc, whose prefix is found from the
# file's own place (${pcfiledir}), so that the installed tree can be moved.
function(kq_write_package_files package)
  cmake_parse_arguments(P "" "CFLAGS;LIBS" "DEPENDS;REQUIRES" ${ARGN})
  set(KQ_PACKAGE ${package})
  set(KQ_FIND_DEPENDENCIES "")
  foreach(dep IN LISTS P_DEPENDS)
    string(APPEND KQ_FIND_DEPENDENCIES "find_dependency(${dep})\n")
  endforeach()
  set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/${package})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/PackageConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${package}Config.cmake INSTALL_DESTINATION ${config_dir})
  write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${package}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${package}Config.cmake
    ${CMAKE_CURRENT_BINARY_DIR}/${package}ConfigVersion.cmake DESTINATION ${config_dir})

  set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  if(IS_ABSOLUTE "${pc_dir}")
    set(KQ_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    string(REGEX REPLACE "[^/]+" ".." up "${pc_dir}")
    set(KQ_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  string(REPLACE ";" " " KQ_PC_REQUIRES "${P_REQUIRES}")
  set(KQ_PC_CFLAGS "${P_CFLAGS}")
  set(KQ_PC_LIBS "${P_LIBS}")
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${package}.pc DESTINATION ${pc_dir})
endfunction()
