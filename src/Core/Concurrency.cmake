# Queues, tasks, channels, signals and the clock behind their timers.
list(APPEND CORE_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/Cancellation.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Clock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MainQueue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/NotificationCenter.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SerialQueue.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Task.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/TaskPool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/WorkErrors.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/WorkLoop.cpp)
