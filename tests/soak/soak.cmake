# The short working day (bench/soak.mjs in its short form) on the real program, with the day
# test's desktop, keyring and programs, in a network namespace of its own.
if(NOT DOVREL_SHELL OR NOT TARGET crm-sim OR NOT TARGET dovrel-day)
  return()
endif()
add_test(NAME soak_short
         COMMAND env DOVREL_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/soak_short
                     DOVREL_TEST_OWNS=${day_key}
                 ${CMAKE_CURRENT_LIST_DIR}/../support/with-desktop --netns 10.77.0.2
                 ${CMAKE_CURRENT_LIST_DIR}/../support/with-keyring
                 env ${day_env} ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/soak.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(soak_short PROPERTIES TIMEOUT 1800 RESOURCE_LOCK desktop)
