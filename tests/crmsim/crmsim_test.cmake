# The test starts the crm-sim program; it finds it through CRMSIM_BIN.
set(DOVREL_TEST_WRAPPER ${CMAKE_COMMAND} -E env CRMSIM_BIN=$<TARGET_FILE:crm-sim>)
add_dependencies(crmsim_test crm-sim)
target_link_libraries(crmsim_test PRIVATE OpenSSL::Crypto)
