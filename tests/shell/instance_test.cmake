# No desktop and no wrapper: as root the cases that need a second user run.
target_link_libraries(instance_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 60)
