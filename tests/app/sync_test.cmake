# The sync talks to the CRM stand-in and a real Secret Service (the wrapper's own D-Bus session);
# the restart test starts bridge-host.
set(DOVREL_TEST_WRAPPER ${CMAKE_COMMAND} -E env CRMSIM_BIN=$<TARGET_FILE:crm-sim>
    BRIDGE_HOST_BIN=$<TARGET_FILE:bridge-host> ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
add_dependencies(sync_test crm-sim bridge-host)
target_link_libraries(sync_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
