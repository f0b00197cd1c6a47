# The program on a desktop of its own, in a network namespace of its own; the test makes the
# session bus (and the locked keyring) that the program sees.
add_dependencies(keyring_faults_test dovrel)
target_compile_definitions(keyring_faults_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>")
target_link_libraries(keyring_faults_test PRIVATE PkgConfig::LIBSECRET)
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.1)
set(DOVREL_TEST_TIMEOUT 300)
set(DOVREL_TEST_LOCK desktop)
