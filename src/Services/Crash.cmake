# Crash and degradation reports, and the handlers that record a crash as the process dies.
list(APPEND SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CrashHandlers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CrashReporter.cpp)
