# The shell's tray icon on a desktop of its own (shell_fixture.cmake). A second run without a
# tray host checks the tray's availability alone.
include(${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cmake)
set(DOVREL_TEST_WRAPPER env GTEST_FILTER=-NoTray.* ${DOVREL_TEST_WRAPPER})
add_test(NAME tray_icon_notray_test
         COMMAND env GTEST_FILTER=NoTray.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --no-tray
                 $<TARGET_FILE:tray_icon_test>)
set_tests_properties(tray_icon_notray_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK desktop)
