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
