# Retrying with backoff: the OpenAI-compatible client's helper, a stand-in until that client lands.
list(APPEND SERVICES_SOURCES ${CMAKE_CURRENT_LIST_DIR}/RetryWithBackoff.cpp)
