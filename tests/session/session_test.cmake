# The store is tested against a real Secret Service that the wrapper starts.
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
