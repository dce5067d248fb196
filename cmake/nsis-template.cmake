# The installer's template: CMake's own NSIS template for CPack, from the
# CMake in use, with the few changes that udp-peers needs, made when the
# project is configured. Each change names the text it replaces; where
# CMake's template no longer holds that text, the configure fails and says
# which.
#
#   udp_peers_nsis_template(<folder>)   writes <folder>/NSIS.template.in

function(udp_peers_nsis_change template_var old new what)
  string(FIND "${${template_var}}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "CMake's NSIS template (${nsis_template}) has changed: the installer needs ${what}, "
                        "but the text it replaces is not there:\n${old}")
  endif()
  string(LENGTH "${old}" length)
  math(EXPR after "${at} + ${length}")
  string(SUBSTRING "${${template_var}}" ${after} -1 rest)
  string(FIND "${rest}" "${old}" again)
  if(NOT again EQUAL -1)
    message(FATAL_ERROR "CMake's NSIS template (${nsis_template}) has changed: the text that the installer "
                        "replaces for ${what} stands there more than once:\n${old}")
  endif()
  string(REPLACE "${old}" "${new}" changed "${${template_var}}")
  set(${template_var} "${changed}" PARENT_SCOPE)
endfunction()

function(udp_peers_nsis_template folder)
  set(nsis_template ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in)
  if(NOT EXISTS ${nsis_template})
    message(FATAL_ERROR "This CMake has no NSIS template for CPack (${nsis_template}): the installer cannot be made")
  endif()
  file(READ ${nsis_template} template)

  udp_peers_nsis_change(template
    [==[; CPack install script designed for a nmake build]==]
    [==[; CMake's NSIS template for CPack (Modules/Internal/CPack/NSIS.template.in
; of the CMake that made it, under CMake's BSD 3-clause licence), changed for udp-peers:
; a 64-bit installer (Target amd64-unicode), per machine for an
; administrator and per user, into the user's programs folder, without one;
; an old version uninstalled first without a question, with its uninstaller.
Target amd64-unicode
; CPack install script designed for a nmake build]==]
    "a 64-bit installer")
  udp_peers_nsis_change(template
    [==[  ;Require administrator access
  RequestExecutionLevel admin]==]
    [==[  ;Administrator access where the user has it, else a per-user install
  RequestExecutionLevel highest]==]
    "to run without administrator rights")
  udp_peers_nsis_change(template
    [==[  DeleteRegKey SHCTX "Software\@CPACK_PACKAGE_VENDOR@\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@"
]==]
    [==[  DeleteRegKey SHCTX "Software\@CPACK_PACKAGE_VENDOR@\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@"
  DeleteRegKey /ifempty SHCTX "Software\@CPACK_PACKAGE_VENDOR@"
]==]
    "the vendor's registry key removed with the program")
  udp_peers_nsis_change(template
    [==[    StrCpy $INSTDIR "$DOCUMENTS\@CPACK_PACKAGE_INSTALL_DIRECTORY@"]==]
    [==[    StrCpy $INSTDIR "$LOCALAPPDATA\Programs\@CPACK_PACKAGE_INSTALL_DIRECTORY@"]==]
    "a per-user install in the user's programs folder")
  udp_peers_nsis_change(template
    [==[  noLM:
    StrCpy $SV_ALLUSERS "AllUsers"
    ;Get installation folder from registry if available
]==]
    [==[  noLM:
    ; Neither an administrator nor a power user: for this user alone, in
    ; this user's programs folder, registered under HKCU ("JustMe").
]==]
    "a per-user install for a user who is no administrator")

  udp_peers_nsis_change(template
    [==[  MessageBox MB_YESNOCANCEL|MB_ICONEXCLAMATION \
  "@CPACK_NSIS_PACKAGE_NAME@ is already installed. $\n$\nDo you want to uninstall the old version before installing the new one?" \
  /SD IDYES IDYES uninst IDNO inst
  Abort
]==]
    [==[  ; Installed already: the old version goes first, without a question.
]==]
    "to install over an old version without asking")
  udp_peers_nsis_change(template
    [==[  ExecWait '"$0" /S _?=$3' ;Do not copy the uninstaller to a temp file

  IfErrors uninst_failed inst
]==]
    [==[  ExecWait '"$0" /S _?=$3' ;Do not copy the uninstaller to a temp file
  IfErrors uninst_failed
  ; Run in its folder, the old uninstaller cannot remove itself and the
  ; folder: both go here, also where the new version goes elsewhere.
  Delete "$0"
  RMDir "$3"
  Goto inst
]==]
    "the old version's uninstaller and folder removed with it")

  file(WRITE ${folder}/NSIS.template.in "${template}")
endfunction()
