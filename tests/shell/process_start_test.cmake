# The process's start on the platform and the engine's command line; no application object, no
# desktop.
target_link_libraries(process_start_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 60)
