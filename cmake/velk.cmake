# velk_library(NAME src...): a static library of the kit.
function(velk_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC PkgConfig::CUNIT Threads::Threads)
endfunction()

# velk_add_test(NAME SOURCES src... [LIBS lib...] [NO_CTEST])
#
# Declares a CUnit test program linked with the runner, the link-time
# wrappers and the named libraries, and registers it with CTest (unless
# NO_CTEST). The libraries call one another in both directions (the
# environment doubles log, the utilities allocate through the doubles), so
# they are linked as one group.
set(VELK_WRAPPED_FUNCTIONS
  calloc pthread_mutex_init pthread_mutexattr_init recvmsg sendmsg writev unlink)

# VELK_MEMCHECK: each program is also registered as NAME_memcheck, run under
# valgrind's memcheck, which fails it on any memory error or leak.
option(VELK_MEMCHECK "Also run every test program under valgrind" OFF)
if(VELK_MEMCHECK)
  find_program(VELK_VALGRIND valgrind REQUIRED)
endif()

function(velk_add_test name)
  cmake_parse_arguments(arg "NO_CTEST" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  list(JOIN arg_LIBS "," libs)
  if(libs)
    set(libs ",${libs}")
  endif()
  target_link_libraries(${name} PRIVATE "$<LINK_GROUP:RESCAN,velk_ut${libs}>")
  foreach(fn IN LISTS VELK_WRAPPED_FUNCTIONS)
    target_link_options(${name} PRIVATE "LINKER:--wrap=${fn}")
  endforeach()
  if(NOT arg_NO_CTEST)
    add_test(NAME ${name} COMMAND ${name})
    # A test that waits on a condition fails by time instead of hanging.
    set_tests_properties(${name} PROPERTIES TIMEOUT 60)
    if(VELK_MEMCHECK)
      add_test(NAME ${name}_memcheck COMMAND ${VELK_VALGRIND} -q --error-exitcode=99
        --leak-check=full $<TARGET_FILE:${name}>)
      set_tests_properties(${name}_memcheck PROPERTIES TIMEOUT 300)
    endif()
  endif()
endfunction()

# Sources whose checks must name the bare file, not its directory.
function(velk_bare_file_names)
  foreach(src IN LISTS ARGN)
    get_filename_component(abs ${src} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    set_property(SOURCE ${src} APPEND PROPERTY COMPILE_OPTIONS "-fmacro-prefix-map=${dir}/=")
  endforeach()
endfunction()
