# The shell's pages on a desktop of their own (shell_fixture.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cmake)

# The welcome page in headless Chromium (Node's test runner with playwright-core).
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
add_test(NAME welcome_page
         COMMAND ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/../pages/welcome.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(welcome_page PROPERTIES TIMEOUT 120)
