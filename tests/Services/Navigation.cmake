quillmere_add_test(test_services_navigation
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/NavigationCoordinatorTests.cpp
  DEPS quillmere_services quillmere_system
  LABELS unit)
