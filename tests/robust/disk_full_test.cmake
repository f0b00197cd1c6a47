# A 256 KiB tmpfs mounted in a user and mount namespace of the test's own.
target_link_libraries(disk_full_test PRIVATE OpenSSL::SSL OpenSSL::Crypto)
set(DOVREL_TEST_WRAPPER unshare -rm sh -c
    "d=$(mktemp -d) && mount -t tmpfs -o size=256k dovrel-full \"$d\" && DOVREL_FULL_DIR=\"$d\" exec \"$0\" \"$@\"")
set(DOVREL_TEST_TIMEOUT 120)
