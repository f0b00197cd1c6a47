# The shell's notification and media player clients on a private session bus, without a screen.
target_link_libraries(desktop_bus_test PRIVATE dovrel_shell)
set_target_properties(desktop_bus_test PROPERTIES AUTOMOC ON)
set(DOVREL_TEST_WRAPPER env QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1 dbus-run-session --)
set(DOVREL_TEST_TIMEOUT 120)
