# Thousands of connections and tens of thousands of messages; longer with DOVREL_LONG=1.
set(DOVREL_TEST_TIMEOUT 600)
