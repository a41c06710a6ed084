# Precompiled headers for the heavy third-party headers: GoogleTest, Qt's widgets and the standard library.
#
#   ORV_PRECOMPILE_HEADERS   ON (default): orv_precompile_headers(), called once every folder is added, gives each
#                            GoogleTest program and each target built on Qt's widgets a shared precompiled header.
#
# A precompiled header serves only compilations with the same options, so each kind is made once, by a holder
# target with the least flags of its users (usage requirements of the libraries named below, nothing else), and
# the users take it with REUSE_FROM:
#   orv_pch_gtest            GoogleTest programs without Qt (position-independent executables, -fPIE)
#   orv_pch_qt_widgets       libraries, programs and QTest programs on Qt's widgets (Qt makes them -fPIC)
#   orv_pch_qt_widgets_gtest the same that also use GoogleTest
# Targets of other kinds (the plain libraries, Qt programs without widgets) compile as before.
#
# With ccache as the compiler launcher the headers are cached too: ccache is told the sloppiness that
# precompiled headers need.

option(ORV_PRECOMPILE_HEADERS "Precompile GoogleTest, Qt and standard headers shared by many targets" ON)

set(orv_pch_std_headers <algorithm> <array> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
                        <mutex> <optional> <string> <string_view> <thread> <vector>)
set(orv_pch_qt_headers <QApplication> <QByteArray> <QDialog> <QDir> <QFile> <QLabel> <QLineEdit> <QMessageBox>
                       <QObject> <QPushButton> <QSettings> <QString> <QTemporaryDir> <QTimer> <QWidget>)

if(ORV_PRECOMPILE_HEADERS)
  # -pthread defines _REENTRANT, which the headers test: a header precompiled with it serves only compilations
  # with it. Most targets get it from the libraries they link; every target compiles with it, so that one
  # precompiled header fits all.
  add_compile_options(-pthread)
endif()

if(ORV_PRECOMPILE_HEADERS AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "(^|/|;)ccache$")
  set(orv_ccache_pch_sloppiness pch_defines,time_macros,include_file_mtime,include_file_ctime)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=${orv_ccache_pch_sloppiness}
                                  ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# orv_target_links(TARGET LIBRARY OUT): OUT is TRUE when TARGET links LIBRARY, directly or through the libraries
# it links.
function(orv_target_links target library out)
  set(${out} FALSE PARENT_SCOPE)
  set(seen "")
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      set(current ${aliased})
    endif()
    if(current STREQUAL library)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    set(links "")
    get_target_property(imported ${current} IMPORTED)
    if(NOT imported)
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      # $<LINK_ONLY:x> and $<LINK_LIBRARY:FEATURE,x> name x.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      string(REGEX REPLACE "^\\$<LINK_LIBRARY:[A-Za-z_]+,(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
  endwhile()
endfunction()

# orv_pch_holder(NAME PIC LIBRARIES... HEADERS headers...): a target that only makes the precompiled header.
function(orv_pch_holder name pic)
  cmake_parse_arguments(ARG "" "" "LIBRARIES;HEADERS" ${ARGN})
  set(source ${CMAKE_BINARY_DIR}/pch/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Only makes the precompiled header of ${name}.\n")
  add_library(${name} OBJECT ${source})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ${pic} AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
  if(NOT pic)
    # Executables are built position-independent (-fPIE); a precompiled header must match that.
    target_compile_options(${name} PRIVATE -fPIE)
  endif()
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
endfunction()

# orv_precompile_headers(): gives every target of the kinds above its shared precompiled header.
function(orv_precompile_headers)
  if(NOT ORV_PRECOMPILE_HEADERS)
    return()
  endif()
  # The Qt targets are imported in the folders that use Qt; the holders here need them too.
  find_package(Qt5 5.15 QUIET COMPONENTS Widgets)
  set(targets "")
  set(folders ${PROJECT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(folder_targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND targets ${folder_targets})
    list(APPEND folders ${subfolders})
  endwhile()

  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$"
       OR target MATCHES "^orv_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      continue()
    endif()
    orv_target_links(${target} Qt5::Widgets widgets)
    orv_target_links(${target} GTest::gtest gtest)
    set(holder "")
    if(widgets AND gtest)
      set(holder orv_pch_qt_widgets_gtest)
    elseif(widgets)
      set(holder orv_pch_qt_widgets)
    elseif(gtest AND type STREQUAL "EXECUTABLE")
      orv_target_links(${target} Qt5::Core qt)
      if(NOT qt)
        set(holder orv_pch_gtest)
      endif()
    endif()
    if(NOT holder)
      continue()
    endif()
    if(NOT TARGET ${holder})
      if(holder STREQUAL "orv_pch_gtest")
        orv_pch_holder(${holder} OFF LIBRARIES GTest::gtest HEADERS <gtest/gtest.h> ${orv_pch_std_headers})
      elseif(holder STREQUAL "orv_pch_qt_widgets")
        orv_pch_holder(${holder} ON LIBRARIES Qt5::Widgets HEADERS ${orv_pch_std_headers} ${orv_pch_qt_headers})
      else()
        orv_pch_holder(${holder} ON LIBRARIES Qt5::Widgets GTest::gtest
                       HEADERS <gtest/gtest.h> ${orv_pch_std_headers} ${orv_pch_qt_headers})
      endif()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endforeach()
endfunction()
