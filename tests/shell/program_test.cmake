# The program itself, on a desktop, in a network namespace and with a Secret Service of its own.
add_dependencies(program_test dovrel notice_server)
target_compile_definitions(program_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>"
                           DOVREL_NOTICE_SERVER="$<TARGET_FILE:notice_server>")
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.1
    ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
set(DOVREL_TEST_TIMEOUT 300)
# Virtual desktops take the first free display number: one at a time.
set(DOVREL_TEST_LOCK desktop)
