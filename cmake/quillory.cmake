# Shared helpers for the project's CMake files.

# Sources of one folder for this platform: foo_windows.cpp only on Windows,
# foo_posix.cpp everywhere else.
function(quillory_platform_sources out dir)
  file(GLOB all CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(kept)
  foreach(f ${all})
    if(WIN32 AND f MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND f MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# quillory_library(<name> <folder> [DEPS libs...]): a static library from
# <folder>/src with public headers in <folder>/include.
function(quillory_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  quillory_platform_sources(srcs ${dir}/src)
  if(NOT srcs)
    # A library whose sources are still to come.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${dir}/include)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# quillory_test(<name> SOURCES files... DEPS libs...): one GoogleTest binary,
# its cases registered with CTest. A cross-built program is one CTest entry,
# run through the emulator (Wine): discovering its cases would run it at
# build time.
function(quillory_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(CMAKE_CROSSCOMPILING)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    if(ARG_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${ARG_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ${ARG_PROPERTIES}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
endfunction()

# Includes every sub-folder of the current one that has a CMakeLists.txt,
# except those named after SKIP (added by the caller itself).
function(quillory_add_subfolders)
  cmake_parse_arguments(ARG "" "" "SKIP" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    get_filename_component(name ${child} NAME)
    if(name IN_LIST ARG_SKIP)
      continue()
    endif()
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
