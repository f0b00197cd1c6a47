# How the pages draw, chosen from the probed OpenGL renderer; no application object, no desktop.
target_link_libraries(drawing_test PRIVATE dovrel_shell)
set(DOVREL_TEST_TIMEOUT 60)
