# The job-data import dialog (included by client/CMakeLists.txt, linked into client_core).
add_library(client_perso STATIC
  QPersoDialog.cpp
  PersoDialog.ui
)
set_target_properties(client_perso PROPERTIES AUTOMOC ON AUTOUIC ON)
target_include_directories(client_perso PUBLIC ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/client_perso_autogen/include)
target_link_libraries(client_perso PUBLIC Qt5::Widgets terminal webservice_job OpenSSL::Crypto)
target_compile_options(client_perso PRIVATE -Wno-conversion)

if(ORV_BUILD_TESTS)
  # QTest programs on the offscreen platform, against the simulated card in the scripted PC/SC.
  add_executable(PersonalizationTest tests/PersonalizationTest.cpp)
  set_target_properties(PersonalizationTest PROPERTIES AUTOMOC ON)
  target_link_libraries(PersonalizationTest PRIVATE client_core Qt5::Test orv_test_support terminal_winscard
                        cardsim_adapters webservice_test_server OpenSSL::Crypto)
  target_compile_options(PersonalizationTest PRIVATE -Wno-conversion)
  add_test(NAME client_PersonalizationTest COMMAND PersonalizationTest)
  set_tests_properties(client_PersonalizationTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)
endif()

if(ORV_BUILD_TESTS)
  # End to end through a private pcscd: a blank card personalized from a job file, then loaded.
  add_executable(PersonalizationPcscdTest tests/PersonalizationPcscdTest.cpp)
  set_target_properties(PersonalizationPcscdTest PROPERTIES AUTOMOC ON)
  target_link_libraries(PersonalizationPcscdTest PRIVATE client_core Qt5::Test pcscrig cardsim orv_test_support
                        webservice_test_server)
  target_compile_options(PersonalizationPcscdTest PRIVATE -Wno-conversion)
  add_test(NAME client_PersonalizationPcscdTest COMMAND PersonalizationPcscdTest)
  set_tests_properties(client_PersonalizationPcscdTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       LABELS pcsc TIMEOUT 300)
  # Its one test function skips itself where the rig cannot run: CTest counts the program as skipped then.
  set_tests_properties(client_PersonalizationPcscdTest PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP   : ")
endif()

if(ORV_BUILD_TESTS)
  # Screenshots of the dialog in both languages on a real X server, kept in <build>/client/tests/screenshots.
  add_executable(QPersoDialogScreenshots tests/QPersoDialogScreenshots.cpp)
  set_target_properties(QPersoDialogScreenshots PROPERTIES AUTOMOC ON)
  target_link_libraries(QPersoDialogScreenshots PRIVATE client_core Qt5::Test)
  target_compile_options(QPersoDialogScreenshots PRIVATE -Wno-conversion)
  orv_add_display_test(client_QPersoDialogScreenshots SCREEN 1024x768x24
    COMMAND $<TARGET_FILE:QPersoDialogScreenshots> -platform xcb)
endif()
