# Crash reports against a loopback server, and crash handlers in a child process that dies.
quillmere_add_test(test_services_crash
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/CrashReporterTests.cpp
  DEPS quillmere_services quillmere_platform_preferences
  LABELS unit)
