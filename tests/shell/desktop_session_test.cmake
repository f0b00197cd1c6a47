# The program on the desktops operators run, one short scenario each (with-session starts the
# desktop as the test user, in namespaces of its own): XFCE here, GNOME Shell on Wayland as
# installed and with the AppIndicator extension in the two tests below. They drive a real
# desktop: the lock gives them the label "desktop" (one retry in scripts/run-tests).
add_dependencies(desktop_session_test dovrel)
target_compile_definitions(
  desktop_session_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>"
  DOVREL_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/packaging/linux/dovrel.desktop")
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-session --desktop xfce)
set(DOVREL_TEST_TIMEOUT 240)
set(DOVREL_TEST_LOCK desktop)
foreach(variant gnome-wayland gnome-wayland-appindicator)
  string(REPLACE "-" "_" suffix ${variant})
  add_test(NAME desktop_session_${suffix}
           COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-session --desktop ${variant}
                   $<TARGET_FILE:desktop_session_test>)
  set_tests_properties(desktop_session_${suffix} PROPERTIES TIMEOUT 240 RESOURCE_LOCK desktop)
endforeach()
