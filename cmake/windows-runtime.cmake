# What a cross-built program needs beside it on Windows, where Qt's deploy
# tool does not run for a cross build: Qt's DLLs, the platform and style
# plugins in folders of their own, and MinGW's runtime DLLs.

set(qt_modules Core Gui Widgets Network)
set(mingw_runtime)
if(MINGW)
  foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "MinGW's ${dll} not found (${CMAKE_CXX_COMPILER} -print-file-name)")
    endif()
    list(APPEND mingw_runtime ${path})
  endforeach()
endif()

# The licences of what the zip ships, from the Debian packages it was made
# with: each DLL with the files of licences/ that cover it, for README.txt.
# Qt's DLLs are built from the source package of the host's Qt (the same
# version), so the host's copyright file of Qt is theirs.
function(udp_peers_licence_file variable package)
  set(file /usr/share/doc/${package}/copyright)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${file} not found: the licence of what the zip ships")
  endif()
  set(${variable} ${file} PARENT_SCOPE)
endfunction()

function(udp_peers_install_windows_licences)
  udp_peers_licence_file(qt_copyright libqt6core6)
  set(licences ${CMAKE_BINARY_DIR}/licences)
  file(MAKE_DIRECTORY ${licences})
  configure_file(${qt_copyright} ${licences}/Qt-copyright.txt COPYONLY)
  configure_file(/usr/share/common-licenses/LGPL-3 ${licences}/LGPL-3.0.txt COPYONLY)
  configure_file(/usr/share/common-licenses/GPL-3 ${licences}/GPL-3.0.txt COPYONLY)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${licences}/udp-peers-MIT.txt COPYONLY)
  set(qt_licence "licences/Qt-copyright.txt licences/LGPL-3.0.txt licences/GPL-3.0.txt")
  set(table "  udp-peers.exe: licences/udp-peers-MIT.txt\n  udp-peers-server.exe: licences/udp-peers-MIT.txt\n")
  foreach(module IN LISTS qt_modules)
    string(APPEND table "  Qt6${module}.dll: ${qt_licence}\n")
  endforeach()
  string(APPEND table "  platforms/qwindows.dll: ${qt_licence}\n  styles/qwindowsvistastyle.dll: ${qt_licence}\n")
  foreach(path IN LISTS mingw_runtime)
    execute_process(COMMAND dpkg-query -S ${path} OUTPUT_VARIABLE owner RESULT_VARIABLE failed
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(failed)
      message(FATAL_ERROR "no Debian package owns ${path}: its licence cannot be shipped")
    endif()
    string(REGEX REPLACE ":.*" "" package "${owner}")
    udp_peers_licence_file(copyright ${package})
    configure_file(${copyright} ${licences}/${package}-copyright.txt COPYONLY)
    get_filename_component(name ${path} NAME)
    set(covering "licences/${package}-copyright.txt")
    if(name MATCHES "^lib(stdc\\+\\+|gcc)")
      # GPL-3.0 with the GCC Runtime Library Exception, which the copyright file holds.
      string(APPEND covering " licences/GPL-3.0.txt")
    endif()
    string(APPEND table "  ${name}: ${covering}\n")
  endforeach()
  # Where the Qt that was built comes from: scripts/windows writes it beside that Qt.
  set(qt_source "Qt ${Qt6_VERSION}, built with MinGW-w64 from Debian's source package qt6-base.")
  if(EXISTS ${Qt6_DIR}/../../../BUILD-INFO.txt)
    file(READ ${Qt6_DIR}/../../../BUILD-INFO.txt qt_source)
  endif()
  set(licence_table "${table}")
  # With Windows' line ends, for Notepad and the like: those of the
  # template and of what is put into it.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows-README.txt.in ${CMAKE_BINARY_DIR}/README.txt.in @ONLY)
  file(READ ${CMAKE_BINARY_DIR}/README.txt.in readme)
  string(REPLACE "\r\n" "\n" readme "${readme}")
  string(REPLACE "\n" "\r\n" readme "${readme}")
  file(WRITE ${CMAKE_BINARY_DIR}/README.txt "${readme}")
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION .)
  install(DIRECTORY ${licences}/ DESTINATION licences)
endfunction()

# Beside the installed program (the zip).
function(udp_peers_install_windows_runtime)
  foreach(module IN LISTS qt_modules)
    install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION .)
  endforeach()
  install(FILES $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin> DESTINATION platforms)
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles)
  install(FILES ${mingw_runtime} DESTINATION .)
  # The DLLs without their symbols, as the program is (CPACK_STRIP_FILES
  # strips only what the build made).
  if(CMAKE_STRIP)
    set(dlls)
    foreach(path IN LISTS mingw_runtime)
      get_filename_component(name ${path} NAME)
      list(APPEND dlls ${name})
    endforeach()
    foreach(module IN LISTS qt_modules)
      list(APPEND dlls Qt6${module}.dll)
    endforeach()
    list(APPEND dlls platforms/qwindows.dll styles/qwindowsvistastyle.dll)
    install(CODE "
      foreach(dll ${dlls})
        execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${dll}\")
      endforeach()")
  endif()
endfunction()

# Beside the programs of the build (in one folder, bin/), so that they and
# the tests run there as they are, under Wine too; with the offscreen
# platform and Qt Test for the tests.
function(udp_peers_copy_windows_runtime)
  set(bin ${CMAKE_BINARY_DIR}/bin)
  set(files ${mingw_runtime})
  foreach(module IN LISTS qt_modules ITEMS Test)
    if(TARGET Qt6::${module})
      list(APPEND files $<TARGET_FILE:Qt6::${module}>)
    endif()
  endforeach()
  set(platforms $<TARGET_FILE:Qt6::QWindowsIntegrationPlugin>)
  if(TARGET Qt6::QOffscreenIntegrationPlugin)
    list(APPEND platforms $<TARGET_FILE:Qt6::QOffscreenIntegrationPlugin>)
  endif()
  add_custom_target(windows_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bin}/platforms ${bin}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${bin}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${platforms} ${bin}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> ${bin}/styles
    COMMENT "Qt's and MinGW's DLLs beside the programs"
    VERBATIM)
endfunction()
