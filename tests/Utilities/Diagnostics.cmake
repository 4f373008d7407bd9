# The hang sentinel and the exact lines of the diagnostic log file. The sentinel is built into
# the services library, which it reports hangs through.
quillmere_add_test(test_utilities_diagnostics
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/MainThreadHangSentinelTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DiagnosticLinesTests.cpp
  DEPS quillmere_services
  LABELS unit)
