# The renderer prefix's mode and arguments; no application object, no desktop.
target_link_libraries(renderer_prefix_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 60)
