# The Debian package made from this build's program (cpack over the build folder), checked with
# lintian and unpacked with dpkg-deb; its program runs on a desktop of its own, in a network
# namespace of its own (the bridge's port is free), with a Secret Service of its own.
add_dependencies(package_test dovrel)
target_compile_definitions(package_test PRIVATE DOVREL_CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake")
# Packing writes the install manifest into the build folder, which the test user may not.
set(DOVREL_TEST_WRAPPER env DOVREL_TEST_OWNS=${CMAKE_BINARY_DIR}/install_manifest.txt
    ${CMAKE_SOURCE_DIR}/tests/support/with-desktop --netns 10.77.0.1
    ${CMAKE_SOURCE_DIR}/tests/support/with-keyring)
set(DOVREL_TEST_TIMEOUT 600)
set(DOVREL_TEST_LOCK desktop)
