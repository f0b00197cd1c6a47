# The shell's notification and media player clients on a private session bus, without a screen;
# the notification server is the tests' own.
target_link_libraries(desktop_bus_test PRIVATE dovrel_shell)
add_dependencies(desktop_bus_test notice_server)
target_compile_definitions(desktop_bus_test PRIVATE DOVREL_NOTICE_SERVER="$<TARGET_FILE:notice_server>")
set(DOVREL_TEST_WRAPPER env QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 dbus-run-session --)
set(DOVREL_TEST_TIMEOUT 120)
