# Tests of chip initialisation and applet loading (included by client/tests/CMakeLists.txt).
find_package(ZLIB REQUIRED)  # the tests write deflated CAP files
add_executable(ChipInitializationTest ChipInitializationTest.cpp)
set_target_properties(ChipInitializationTest PROPERTIES AUTOMOC ON AUTOUIC OFF)
target_link_libraries(ChipInitializationTest PRIVATE client_core Qt5::Test orv_test_support terminal_winscard cardsim_adapters ZLIB::ZLIB)
target_compile_options(ChipInitializationTest PRIVATE -Wno-conversion)
add_test(NAME client_ChipInitializationTest COMMAND ChipInitializationTest)
set_tests_properties(client_ChipInitializationTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300)

# End to end through the private pcscd rig (root only).
add_executable(ChipInitializationPcscdTest ChipInitializationPcscdTest.cpp)
set_target_properties(ChipInitializationPcscdTest PROPERTIES AUTOMOC ON AUTOUIC OFF)
target_link_libraries(ChipInitializationPcscdTest PRIVATE client_core Qt5::Test orv_test_support pcscrig cardsim ZLIB::ZLIB)
target_compile_options(ChipInitializationPcscdTest PRIVATE -Wno-conversion)
add_dependencies(ChipInitializationPcscdTest cardsim-vpcd)
add_test(NAME client_ChipInitializationPcscdTest COMMAND ChipInitializationPcscdTest)
set_tests_properties(client_ChipInitializationPcscdTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen" TIMEOUT 300
                     LABELS pcsc)
# Its one test function skips itself where the rig cannot run: CTest counts the program as skipped then.
set_tests_properties(client_ChipInitializationPcscdTest PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP   : ")

# Screenshots of the dialog in both languages on a real X server, kept in <build>/client/tests/screenshots.
add_executable(QInitDialogScreenshots QInitDialogScreenshots.cpp)
set_target_properties(QInitDialogScreenshots PROPERTIES AUTOMOC ON AUTOUIC OFF)
target_link_libraries(QInitDialogScreenshots PRIVATE client_core Qt5::Test)
target_compile_options(QInitDialogScreenshots PRIVATE -Wno-conversion)
orv_add_display_test(client_QInitDialogScreenshots SCREEN 1024x768x24
  COMMAND $<TARGET_FILE:QInitDialogScreenshots> -platform xcb)
