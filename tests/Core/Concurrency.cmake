quillmere_add_test(core_concurrency_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/ChannelTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/ClockTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/MainQueueTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/NotificationCenterTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SerialQueueTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/SignalTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/TaskTests.cpp
  DEPS quillmere_core
  LABELS unit)
