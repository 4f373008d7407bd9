# Timing probes and the pipeline timings collector: developer diagnostics that only write
# debug lines or collect figures for the benchmark runner.
list(APPEND SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/../Utilities/TimingLogger.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Utilities/RateProbe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Utilities/MeetingOpenTiming.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../Utilities/Signposts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../MeetingRecording/PipelineTimingsCollector.cpp)
cmake_language(DEFER CALL target_link_libraries quillmere_services PUBLIC quillmere_models)
