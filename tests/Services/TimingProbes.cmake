# Timing probes and the pipeline timings collector.
quillmere_add_test(test_services_timing_probes
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/TimingProbesTests.cpp
  DEPS quillmere_services
  LABELS unit)
target_include_directories(test_services_timing_probes PRIVATE ${CMAKE_CURRENT_LIST_DIR}/..)
