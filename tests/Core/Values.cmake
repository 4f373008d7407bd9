# Value types, text, JSON and files.
quillmere_add_test(core_value_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/UuidTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/InstantTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/JsonTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/JsonEncoderTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/TextTests.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/AtomicFileTests.cpp
  DEPS quillmere_core
  LABELS unit)

# Text over 2 GiB (mapped, not allocated): slow, so kept out of the sanitizer run.
quillmere_add_test(core_text_size_limit_tests
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/TextSizeLimitTests.cpp
  DEPS quillmere_core
  LABELS slow
  TIMEOUT 120)
