# The program on the desktops operators run, one short scenario each (with-session starts the
# desktop as the test user, in namespaces of its own): XFCE here, GNOME Shell on Wayland as
# installed and with the AppIndicator extension in the tests below; GNOME with its dock and GNOME
# on X11 only in the long run (DOVREL_LONG=1), as their GNOME Shell is the one the two GNOME tests
# already drive, and KDE Plasma on X11 there too: its second ring's popup is not found or not
# answered by the click in about one run of four on a loaded machine, not yet understood. They
# drive a real desktop: the lock gives them the label "desktop" (one retry in scripts/run-tests).
add_dependencies(desktop_session_test dovrel)
target_compile_definitions(
  desktop_session_test PRIVATE DOVREL_BIN="$<TARGET_FILE:dovrel>"
  DOVREL_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/packaging/linux/dovrel.desktop"
  DOVREL_PAUSED_PLAYER="${CMAKE_SOURCE_DIR}/tests/support/paused-player.js")
set(DOVREL_TEST_WRAPPER ${CMAKE_SOURCE_DIR}/tests/support/with-session --desktop xfce)
set(DOVREL_TEST_TIMEOUT 240)
set(DOVREL_TEST_LOCK desktop)
foreach(variant gnome-wayland gnome-wayland-appindicator kde-x11 gnome-wayland-dock gnome-x11)
  string(REPLACE "-" "_" suffix ${variant})
  set(only_long)
  if(variant MATCHES "dock|gnome-x11|kde-x11")
    set(only_long sh -c "[ \"\${DOVREL_LONG:-}\" != 1 ] && exit 77 || exec \"$@\"" sh)
  endif()
  add_test(NAME desktop_session_${suffix}
           COMMAND ${only_long} ${CMAKE_SOURCE_DIR}/tests/support/with-session --desktop ${variant}
                   $<TARGET_FILE:desktop_session_test>)
  set_tests_properties(desktop_session_${suffix} PROPERTIES TIMEOUT 240 RESOURCE_LOCK desktop
                                                            SKIP_RETURN_CODE 77)
endforeach()
