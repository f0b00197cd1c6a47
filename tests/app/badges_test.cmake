target_compile_definitions(${name} PRIVATE DOVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
