# velk_add_test(NAME SOURCES src... [LIBS lib...] [NO_CTEST])
#
# Declares a CUnit test program linked with the kit's libraries and the
# link-time wrappers, and registers it with CTest (unless NO_CTEST).
set(VELK_WRAPPED_FUNCTIONS
  calloc pthread_mutex_init pthread_mutexattr_init recvmsg sendmsg writev unlink)

function(velk_add_test name)
  cmake_parse_arguments(arg "NO_CTEST" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} velk)
  foreach(fn IN LISTS VELK_WRAPPED_FUNCTIONS)
    target_link_options(${name} PRIVATE "LINKER:--wrap=${fn}")
  endforeach()
  if(NOT arg_NO_CTEST)
    add_test(NAME ${name} COMMAND ${name})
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
