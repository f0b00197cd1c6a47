# The shell contract: this entry runs its cases over the shell without a screen (no desktop);
# shell_contract_qt_test runs the same cases over the Qt shell on a desktop of its own.
target_link_libraries(shell_contract_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 120)
add_test(NAME shell_contract_qt_test
         COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-desktop $<TARGET_FILE:shell_contract_test>
                 --qt)
# Virtual desktops take the first free display number: one at a time.
set_tests_properties(shell_contract_qt_test PROPERTIES TIMEOUT 180 RESOURCE_LOCK desktop)
