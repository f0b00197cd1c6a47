# The environment helpers of the Qt shell; no application object, no desktop.
target_link_libraries(environment_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 60)
