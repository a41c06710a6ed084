# PKCS#12 files and the card work of the certificate import and deletion, and the copy of the card's
# certificates into the user's store (included by client/CMakeLists.txt, linked into client_core).
add_library(client_certificates STATIC
  PfxFile.cpp
  CertificateOperations.cpp
)
target_include_directories(client_certificates PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(client_certificates PUBLIC terminal terminal_card orv_platform orv_platform_keyprovider OpenSSL::Crypto)

if(ORV_BUILD_TESTS)
  add_executable(client_pfx_file_tests tests/PfxFileTest.cpp)
  target_link_libraries(client_pfx_file_tests PRIVATE client_certificates orv_test_keys Qt5::Core GTest::gtest
                        GTest::gtest_main)
  orv_discover_tests(client_pfx_file_tests)
endif()

if(ORV_BUILD_TESTS)
  # The window's import, removal and copy to the store against the simulated card, on the offscreen platform.
  add_executable(CardConfiguratorCertificateTest tests/CardConfiguratorCertificateTest.cpp)
  set_target_properties(CardConfiguratorCertificateTest PROPERTIES AUTOMOC ON)
  target_link_libraries(CardConfiguratorCertificateTest PRIVATE client_core Qt5::Test orv_test_support
                        terminal_winscard cardsim_adapters webservice_test_server OpenSSL::Crypto)
  target_compile_options(CardConfiguratorCertificateTest PRIVATE -Wno-conversion)
  add_test(NAME client_CardConfiguratorCertificateTest COMMAND CardConfiguratorCertificateTest)
  set_tests_properties(client_CardConfiguratorCertificateTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       TIMEOUT 300)
endif()

if(ORV_BUILD_TESTS)
  # The copy to the store through a real pcscd, checked with the PKCS#11 module as the Signer uses it.
  add_executable(CertificateCopyPcscdTest tests/CertificateCopyPcscdTest.cpp)
  set_target_properties(CertificateCopyPcscdTest PROPERTIES AUTOMOC ON)
  target_include_directories(CertificateCopyPcscdTest PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  target_link_libraries(CertificateCopyPcscdTest PRIVATE client_core Qt5::Test orv_test_support pcscrig cardsim
                        orv_platform_keyprovider)
  target_compile_options(CertificateCopyPcscdTest PRIVATE -Wno-conversion)
  target_compile_definitions(CertificateCopyPcscdTest PRIVATE ORV_PKCS11_MODULE="$<TARGET_FILE:OrvEidPkcs11>")
  add_dependencies(CertificateCopyPcscdTest OrvEidPkcs11)
  add_test(NAME client_CertificateCopyPcscdTest COMMAND CertificateCopyPcscdTest)
  set_tests_properties(client_CertificateCopyPcscdTest PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                       LABELS pcsc TIMEOUT 300)
  # Its one test function skips itself where the rig cannot run: CTest counts the program as skipped then.
  set_tests_properties(client_CertificateCopyPcscdTest PROPERTIES SKIP_REGULAR_EXPRESSION "SKIP   : ")
endif()

if(ORV_BUILD_TESTS)
  # Screenshots of the import's dialogs and of a partly failed import, in both languages, on a real X server;
  # kept in <build>/client/screenshots for a person to look at.
  add_executable(CertificateScreenshots tests/CertificateScreenshots.cpp)
  set_target_properties(CertificateScreenshots PROPERTIES AUTOMOC ON)
  target_link_libraries(CertificateScreenshots PRIVATE client_core Qt5::Test orv_test_support terminal_winscard
                        cardsim_adapters webservice_test_server)
  target_compile_options(CertificateScreenshots PRIVATE -Wno-conversion)
  orv_add_display_test(client_CertificateScreenshots SCREEN 1280x1024x24
    COMMAND $<TARGET_FILE:CertificateScreenshots> -platform xcb)
endif()
