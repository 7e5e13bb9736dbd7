# What `cmake --install` puts in place: the headers, the libraries gu and
# gusim, the default benches' objects, the programs, a CMake package and
# pkg-config files (the manual pages come from man/). Every installed path
# is relative to the prefix given at install time.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(GU_INSTALL_INCLUDE ${CMAKE_INSTALL_INCLUDEDIR}/gpibctl)
set(GU_INSTALL_CMAKE ${CMAKE_INSTALL_LIBDIR}/cmake/gpibctl)
set(GU_INSTALL_BENCHES ${CMAKE_INSTALL_LIBDIR}/gpibctl/gusim_default)

# Users' code includes the headers as the project's own does ("gu_c.h").
file(GLOB GU_LIB_HEADERS ${PROJECT_SOURCE_DIR}/lib/*.h)
file(GLOB GU_SIM_HEADERS ${PROJECT_SOURCE_DIR}/sim/*.h)
install(FILES ${GU_LIB_HEADERS} ${PROJECT_SOURCE_DIR}/lib/umigen.def ${GU_SIM_HEADERS}
        DESTINATION ${GU_INSTALL_INCLUDE})
install(FILES ${PROJECT_SOURCE_DIR}/lib/dev/dev.h ${PROJECT_SOURCE_DIR}/lib/dev/stream.h DESTINATION ${GU_INSTALL_INCLUDE}/dev)

target_compile_features(gu PUBLIC cxx_std_17)
install(TARGETS gu gusim EXPORT gpibctl-targets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${GU_INSTALL_INCLUDE})
# Every program of the build; the gateway and the file checker are left out
# of some builds, and so of their installs.
foreach(prog gpibtest gpib-shell gpib-gateway gpib-bench-check)
  if(TARGET ${prog})
    install(TARGETS ${prog} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(EXPORT gpibctl-targets NAMESPACE gpibctl:: DESTINATION ${GU_INSTALL_CMAKE})

# The default benches are served by static objects that nothing refers to:
# in an archive the linker would drop them. They are installed as objects,
# which a link always takes whole, under the names the build gives them.
install(FILES $<TARGET_OBJECTS:gusim_default> DESTINATION ${GU_INSTALL_BENCHES})
get_target_property(GU_BENCH_SOURCES gusim_default SOURCES)
set(GU_BENCH_OBJECTS)
foreach(src IN LISTS GU_BENCH_SOURCES)
  get_filename_component(name ${src} NAME)
  list(APPEND GU_BENCH_OBJECTS ${name}${CMAKE_CXX_OUTPUT_EXTENSION})
endforeach()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/gpibctl-config.cmake.in
  ${PROJECT_BINARY_DIR}/gpibctl-config.cmake
  INSTALL_DESTINATION ${GU_INSTALL_CMAKE}
  PATH_VARS GU_INSTALL_BENCHES)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/gpibctl-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/gpibctl-config.cmake ${PROJECT_BINARY_DIR}/gpibctl-config-version.cmake
        DESTINATION ${GU_INSTALL_CMAKE})

# pkg-config files find the prefix from their own place (pcfiledir).
file(RELATIVE_PATH GU_PC_TO_PREFIX /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
string(REGEX REPLACE "/$" "" GU_PC_TO_PREFIX "${GU_PC_TO_PREFIX}")
set(GU_PC_BENCH_OBJECTS)
foreach(obj IN LISTS GU_BENCH_OBJECTS)
  string(APPEND GU_PC_BENCH_OBJECTS " \${benchdir}/${obj}")
endforeach()
string(STRIP "${GU_PC_BENCH_OBJECTS}" GU_PC_BENCH_OBJECTS)
# gusim's instrument files need yaml-cpp in every link that takes gusim.
set(GU_PC_SIM_LIBS)
if(GU_BENCH_FILES)
  set(GU_PC_SIM_LIBS -lyaml-cpp)
endif()
foreach(pc gpibctl gpibctl-sim)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
