# Online activation and the version check: the service requests and replies, the initial-PIN decryption, the
# machine identifier and the two activation dialogs. The window's own slots for them are part of the window.
add_library(client_activation STATIC
  ActivationService.cpp
  InitialPin.cpp
  VersionCheck.cpp
  QActivationInfoDialog.cpp
  QActivationCodeDialog.cpp
  ActivationInfoDialog.ui
  ActivationCodeDialog.ui
)
set_target_properties(client_activation PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(client_activation PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(client_activation PUBLIC terminal_card Qt5::Widgets Qt5::Network)

if(ORV_BUILD_TESTS)
  # Test equipment: a fake HTTPS/JSON service and certificates made for the run.
  add_library(client_service_testing STATIC tests/FakeJsonService.cpp tests/TestPki.cpp tests/UrlRecorder.cpp
    tests/QtTestMain.cpp)
  set_target_properties(client_service_testing PROPERTIES AUTOMOC ON)
  target_include_directories(client_service_testing PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(client_service_testing PUBLIC Qt5::Network Qt5::Widgets Qt5::Test GTest::gtest
                        OpenSSL::Crypto)

  add_executable(client_activation_tests
    tests/InitialPinTest.cpp
    tests/ActivationDialogsTest.cpp
    tests/ActivationServiceTest.cpp
    tests/VersionCheckTest.cpp
  )
  set_target_properties(client_activation_tests PROPERTIES AUTOMOC ON)
  target_link_libraries(client_activation_tests PRIVATE client_activation client_service_testing
    cardsim_adapters GTest::gtest GTest::gmock)
  orv_discover_tests(client_activation_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")

  # The window's activation and version check, end to end against the fake service and a simulated card.
  add_executable(client_activation_window_tests tests/CardConfiguratorActivationTest.cpp)
  target_link_libraries(client_activation_window_tests PRIVATE client_core client_service_testing
    cardsim_adapters GTest::gtest)
  target_compile_options(client_activation_window_tests PRIVATE -Wno-conversion)
  orv_discover_tests(client_activation_window_tests
    PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 120)
endif()
