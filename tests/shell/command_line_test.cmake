# The program's command line, on the real program; nothing of it needs a display.
add_dependencies(command_line_test dovrel)
target_compile_definitions(command_line_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>")
set(DOVREL_TEST_TIMEOUT 120)
