# The desk's fault runs on the real program, with the day test's desktop, keyring and programs,
# each in a network namespace of its own: a CRM tab flooding the bridge while a call rings, and
# the whole program frozen with SIGSTOP for 40 s (with a periodic sync of a few seconds).
if(NOT DOVREL_SHELL OR NOT TARGET crm-sim OR NOT TARGET dovrel-day)
  return()
endif()
foreach(run flood_while_ringing:flood:10.77.0.20:0 frozen_desk:freeze:10.77.0.21:5)
  string(REPLACE ":" ";" parts ${run})
  list(GET parts 0 name)
  list(GET parts 1 file)
  list(GET parts 2 addr)
  list(GET parts 3 sync)
  set(sync_env "")
  if(sync)
    set(sync_env DOVREL_DAY_SYNC_SECONDS=${sync})
  endif()
  add_test(NAME ${name}
           COMMAND env DOVREL_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/${name}
                       DOVREL_TEST_OWNS=${day_key}
                   ${CMAKE_CURRENT_LIST_DIR}/../support/with-desktop --netns ${addr}
                   ${CMAKE_CURRENT_LIST_DIR}/../support/with-keyring
                   env ${day_env} ${sync_env} ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/${file}.test.mjs
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES TIMEOUT 1200 RESOURCE_LOCK desktop)
endforeach()
