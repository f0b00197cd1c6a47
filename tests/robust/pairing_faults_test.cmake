# Five gateway faults, one of which waits for the shortened claim deadline.
set(DOVREL_TEST_TIMEOUT 300)
