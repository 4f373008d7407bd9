# Navigation between windows: the pending-request mailbox and the types it carries.
list(APPEND SERVICES_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/NavigationCoordinator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsSection.cpp)
