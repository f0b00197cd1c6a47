# The Qt shell's own operations on a desktop of their own (shell_fixture.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cmake)
