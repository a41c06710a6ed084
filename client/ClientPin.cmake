# The PIN dialog and the card work behind it and behind the card lock (included by client/CMakeLists.txt,
# linked into client_core).
add_library(client_pin STATIC
  PinOperations.cpp
  QPinDialog.cpp
  QPinDialogHandlers.cpp
  PinDialog.ui
)
set_target_properties(client_pin PROPERTIES AUTOMOC ON AUTOUIC ON)
# The form class the dialog derives from is part of its public header.
target_include_directories(client_pin PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/client_pin_autogen/include)
target_link_libraries(client_pin PUBLIC Qt5::Widgets terminal terminal_card)

if(ORV_BUILD_TESTS)
  # Its cases share the program's module settings file, which names the test service of the running case:
  # they must not run at the same time.
  add_executable(client_pin_operations_tests tests/PinOperationsTest.cpp)
  target_link_libraries(client_pin_operations_tests PRIVATE client_pin orv_test_support terminal_winscard cardsim_adapters webservice
                        webservice_test_server GTest::gtest GTest::gtest_main)
  orv_discover_tests(client_pin_operations_tests
                     PROPERTIES RESOURCE_LOCK client_pin_operations_settings)

  # QTest programs on the offscreen platform, against the simulated card in the scripted PC/SC.
  set(client_pin_test_libs client_core Qt5::Test orv_test_support terminal_winscard cardsim_adapters
                           webservice_test_server)
  foreach(test QPinDialogTest QPinDialogCardTest CardConfiguratorPinTest ChannelFailureTest)
    add_executable(${test} tests/${test}.cpp)
    set_target_properties(${test} PROPERTIES AUTOMOC ON)
    target_link_libraries(${test} PRIVATE ${client_pin_test_libs})
    target_compile_options(${test} PRIVATE -Wno-conversion)
    add_test(NAME client_${test} COMMAND ${test})
    set_tests_properties(client_${test} PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
  endforeach()

  # Screenshots of the dialog in every mode and both languages on a real X server, kept in
  # <build>/client/screenshots for a person to look at.
  add_executable(QPinDialogScreenshots tests/QPinDialogScreenshots.cpp)
  set_target_properties(QPinDialogScreenshots PROPERTIES AUTOMOC ON)
  target_link_libraries(QPinDialogScreenshots PRIVATE ${client_pin_test_libs})
  target_compile_options(QPinDialogScreenshots PRIVATE -Wno-conversion)
  orv_add_display_test(client_QPinDialogScreenshots SCREEN 1024x768x24
    COMMAND $<TARGET_FILE:QPinDialogScreenshots> -platform xcb)
endif()
