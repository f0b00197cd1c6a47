# What every test of the Qt shell on a desktop shares: the program around the tests
# (shell_fixture.cpp, built once), on a desktop of its own (Xvfb, openbox, trayer, D-Bus) started
# by with-desktop inside a network namespace of the test's own that also holds the private
# address 10.77.0.1. Included by such a test's NAME_test.cmake, with `name` set.
if(NOT TARGET shell_fixture)
  add_library(shell_fixture OBJECT ${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cpp)
  target_link_libraries(shell_fixture PRIVATE dovrel_shell dovrel_testsupport GTest::gtest)
  target_include_directories(shell_fixture PRIVATE ${CMAKE_SOURCE_DIR}/tests)
endif()
target_link_libraries(${name} PRIVATE dovrel_shell shell_fixture)
set_target_properties(${name} PROPERTIES AUTOMOC ON)
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.1)
set(DOVREL_TEST_TIMEOUT 300)
# Virtual desktops take the first free display number: one at a time.
set(DOVREL_TEST_LOCK desktop)
