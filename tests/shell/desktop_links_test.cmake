# The program itself with the desktop's link handling and notification server: on a desktop of
# its own, in a network namespace of its own (the bridge's port is free), with the session bus
# and the Secret Service of with-keyring, where the test starts its own notification server.
add_dependencies(desktop_links_test dovrel notice_server)
target_compile_definitions(
  desktop_links_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>"
  DOVREL_NOTICE_SERVER="$<TARGET_FILE:notice_server>"
  DOVREL_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/packaging/linux/dovrel.desktop")
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.30
    ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
set(DOVREL_TEST_TIMEOUT 300)
set(DOVREL_TEST_LOCK desktop)
