# The Qt shell on a desktop of its own (Xvfb, openbox, trayer, D-Bus), started by with-desktop
# inside a network namespace of the test's own that also holds the private address 10.77.0.1.
# A second run without a tray host checks the tray's availability alone.
target_link_libraries(shell_test PRIVATE dovrel_shell)
set_target_properties(shell_test PROPERTIES AUTOMOC ON)
set(DOVREL_TEST_WRAPPER env GTEST_FILTER=-NoTray.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop
    --netns 10.77.0.1)
set(DOVREL_TEST_TIMEOUT 300)
# Virtual desktops take the first free display number: one at a time.
set(DOVREL_TEST_LOCK desktop)
add_test(NAME shell_notray_test
         COMMAND env GTEST_FILTER=NoTray.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --no-tray
                 $<TARGET_FILE:shell_test>)
set_tests_properties(shell_notray_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK desktop)
# Raising the call window once more under xfwm4 (without its compositor), a window manager that
# keeps other programs' windows from coming in front of the one the user works in.
add_test(NAME shell_xfwm4_test
         COMMAND env GTEST_FILTER=Raise.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --no-tray
                 --wm xfwm4 --netns 10.77.0.1 $<TARGET_FILE:shell_test>)
set_tests_properties(shell_xfwm4_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK desktop)

# The welcome page in headless Chromium (Node's test runner with playwright-core).
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
add_test(NAME welcome_page
         COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/../pages/welcome.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(welcome_page PROPERTIES TIMEOUT 120)
