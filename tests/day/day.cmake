# The operator's day: the real program on a desktop of its own (Xvfb, openbox, trayer) with a
# real Secret Service (gnome-keyring), the CRM stand-in and Chromium, in a network namespace of
# the test's own. Screenshots and the log of every step go to test-artifacts/day.
#
# The update step needs programs that trust a release key of the test's own: a key pair is
# made here once per build folder, and two programs are linked from the same libraries as
# dovrel, one with the project's version and one with the next patch version (the release).
if(NOT DOVREL_SHELL OR NOT TARGET crm-sim)
  return()
endif()
find_program(NODE_EXECUTABLE NAMES node nodejs REQUIRED)
find_program(OPENSSL_EXECUTABLE openssl REQUIRED)

set(day_dir ${CMAKE_BINARY_DIR}/day)
set(day_key ${day_dir}/release-key.pem)
file(MAKE_DIRECTORY ${day_dir})
if(NOT EXISTS ${day_key})
  execute_process(COMMAND ${OPENSSL_EXECUTABLE} genpkey -algorithm ed25519 -out ${day_key}
                  RESULT_VARIABLE rc)
  if(rc)
    message(FATAL_ERROR "day: release key could not be made")
  endif()
  file(CHMOD ${day_key} PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
# The raw 32-byte public key is the end of its DER form.
execute_process(COMMAND sh -c "'${OPENSSL_EXECUTABLE}' pkey -in '${day_key}' -pubout -outform DER | tail -c 32 | base64"
                OUTPUT_VARIABLE day_pub OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
if(rc OR NOT day_pub MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "day: public key could not be read from ${day_key}")
endif()

math(EXPR day_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(day_next_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${day_next_patch})
file(WRITE ${day_dir}/next-version ${day_next_version})
foreach(variant day:${PROJECT_VERSION} day-next:${day_next_version})
  string(REPLACE ":" ";" parts ${variant})
  list(GET parts 0 suffix)
  list(GET parts 1 version)
  add_executable(dovrel-${suffix} ${CMAKE_CURRENT_LIST_DIR}/day_program.cpp)
  target_link_libraries(dovrel-${suffix} PRIVATE dovrel_core dovrel_shell dovrel_headless)
  target_include_directories(dovrel-${suffix} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_definitions(dovrel-${suffix} PRIVATE DOVREL_DAY_VERSION="${version}"
                                                      DOVREL_DAY_RELEASE_KEY="${day_pub}")
endforeach()

# What a run with these programs has in its environment (the day test, the soak, the fault
# runs); each run adds its own artifacts folder.
set(day_env DOVREL_DAY_BIN=$<TARGET_FILE:dovrel-day>
            DOVREL_DAY_NEXT_BIN=$<TARGET_FILE:dovrel-day-next>
            DOVREL_DAY_NEXT_VERSION=${day_next_version}
            DOVREL_DAY_KEY=${day_key}
            CRMSIM_BIN=$<TARGET_FILE:crm-sim>)

add_test(NAME day
         COMMAND env DOVREL_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/day
                     DOVREL_TEST_OWNS=${day_key}
                 ${CMAKE_CURRENT_LIST_DIR}/../support/with-desktop --netns 10.77.0.1
                 ${CMAKE_CURRENT_LIST_DIR}/../support/with-keyring
                 env ${day_env} ${NODE_EXECUTABLE} --test ${CMAKE_CURRENT_LIST_DIR}/day.test.mjs
         WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
set_tests_properties(day PROPERTIES TIMEOUT 600 RESOURCE_LOCK desktop)
