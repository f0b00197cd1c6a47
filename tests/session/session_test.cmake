# The store is tested against a real Secret Service that the wrapper starts.
set(DOVREL_TEST_WRAPPER ${CMAKE_CURRENT_LIST_DIR}/with-keyring)
