# Telemetry: the on-disk buffer, consent and the analytics requests against a loopback server.
quillmere_add_test(test_services_telemetry
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/TelemetryBufferTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TelemetryServiceTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkLogStoreTests.cpp
    ${CMAKE_CURRENT_LIST_DIR}/NetworkLogPaneModelTests.cpp
  DEPS quillmere_services quillmere_platform_preferences
  LABELS unit)
