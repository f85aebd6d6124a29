; The setup program of the Tolvex NPAPI plug-in, for one user and without administrator rights:
; the plug-in and its companion component library go into the user's application-data folder,
; side by side (the plug-in loads the library from beside itself), and the plug-in is
; registered under the per-user key where browsers on Windows look for NPAPI plug-ins. The
; uninstaller takes all of it away again.
;
; Both architectures: a 32-bit browser loads only the 32-bit plug-in, a 64-bit browser only the
; 64-bit one, and both read the same per-user key. Each plug-in has file names of its own (its
; companion library's too) and an entry of its own under that key, so each browser finds the one
; it can load and skips the other. The product carries both; a test build may carry one.
;
;   makensis [-DPLUGIN_DLL=... -DCOMPONENT_DLL=...] [-DPLUGIN64_DLL=... -DCOMPONENT64_DLL=...]
;            -DOUTFILE=... installer/tolvex.nsi
;
; Silent: "TolvexSetup.exe /S" installs, "Uninstall.exe /S" removes; /D=folder chooses another
; folder (the last argument, without quotes). /ORIGINS="https://bank.example https://*.bank.example"
; leaves the list of origins whose pages alone may use the plug-in (the value AllowedOrigins of
; the plug-in's key, which the plug-in reads); without it a first install lets every page in and
; a reinstall keeps the list it finds. The command line is read here, not by NSIS's option
; parsing, which ends a value at its first "/" (every address has two): a command line it cannot
; take whole installs nothing and exits with code 2, rather than leave a list cut short.

Unicode true
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef PLUGIN_DLL & PLUGIN64_DLL
  !error "PLUGIN_DLL (TolvexNPAPIWin32.dll) or PLUGIN64_DLL (TolvexNPAPIWin64.dll) must name a plug-in to install"
!endif
!ifdef PLUGIN_DLL
  !ifndef COMPONENT_DLL
    !error "COMPONENT_DLL must name the 32-bit component library to install beside the plug-in"
  !endif
!endif
!ifdef PLUGIN64_DLL
  !ifndef COMPONENT64_DLL
    !error "COMPONENT64_DLL must name the 64-bit component library to install beside the plug-in"
  !endif
!endif
!ifndef OUTFILE
  !define OUTFILE "TolvexSetup.exe"
!endif
!ifndef VERSION
  !define VERSION "1.0.0.39"
!endif

; What the plug-in says of itself: its name, its description, its vendor and its MIME type.
!define PLUGIN_FILE "TolvexNPAPIWin32.dll"
!define COMPONENT_FILE "TolvexWin32_39.dll"
!define PLUGIN64_FILE "TolvexNPAPIWin64.dll"
!define COMPONENT64_FILE "TolvexWin64_39.dll"
; The host programs that run a component in a process of its own, one for component libraries
; of each architecture (HOST_EXE and HOST64_EXE name the built ones).
!define HOST_FILE "TolvexHost32.exe"
!define HOST64_FILE "TolvexHost64.exe"
!define PLUGIN_NAME "NPAPIVelmora"
!define PLUGIN_DESCRIPTION "Zembra NPAPI Velmora"
!define VENDOR "Zembra"
!define MIME_TYPE "application/npapi-Tolvex-39"
; The plug-in's own key: both plug-ins read their list of allowed origins from there, so one
; list serves both. The 64-bit plug-in is registered under a key of its own beside it.
!define PLUGIN_ID "@zembra.com/TolvexNPAPI"
!define PLUGINS_KEY "Software\MozillaPlugins"
!define PLUGIN_KEY "${PLUGINS_KEY}\${PLUGIN_ID}"
!define PLUGIN64_KEY "${PLUGINS_KEY}\${PLUGIN_ID}64"
!define UNINSTALL_LIST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall"
!define UNINSTALL_KEY "${UNINSTALL_LIST_KEY}\Tolvex-39"
!define VENDOR_FOLDER "$APPDATA\${VENDOR}"

Name "Tolvex NPAPI plug-in"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "${VENDOR_FOLDER}\Tolvex"
SetCompressor /SOLID lzma
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey "ProductName" "Tolvex NPAPI plug-in"
VIAddVersionKey "CompanyName" "${VENDOR}"
VIAddVersionKey "FileDescription" "Tolvex NPAPI plug-in setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "${VENDOR}"

; The list the command line gave, and whether it gave one.
Var Origins
Var OriginsGiven

; Reads the command line into $Origins and $OriginsGiven. Words: /S, /NCRC, /ISOLATION=value,
; /ORIGINS=value (the value quoted or not: /ORIGINS="a b"; the whole word quoted:
; "/ORIGINS=a b", as a shell under Wine or CreateProcess quotes a word with blanks), and a last
; /D=folder (the rest of the line, as NSIS takes it). Anything else leaves $R9 with the reason.
Function ReadCommandLine
  StrCpy $Origins ""
  StrCpy $OriginsGiven 0
  StrCpy $R9 ""
  ${GetParameters} $R0
  StrLen $R2 $R0
  StrCpy $R1 0
  ${Do}
    ; Blanks between words.
    ${Do}
      ${IfThen} $R1 >= $R2 ${|} ${ExitDo} ${|}
      StrCpy $R3 $R0 1 $R1
      ${If} $R3 != " "
      ${AndIf} $R3 != "$\t"
        ${ExitDo}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
    ${IfThen} $R1 >= $R2 ${|} ${ExitDo} ${|}
    ; One word into $R4: quoted parts lose their quotes, blanks inside them stay.
    StrCpy $R4 ""
    StrCpy $R5 0 ; inside quotes
    StrCpy $R6 $R0 3 $R1
    ${If} $R6 S== "/D="
      StrCpy $R1 $R2 ; the folder: everything that is left
      ${Continue}
    ${EndIf}
    ${Do}
      ${If} $R1 >= $R2
        ${IfThen} $R5 == 1 ${|} StrCpy $R9 "a quote is never closed" ${|}
        ${ExitDo}
      ${EndIf}
      StrCpy $R3 $R0 1 $R1
      IntOp $R1 $R1 + 1
      ${If} $R3 == '"'
        IntOp $R5 1 - $R5
      ${ElseIf} $R5 == 0
      ${AndIf} $R3 == " "
        ${ExitDo}
      ${ElseIf} $R5 == 0
      ${AndIf} $R3 == "$\t"
        ${ExitDo}
      ${Else}
        StrCpy $R4 "$R4$R3"
      ${EndIf}
    ${Loop}
    ${IfThen} $R9 != "" ${|} ${ExitDo} ${|}
    StrCpy $R6 $R4 9
    StrCpy $R7 $R4 11
    ${If} $R4 S== "/S"
    ${OrIf} $R4 S== "/NCRC"
    ${OrIf} $R7 == "/ISOLATION="
      ${Continue}
    ${ElseIf} $R6 == "/ORIGINS="
      ${If} $OriginsGiven == 1
        StrCpy $R9 "/ORIGINS= is given twice"
        ${ExitDo}
      ${EndIf}
      StrCpy $Origins $R4 "" 9
      StrCpy $OriginsGiven 1
      ; At least one entry: something other than blanks and separators.
      StrLen $R7 $Origins
      StrCpy $R8 0
      ${Do}
        ${If} $R8 >= $R7
          StrCpy $R9 "/ORIGINS= names no origin"
          ${ExitDo}
        ${EndIf}
        StrCpy $R3 $Origins 1 $R8
        ${If} $R3 != " "
        ${AndIf} $R3 != ","
        ${AndIf} $R3 != ";"
        ${AndIf} $R3 != "$\t"
          ${ExitDo}
        ${EndIf}
        IntOp $R8 $R8 + 1
      ${Loop}
      ${IfThen} $R9 != "" ${|} ${ExitDo} ${|}
    ${Else}
      StrCpy $R9 "$\"$R4$\" is no option of the setup program"
      ${ExitDo}
    ${EndIf}
  ${Loop}
FunctionEnd

Function .onInit
  Call ReadCommandLine
  ${If} $R9 != ""
    ; Nothing is installed: neither an open plug-in nor one with a list cut short.
    IfSilent +2
      MessageBox MB_ICONSTOP|MB_OK "The setup program cannot take its command line: $R9."
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

; Where browsers find one plug-in.
!macro RegisterPlugin KEY FILE
  WriteRegStr HKCU "${KEY}" "Path" "$INSTDIR\${FILE}"
  WriteRegStr HKCU "${KEY}" "Description" "${PLUGIN_DESCRIPTION}"
  WriteRegStr HKCU "${KEY}" "Version" "${VERSION}"
  WriteRegStr HKCU "${KEY}" "ProductName" "${PLUGIN_NAME}"
  WriteRegStr HKCU "${KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKCU "${KEY}\MimeTypes\${MIME_TYPE}" "Description" "${PLUGIN_DESCRIPTION}"
!macroend

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetOutPath "$INSTDIR"
!ifdef PLUGIN_DLL
  File "/oname=${PLUGIN_FILE}" "${PLUGIN_DLL}"
  File "/oname=${COMPONENT_FILE}" "${COMPONENT_DLL}"
  !insertmacro RegisterPlugin "${PLUGIN_KEY}" "${PLUGIN_FILE}"
!endif
!ifdef HOST_EXE
  File "/oname=${HOST_FILE}" "${HOST_EXE}"
!endif
!ifdef PLUGIN64_DLL
  File "/oname=${PLUGIN64_FILE}" "${PLUGIN64_DLL}"
  File "/oname=${COMPONENT64_FILE}" "${COMPONENT64_DLL}"
  !insertmacro RegisterPlugin "${PLUGIN64_KEY}" "${PLUGIN64_FILE}"
!endif
!ifdef HOST64_EXE
  File "/oname=${HOST64_FILE}" "${HOST64_EXE}"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  ; Without /ORIGINS= a reinstall keeps the list it finds: an update never opens the plug-in.
  ${If} $OriginsGiven == 1
    WriteRegStr HKCU "${PLUGIN_KEY}" "AllowedOrigins" "$Origins"
  ${EndIf}
  ; /ISOLATION=always runs every component in a host process of its own.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ISOLATION=" $1
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${PLUGIN_KEY}" "Isolation" "$1"
  ${EndIf}

  ; Where the user finds the uninstaller.
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Tolvex NPAPI plug-in"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\${PLUGIN_FILE}"
  Delete "$INSTDIR\${COMPONENT_FILE}"
  Delete "$INSTDIR\${HOST_FILE}"
  Delete "$INSTDIR\${PLUGIN64_FILE}"
  Delete "$INSTDIR\${COMPONENT64_FILE}"
  Delete "$INSTDIR\${HOST64_FILE}"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  ; The vendor's folder and the plug-ins key go only when nothing else is left in them.
  RMDir "${VENDOR_FOLDER}"
  DeleteRegKey HKCU "${PLUGIN_KEY}"
  DeleteRegKey HKCU "${PLUGIN64_KEY}"
  DeleteRegKey /ifempty HKCU "${PLUGINS_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The list of uninstallers, when ours was all it held (the setup program made it then).
  DeleteRegKey /ifempty HKCU "${UNINSTALL_LIST_KEY}"
SectionEnd
