# The end-to-end test: crm-sim, bridge-host and headless Chromium (Node's test runner with
# playwright-core), only when the bridge host is part of the build.
if(NOT TARGET bridge-host OR NOT TARGET crm-sim)
  return()
endif()
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
add_test(NAME e2e
         COMMAND ${CMAKE_COMMAND} -E env
                 CRMSIM_BIN=$<TARGET_FILE:crm-sim>
                 BRIDGE_HOST_BIN=$<TARGET_FILE:bridge-host>
                 ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/e2e.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(e2e PROPERTIES TIMEOUT 300)
