# Needs the application object only: the offscreen platform, no desktop.
target_link_libraries(icons_test PRIVATE dovrel_shell)
