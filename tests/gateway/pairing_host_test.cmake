# Pairs through the bridge host as a separate process.
target_compile_definitions(${name} PRIVATE DOVREL_BRIDGE_HOST="$<TARGET_FILE:bridge-host>")
add_dependencies(${name} bridge-host)
