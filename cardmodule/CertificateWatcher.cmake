# The card module's certificate watcher, a library of its own that the card module and the clean-up service link.
add_library(cardmodule_watcher STATIC ${CMAKE_CURRENT_LIST_DIR}/CertificateWatcher.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/ReaderCards.cpp
                                      ${CMAKE_CURRENT_LIST_DIR}/StorePass.cpp)
target_link_libraries(cardmodule_watcher PUBLIC terminal_card terminal_winscard orv_platform)

if(ORV_BUILD_TESTS)
  orv_add_test(cardmodule_watcher_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/CertificateWatcherTest.cpp
    LIBS cardmodule_watcher cardsim_adapters orv_platform_testing OpenSSL::Crypto)
endif()

if(ORV_BUILD_TESTS)
  orv_add_test(cardmodule_watcher_pcscd_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/WatcherStopTest.cpp
    LIBS cardmodule_watcher pcscrig_gtest cardsim orv_platform_testing OpenSSL::Crypto
    LABELS pcsc)
endif()
