# The badge module is not part of the core bundle that every test links.
target_link_libraries(${name} PRIVATE dovrel_badge)
target_compile_definitions(${name} PRIVATE DOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
