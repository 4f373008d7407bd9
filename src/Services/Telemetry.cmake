# Telemetry: consent, envelopes and the on-disk buffer, plus the network log they report to.
list(APPEND SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/NetworkLogStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkLogPaneModel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TelemetryBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TelemetryService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RecordedPost.cpp
  # Kept with the utilities but built here: it reports hangs through the telemetry service.
  ${CMAKE_CURRENT_LIST_DIR}/../Utilities/MainThreadHangSentinel.cpp)
# The library is declared after this file is read, so its extra links wait for the end.
cmake_language(DEFER CALL target_link_libraries quillmere_services
  PUBLIC quillmere_platform_http quillmere_platform_preferences)
cmake_language(DEFER CALL target_compile_definitions quillmere_services
  PRIVATE QUILLMERE_VERSION_STRING="${PROJECT_VERSION}")
