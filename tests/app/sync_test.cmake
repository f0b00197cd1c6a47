# The sync talks to the CRM stand-in and a real Secret Service (the wrapper's own D-Bus session);
# the restart test starts bridge-host. In a network namespace of its own, whose loopback device
# also carries a private address for the gateways on plain http.
set(DOVREL_TEST_WRAPPER ${CMAKE_COMMAND} -E env CRMSIM_BIN=$<TARGET_FILE:crm-sim>
    BRIDGE_HOST_BIN=$<TARGET_FILE:bridge-host> DOVREL_TEST_PRIVATE_ADDR=10.77.0.2
    unshare -n sh -c "ip link set lo up && ip addr add 10.77.0.2/32 dev lo && exec \"$@\"" sh
    ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
add_dependencies(sync_test crm-sim bridge-host)
target_link_libraries(sync_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
