# GoogleTest, cross-built from Debian's googletest sources.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
if(NOT GTEST_SOURCE_DIR)
  set(GTEST_SOURCE_DIR /usr/src/googletest)
endif()
add_subdirectory(${GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# vorka_add_gtest(<target> SOURCES <files...> [LIBS <libs...>] [LABELS <labels...>]
#                 [WORKING_DIRECTORY <dir>] [RESOURCE_LOCK <name>] [CAPTURE_WINE_STDERR])
# A GoogleTest program run through Wine by CTest; tests are listed when CTest
# runs (so the build itself needs no Wine prefix). CAPTURE_WINE_STDERR: the
# tests run through testing/support/wine-stderr-log.sh, so that they can read
# what Wine writes on its Unix standard error for them and their children
# (event-log entries; see testing/support/wine_stderr.h).
function(vorka_add_gtest target)
  cmake_parse_arguments(T "CAPTURE_WINE_STDERR" "WORKING_DIRECTORY;RESOURCE_LOCK" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  if(T_CAPTURE_WINE_STDERR)
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR
      /bin/sh ${CMAKE_SOURCE_DIR}/testing/support/wine-stderr-log.sh)
  endif()
  target_link_libraries(${target} PRIVATE ${T_LIBS} vorka_testsupport gtest)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  if(props)
    set(props PROPERTIES ${props})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES WORKING_DIRECTORY ${T_WORKING_DIRECTORY} ${props})
endfunction()

