# The PIN dialog and the card work behind it and behind the card lock (included by client/CMakeLists.txt).
add_library(client_pin
  PinOperations.cpp
  QPinDialog.cpp
  QPinDialogHandlers.cpp
  PinDialog.ui
)
set_target_properties(client_pin PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(client_pin PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(client_pin PUBLIC Qt5::Widgets terminal terminal_card)

if(ORV_BUILD_TESTS)
  orv_add_test(client_pin_operations_tests SOURCES tests/PinOperationsTest.cpp
               LIBS client_pin terminal_winscard cardsim_adapters webservice webservice_test_server)
endif()
