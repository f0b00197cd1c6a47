# The call window page (assets/call.html) in headless Chromium against the bridge host: Node's
# test runner with playwright-core, like the end-to-end test. Screenshots of the main views go to
# test-artifacts/pages in the build folder.
if(TARGET bridge-host)
  find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
  add_test(NAME pages
           COMMAND ${CMAKE_COMMAND} -E env
                   BRIDGE_HOST_BIN=$<TARGET_FILE:bridge-host>
                   DOVREL_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/pages
                   ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_SOURCE_DIR}/pages/call.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(pages PROPERTIES TIMEOUT 300)
endif()
