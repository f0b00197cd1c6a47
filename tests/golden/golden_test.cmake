# The golden files beside the test; DOVREL_GOLDEN_WRITE=1 in the environment writes them anew.
target_compile_definitions(${name} PRIVATE DOVREL_GOLDEN_DIR="${dir}/data")
