; The setup program of the Tolvex NPAPI plug-in, for one user and without administrator rights:
; the plug-in and its companion component library go into the user's application-data folder,
; side by side (the plug-in loads the library from beside itself), and the plug-in is
; registered under the per-user key where browsers on Windows look for NPAPI plug-ins. The
; uninstaller takes all of it away again.
;
;   makensis -DPLUGIN_DLL=... -DCOMPONENT_DLL=... -DOUTFILE=... installer/tolvex.nsi
;
; Silent: "TolvexSetup.exe /S" installs, "Uninstall.exe /S" removes; /D=folder chooses another
; folder (the last argument, without quotes). /ORIGINS="https://bank.example https://*.bank.example"
; leaves the list of origins whose pages alone may use the plug-in (the value AllowedOrigins of
; the plug-in's key, which the plug-in reads); without it every page may.

Unicode true
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!ifndef PLUGIN_DLL
  !error "PLUGIN_DLL must name the plug-in to install (TolvexNPAPIWin32.dll)"
!endif
!ifndef COMPONENT_DLL
  !error "COMPONENT_DLL must name the component library to install beside it"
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
; The host program that runs a component in a process of its own (HOST_EXE names the built one).
!define HOST_FILE "TolvexHost32.exe"
!define PLUGIN_NAME "NPAPIVelmora"
!define PLUGIN_DESCRIPTION "Zembra NPAPI Velmora"
!define VENDOR "Zembra"
!define MIME_TYPE "application/npapi-Tolvex-39"
; The plug-in's own key: the plug-in reads its list of allowed origins from there.
!define PLUGIN_ID "@zembra.com/TolvexNPAPI"
!define PLUGINS_KEY "Software\MozillaPlugins"
!define PLUGIN_KEY "${PLUGINS_KEY}\${PLUGIN_ID}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tolvex-39"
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

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetOutPath "$INSTDIR"
  File "/oname=${PLUGIN_FILE}" "${PLUGIN_DLL}"
  File "/oname=${COMPONENT_FILE}" "${COMPONENT_DLL}"
!ifdef HOST_EXE
  File "/oname=${HOST_FILE}" "${HOST_EXE}"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; Where browsers find the plug-in.
  WriteRegStr HKCU "${PLUGIN_KEY}" "Path" "$INSTDIR\${PLUGIN_FILE}"
  WriteRegStr HKCU "${PLUGIN_KEY}" "Description" "${PLUGIN_DESCRIPTION}"
  WriteRegStr HKCU "${PLUGIN_KEY}" "Version" "${VERSION}"
  WriteRegStr HKCU "${PLUGIN_KEY}" "ProductName" "${PLUGIN_NAME}"
  WriteRegStr HKCU "${PLUGIN_KEY}" "Vendor" "${VENDOR}"
  WriteRegStr HKCU "${PLUGIN_KEY}\MimeTypes\${MIME_TYPE}" "Description" "${PLUGIN_DESCRIPTION}"
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/ORIGINS=" $1
  ${IfNot} ${Errors}
    WriteRegStr HKCU "${PLUGIN_KEY}" "AllowedOrigins" "$1"
  ${EndIf}
  ; /ISOLATION=always runs every component in a host process of its own.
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
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  ; The vendor's folder and the plug-ins key go only when nothing else is left in them.
  RMDir "${VENDOR_FOLDER}"
  DeleteRegKey HKCU "${PLUGIN_KEY}"
  DeleteRegKey /ifempty HKCU "${PLUGINS_KEY}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
