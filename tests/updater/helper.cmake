# The small program that the installer tests put in place and start.
if(NOT TARGET dovrel_argv_helper)
  add_executable(dovrel_argv_helper ${CMAKE_CURRENT_LIST_DIR}/argv_helper.cpp)
endif()
add_dependencies(${name} dovrel_argv_helper)
target_compile_definitions(${name} PRIVATE DOVREL_ARGV_HELPER="$<TARGET_FILE:dovrel_argv_helper>")
