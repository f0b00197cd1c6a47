# The program itself, on a desktop, in a network namespace and with a Secret Service of its own.
add_dependencies(program_test dovrel notice_server tray_watcher)
target_compile_definitions(program_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>"
                           DOVREL_NOTICE_SERVER="$<TARGET_FILE:notice_server>"
                           DOVREL_TRAY_WATCHER="$<TARGET_FILE:tray_watcher>")
set(DOVREL_TEST_WRAPPER env GTEST_FILTER=-NoTray.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop
    --netns 10.77.0.1 ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
set(DOVREL_TEST_TIMEOUT 300)
# Virtual desktops take the first free display number: one at a time.
set(DOVREL_TEST_LOCK desktop)
# Once more on a desktop without a tray host: what the welcome page says then.
add_test(NAME program_notray_test
         COMMAND env GTEST_FILTER=NoTray.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --no-tray
                 --netns 10.77.0.1 ${CMAKE_SOURCE_DIR}/tests/support/with-keyring
                 $<TARGET_FILE:program_test>)
set_tests_properties(program_notray_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK desktop)
