# The shell's windows on a desktop of their own (shell_fixture.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cmake)
# Raising the call window once more under xfwm4 (without its compositor), a window manager that
# keeps other programs' windows from coming in front of the one the user works in.
add_test(NAME window_xfwm4_test
         COMMAND env GTEST_FILTER=Raise.* ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --no-tray
                 --wm xfwm4 --netns 10.77.0.1 $<TARGET_FILE:window_test>)
set_tests_properties(window_xfwm4_test PROPERTIES TIMEOUT 120 RESOURCE_LOCK desktop)
