# The real program on a desktop of its own whose portal answers for the dark preference (the GTK
# backend, from gsettings), in a network namespace and with a Secret Service of its own.
add_dependencies(dark_preference_test dovrel)
target_compile_definitions(dark_preference_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>")
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.1
    ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
set(DOVREL_TEST_TIMEOUT 180)
# Virtual desktops take the first free display number: one at a time.
set(DOVREL_TEST_LOCK desktop)
