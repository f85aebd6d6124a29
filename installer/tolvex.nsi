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
;            [-DBRIDGE_EXE=... -DBRIDGE64_EXE=...] [-DEXTENSION_ZIP=... -DEXTENSION_XPI=...]
;            -DOUTFILE=... installer/tolvex.nsi
;
; Current browsers (Chrome, Edge, Firefox) reach the same components through our extension and
; a native-messaging host program, the bridge (TolvexBridge32.exe, TolvexBridge64.exe, each
; loading the companion library of its own width from beside itself). The setup program
; installs both beside the plug-ins, writes a host manifest for the Chromium family and one for
; Firefox naming the bridge by its absolute path, and registers them where each browser looks
; on Windows: the default value of its NativeMessagingHosts key for the host's name. The
; 64-bit bridge is the one registered on 64-bit Windows when the setup program carries it, the
; 32-bit one otherwise. The extension's packages, when given, are left in the folder's
; extension\ subfolder for the administrator's browser policies.
;
; Silent: "TolvexSetup.exe /S" installs, "Uninstall.exe /S" removes; /D=folder chooses another
; folder (the last argument, once, absolute, without quotes). /ORIGINS="https://bank.example
; https://*.bank.example" leaves the list of origins whose pages alone may use the plug-in (the
; value AllowedOrigins of the plug-in's key, which the plug-in reads); /ORIGINSFILE=path takes
; the list from a file of any length up to the plug-in's 1 MiB; without either a first install
; lets every page in and a reinstall keeps the list it finds. /ISOLATION=words leaves the
; isolation setting (/ISOLATION= alone removes it). The command line is read here, whole, from
; the system, not by NSIS's option parsing, which ends a value at its first "/" (every address
; has two), and not from NSIS's copy of it, which ends at the installer's string limit: a
; command line it cannot take whole installs nothing and exits with code 2, rather than leave a
; list cut short. Whatever it takes for /S installs silently.

Unicode true
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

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
; The bridge: its programs, the name browsers know it by, its manifests (one for Chrome and
; Edge, which name the extension by its origin, one for Firefox, which names it by its id), and
; the keys where each browser looks for it.
!define BRIDGE_FILE "TolvexBridge32.exe"
!define BRIDGE64_FILE "TolvexBridge64.exe"
!define BRIDGE_NAME "tolvex.bridge"
!define BRIDGE_CHROMIUM_MANIFEST "tolvex.bridge.chromium.json"
!define BRIDGE_FIREFOX_MANIFEST "tolvex.bridge.firefox.json"
!define BRIDGE_CHROMIUM_CALLER "chrome-extension://adnedboloepnmoipkefkaeejhamgaahm/"
!define BRIDGE_FIREFOX_CALLER "bridge@tolvex.example"
!define CHROME_VENDOR_KEY "Software\Google"
!define CHROME_KEY "${CHROME_VENDOR_KEY}\Chrome"
!define EDGE_KEY "Software\Microsoft\Edge"
!define FIREFOX_KEY "Software\Mozilla"
!define HOSTS_SUBKEY "NativeMessagingHosts"
!define EXTENSION_FOLDER "extension"
!define EXTENSION_ZIP_FILE "tolvex-extension.zip"
!define EXTENSION_XPI_FILE "tolvex-extension.xpi"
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

; What the command line gave: the list of origins (from /ORIGINS= or read from /ORIGINSFILE=),
; the isolation setting, the folder, and whether each was given.
Var Origins
Var OriginsGiven
Var OriginsFile
Var OriginsMemory ; the list read from /ORIGINSFILE=: UTF-16 text in memory (System::Alloc)
Var OriginsText   ; where the text begins in it (after a byte-order mark)
Var OriginsBytes  ; its size in bytes, the closing zero included
Var Isolation
Var IsolationGiven
Var Silent
Var Folder
Var FolderGiven

; Reads the command line into the variables above. Words: /S, /NCRC, /ISOLATION=value,
; /ORIGINS=value, /ORIGINSFILE=path (each value quoted or not: /ORIGINS="a b"; the whole word
; quoted: "/ORIGINS=a b", as a shell under Wine or CreateProcess quotes a word with blanks), and
; a last /D=folder (the rest of the line). The line comes from the system, whole: NSIS's own
; copy of it ends at its first /D= and at the installer's string limit. Anything else leaves $R9
; with the reason.
Function ReadCommandLine
  StrCpy $Origins ""
  StrCpy $OriginsGiven 0
  StrCpy $OriginsFile ""
  StrCpy $Isolation ""
  StrCpy $IsolationGiven 0
  StrCpy $Silent 0
  StrCpy $Folder ""
  StrCpy $FolderGiven 0
  StrCpy $R9 ""
  ; A line longer than the installer's strings would be read cut short: refuse it whole.
  System::Call 'kernel32::GetCommandLineW() p .r0'
  System::Call 'kernel32::lstrlenW(p r0) i .r1'
  ${If} $1 >= ${NSIS_MAX_STRLEN}
    IntOp $2 ${NSIS_MAX_STRLEN} - 1
    StrCpy $R9 "the command line is longer than the $2 characters it can read (a long list of origins goes in a file: /ORIGINSFILE=path)"
    Return
  ${EndIf}
  System::Call 'kernel32::GetCommandLineW() w .R0'
  StrLen $R2 $R0
  ; The program's own name first: in quotes, or up to the first blank.
  StrCpy $R1 0
  StrCpy $R3 $R0 1
  ${If} $R3 == '"'
    StrCpy $R1 1
    ${Do}
      ${IfThen} $R1 >= $R2 ${|} ${ExitDo} ${|}
      StrCpy $R3 $R0 1 $R1
      IntOp $R1 $R1 + 1
      ${IfThen} $R3 == '"' ${|} ${ExitDo} ${|}
    ${Loop}
  ${Else}
    ${Do}
      ${IfThen} $R1 >= $R2 ${|} ${ExitDo} ${|}
      StrCpy $R3 $R0 1 $R1
      ${If} $R3 == " "
      ${OrIf} $R3 == "$\t"
        ${ExitDo}
      ${EndIf}
      IntOp $R1 $R1 + 1
    ${Loop}
  ${EndIf}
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
    ; The folder: everything that is left, a single absolute path without quotes.
    StrCpy $R6 $R0 3 $R1
    ${If} $R6 S== "/D="
      IntOp $R1 $R1 + 3
      StrCpy $Folder $R0 "" $R1
      StrCpy $FolderGiven 1
      Call CheckFolder
      ${ExitDo}
    ${EndIf}
    ; One word into $R4: quoted parts lose their quotes, blanks inside them stay.
    StrCpy $R4 ""
    StrCpy $R5 0 ; inside quotes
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
    StrCpy $R8 $R4 13
    ${If} $R4 S== "/S"
      StrCpy $Silent 1
    ${ElseIf} $R4 S== "/NCRC"
      ${Continue}
    ${ElseIf} $R7 == "/ISOLATION="
      ${If} $IsolationGiven == 1
        StrCpy $R9 "/ISOLATION= is given twice"
        ${ExitDo}
      ${EndIf}
      StrCpy $Isolation $R4 "" 11
      StrCpy $IsolationGiven 1
      Call CheckIsolation
      ${IfThen} $R9 != "" ${|} ${ExitDo} ${|}
    ${ElseIf} $R6 == "/ORIGINS="
    ${OrIf} $R8 == "/ORIGINSFILE="
      ${If} $OriginsGiven == 1
        StrCpy $R9 "a list of origins is given twice (/ORIGINS= or /ORIGINSFILE=)"
        ${ExitDo}
      ${EndIf}
      StrCpy $OriginsGiven 1
      ${If} $R8 == "/ORIGINSFILE="
        StrCpy $OriginsFile $R4 "" 13
        ${If} $OriginsFile == ""
          StrCpy $R9 "/ORIGINSFILE= names no file"
          ${ExitDo}
        ${EndIf}
        ${Continue}
      ${EndIf}
      StrCpy $Origins $R4 "" 9
      ; At least one entry: something other than blanks and separators before the end or a
      ; "#", which the plug-in reads as a comment to the end of the line (here, of the value).
      StrLen $R7 $Origins
      StrCpy $R8 0
      ${Do}
        StrCpy $R3 $Origins 1 $R8
        ${If} $R8 >= $R7
        ${OrIf} $R3 == "#"
          StrCpy $R9 "/ORIGINS= names no origin"
          ${ExitDo}
        ${EndIf}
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

; The folder of /D=: an absolute path (a drive's, C:\..., or a share's, \\server\...), given
; once. Windows paths hold no quotes and no "/": a second /D= would otherwise become part of the
; folder's name.
Function CheckFolder
  StrCpy $3 $Folder 1 1
  StrCpy $4 $Folder 1 2
  StrCpy $5 $Folder 2
  ${If} $3 == ":"
  ${AndIf} $4 == "\"
  ${OrIf} $5 == "\\"
    ; Absolute.
  ${Else}
    StrCpy $R9 "/D= needs an absolute folder (C:\...), not $\"$Folder$\""
    Return
  ${EndIf}
  StrLen $5 $Folder
  StrCpy $6 0
  ${DoWhile} $6 < $5
    StrCpy $3 $Folder 1 $6
    ${If} $3 == "/"
      StrCpy $R9 "the folder of /D= holds a $\"/$\" (a second /D=, or another option after it): /D= comes last, once"
      Return
    ${ElseIf} $3 == '"'
      StrCpy $R9 "the folder of /D= is given without quotes, even when it holds blanks"
      Return
    ${EndIf}
    IntOp $6 $6 + 1
  ${Loop}
FunctionEnd

; The words of /ISOLATION=, as the plug-in reads them: "always" and "timeout=N" (N from 1 to
; 3600), separated by blanks, commas or semicolons. The plug-in isolates every component for a
; setting it does not understand; here such a setting is refused, so that what is stored is
; what was meant. Nothing after /ISOLATION= removes the setting.
Function CheckIsolation
  StrLen $3 $Isolation
  StrCpy $4 0
  ${Do}
    ; Separators between words.
    ${Do}
      ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
      StrCpy $5 $Isolation 1 $4
      ${If} $5 != " "
      ${AndIf} $5 != "$\t"
      ${AndIf} $5 != ","
      ${AndIf} $5 != ";"
        ${ExitDo}
      ${EndIf}
      IntOp $4 $4 + 1
    ${Loop}
    ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
    ; One word into $6.
    StrCpy $6 ""
    ${Do}
      ${IfThen} $4 >= $3 ${|} ${ExitDo} ${|}
      StrCpy $5 $Isolation 1 $4
      ${If} $5 == " "
      ${OrIf} $5 == "$\t"
      ${OrIf} $5 == ","
      ${OrIf} $5 == ";"
        ${ExitDo}
      ${EndIf}
      StrCpy $6 "$6$5"
      IntOp $4 $4 + 1
    ${Loop}
    ${If} $6 S== "always"
      ${Continue}
    ${EndIf}
    StrCpy $7 $6 8
    ${If} $7 S== "timeout="
      ; One to four digits, from 1 to 3600: each character is looked at (NSIS's own number
      ; reading takes "12x" for 12 and "012" for an octal number).
      StrCpy $7 $6 "" 8
      StrLen $8 $7
      StrCpy $9 0 ; the value
      StrCpy $0 0 ; the digits read
      ${If} $8 <= 4
        ${DoWhile} $0 < $8
          StrCpy $5 $7 1 $0
          IntOp $1 $5 + 0
          ${IfThen} $1 S!= $5 ${|} ${ExitDo} ${|}
          IntOp $9 $9 * 10
          IntOp $9 $9 + $1
          IntOp $0 $0 + 1
        ${Loop}
      ${EndIf}
      ${If} $8 >= 1
      ${AndIf} $8 <= 4
      ${AndIf} $0 == $8
      ${AndIf} $9 >= 1
      ${AndIf} $9 <= 3600
        ${Continue}
      ${EndIf}
      StrCpy $R9 "/ISOLATION=: $\"$6$\" is no time limit (timeout=N, N from 1 to 3600 seconds)"
      ${ExitDo}
    ${EndIf}
    StrCpy $R9 "/ISOLATION=: $\"$6$\" is no word of the setting (always, timeout=N)"
    ${ExitDo}
  ${Loop}
FunctionEnd

; Reads the list file of /ORIGINSFILE= into $OriginsText, checked as the plug-in would read it:
; at most 1 MiB, UTF-8 text (with or without a byte-order mark, no zero byte), and at least one
; entry outside the comments. Anything else leaves $R9 with the reason.
Function ReadOriginsFile
  ClearErrors
  FileOpen $0 $OriginsFile r
  ${If} ${Errors}
    StrCpy $R9 "the list file $\"$OriginsFile$\" cannot be read"
    Return
  ${EndIf}
  FileSeek $0 0 END $1
  FileSeek $0 0 SET
  ${If} $1 > 1048576
    FileClose $0
    StrCpy $R9 "the list file $\"$OriginsFile$\" is larger than 1048576 bytes"
    Return
  ${EndIf}
  ${If} $1 == 0
    FileClose $0
    StrCpy $R9 "the list file $\"$OriginsFile$\" names no origin"
    Return
  ${EndIf}
  System::Alloc $1
  Pop $2
  System::Call 'kernel32::ReadFile(p r0, p r2, i r1, *i .r3, p 0) i .r4'
  FileClose $0
  ${If} $4 == 0
  ${OrIf} $3 != $1
    System::Free $2
    StrCpy $R9 "the list file $\"$OriginsFile$\" cannot be read whole"
    Return
  ${EndIf}
  ; UTF-8, strictly (MB_ERR_INVALID_CHARS): a file saved in another encoding is refused.
  System::Call 'kernel32::MultiByteToWideChar(i 65001, i 8, p r2, i r1, p 0, i 0) i .r5'
  ${If} $5 == 0
    System::Free $2
    StrCpy $R9 "the list file $\"$OriginsFile$\" is not UTF-8 text"
    Return
  ${EndIf}
  IntOp $6 $5 + 1
  IntOp $6 $6 * 2
  System::Alloc $6
  Pop $7
  System::Call 'kernel32::MultiByteToWideChar(i 65001, i 8, p r2, i r1, p r7, i r5) i .r8'
  System::Free $2
  System::Call 'kernel32::lstrlenW(p r7) i .r9'
  ${If} $9 != $5
    System::Free $7
    StrCpy $R9 "the list file $\"$OriginsFile$\" holds a zero byte, so it is no UTF-8 text"
    Return
  ${EndIf}
  StrCpy $OriginsMemory $7
  StrCpy $OriginsText $7
  StrCpy $OriginsBytes $6
  ; A byte-order mark before the text (as Windows editors save it) is none of the list.
  System::Call '*$7(&i2 .r3)'
  ${If} $3 == 65279
  ${OrIf} $3 == -257
    IntOp $OriginsText $7 + 2
    IntOp $OriginsBytes $6 - 2
  ${EndIf}
  ; The first entry: a character that is no blank, separator or byte-order mark, outside a
  ; comment ("#" where an entry would begin, to the end of its line).
  StrCpy $8 0 ; inside a comment
  StrCpy $9 0
  ${Do}
    ${If} $9 >= $5
      StrCpy $R9 "the list file $\"$OriginsFile$\" names no origin (to let every page in, install without a list)"
      ${ExitDo}
    ${EndIf}
    IntOp $2 $9 * 2
    IntOp $2 $7 + $2
    System::Call '*$2(&i2 .r3)'
    IntOp $9 $9 + 1
    ${If} $8 == 1
      ${IfThen} $3 == 10 ${|} StrCpy $8 0 ${|}
      ${Continue}
    ${EndIf}
    ${If} $3 == 35 ; #
      StrCpy $8 1
    ${ElseIf} $3 != 32 ; blank
    ${AndIf} $3 != 9   ; tab
    ${AndIf} $3 != 13
    ${AndIf} $3 != 10
    ${AndIf} $3 != 44  ; ,
    ${AndIf} $3 != 59  ; ;
    ${AndIf} $3 != 65279 ; byte-order mark
    ${AndIf} $3 != -257  ; the same, read as a signed number
      ${ExitDo}
    ${EndIf}
  ${Loop}
FunctionEnd

Function .onInit
  Call ReadCommandLine
  ; Whatever this reading takes for /S installs silently: NSIS's own look at the line misses
  ; "/S" in quotes or before a tab, and would open a window on an unattended deployment.
  ${If} $Silent == 1
    SetSilent silent
  ${EndIf}
  ${If} $R9 == ""
  ${AndIf} $OriginsFile != ""
    Call ReadOriginsFile
  ${EndIf}
  ${If} $R9 != ""
    ; Nothing is installed: neither an open plug-in nor one with a list cut short.
    IfSilent +2
      MessageBox MB_ICONSTOP|MB_OK "The setup program cannot take its command line: $R9."
    SetErrorLevel 2
    Quit
  ${EndIf}
  ${If} $FolderGiven == 1
    StrCpy $INSTDIR $Folder
  ${EndIf}
FunctionEnd

; The text of $0 as a JSON string's content: a Windows path holds no quote and no control
; character, so only its backslashes need escaping.
Function JsonEscapePath
  StrCpy $1 ""
  StrLen $2 $0
  StrCpy $3 0
  ${DoWhile} $3 < $2
    StrCpy $4 $0 1 $3
    ${If} $4 == "\"
      StrCpy $1 "$1\\"
    ${Else}
      StrCpy $1 "$1$4"
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  StrCpy $0 $1
FunctionEnd

; Writes the text $1 to the file $0 as UTF-8 (a folder's name may hold any character; the
; installer's own file writing would use the system's code page). Sets the error flag when the
; file cannot be written whole.
Function WriteUtf8File
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p 0, i 0, p 0, p 0) i .r2'
  ${If} $2 == 0
    SetErrors
    Return
  ${EndIf}
  System::Alloc $2
  Pop $3
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w r1, i -1, p r3, i r2, p 0, p 0) i .r4'
  IntOp $4 $4 - 1 ; without the closing zero
  ClearErrors
  FileOpen $5 $0 w
  ${If} ${Errors}
    System::Free $3
    SetErrors
    Return
  ${EndIf}
  System::Call 'kernel32::WriteFile(p r5, p r3, i r4, *i .r6, p 0) i .r7'
  FileClose $5
  System::Free $3
  ${If} $7 == 0
  ${OrIf} $6 != $4
    SetErrors
  ${EndIf}
FunctionEnd

; A host manifest in the installed folder: FILE its name, ALLOWED the member that names our
; extension as the browser names its caller; $8 holds the bridge's path, escaped.
!macro WriteBridgeManifest FILE ALLOWED
  StrCpy $0 "$INSTDIR\${FILE}"
  StrCpy $1 '{$\r$\n  "name": "${BRIDGE_NAME}",$\r$\n  "description": "Tolvex bridge host",$\r$\n  "path": "$8",$\r$\n  "type": "stdio",$\r$\n  ${ALLOWED}$\r$\n}$\r$\n'
  Call WriteUtf8File
!macroend

; Registers the host for one browser: the default value of its key for the host's name.
!macro RegisterBridge KEY MANIFEST
  WriteRegStr HKCU "${KEY}\${HOSTS_SUBKEY}\${BRIDGE_NAME}" "" "$INSTDIR\${MANIFEST}"
!macroend

; Takes one browser's registration away, and the keys above it the setup program made for it
; when nothing else is left in them (the browser's own are never empty).
!macro UnregisterBridge KEY
  DeleteRegKey HKCU "${KEY}\${HOSTS_SUBKEY}\${BRIDGE_NAME}"
  DeleteRegKey /ifempty HKCU "${KEY}\${HOSTS_SUBKEY}"
  DeleteRegKey /ifempty HKCU "${KEY}"
!macroend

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
  ; The settings first: a list that cannot be stored leaves no plug-in installed without it.
  ; Without /ORIGINS= or /ORIGINSFILE= a reinstall keeps the list it finds: an update never
  ; opens the plug-in.
  ClearErrors
  ${If} $OriginsFile != ""
    ; The text as read, however long (WriteRegStr stops at the installer's string limit).
    System::Call 'advapi32::RegSetKeyValueW(p 0x80000001, w "${PLUGIN_KEY}", w "AllowedOrigins", i 1, p $OriginsText, i $OriginsBytes) i .r0'
    System::Free $OriginsMemory
    ${IfThen} $0 != 0 ${|} SetErrors ${|}
  ${ElseIf} $OriginsGiven == 1
    WriteRegStr HKCU "${PLUGIN_KEY}" "AllowedOrigins" "$Origins"
  ${EndIf}
  ; /ISOLATION=always runs every component in a host process of its own; /ISOLATION= with
  ; nothing after it removes the setting; without /ISOLATION= a reinstall keeps it.
  ${If} $IsolationGiven == 1
    ${If} $Isolation == ""
      DeleteRegValue HKCU "${PLUGIN_KEY}" "Isolation"
    ${Else}
      WriteRegStr HKCU "${PLUGIN_KEY}" "Isolation" "$Isolation"
    ${EndIf}
  ${EndIf}
  ${If} ${Errors}
    DetailPrint "The list of origins or the isolation setting could not be stored."
    SetErrorLevel 2
    Quit
  ${EndIf}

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
!ifdef BRIDGE_EXE | BRIDGE64_EXE
  ; The bridge for current browsers: the program of the system's width where there is one.
!ifdef BRIDGE_EXE
  File "/oname=${BRIDGE_FILE}" "${BRIDGE_EXE}"
  StrCpy $8 "$INSTDIR\${BRIDGE_FILE}"
!endif
!ifdef BRIDGE64_EXE
  File "/oname=${BRIDGE64_FILE}" "${BRIDGE64_EXE}"
!ifdef BRIDGE_EXE
  ${If} ${RunningX64}
    StrCpy $8 "$INSTDIR\${BRIDGE64_FILE}"
  ${EndIf}
!else
  StrCpy $8 "$INSTDIR\${BRIDGE64_FILE}"
!endif
!endif
  StrCpy $0 $8
  Call JsonEscapePath
  StrCpy $8 $0
  ClearErrors
  !insertmacro WriteBridgeManifest "${BRIDGE_CHROMIUM_MANIFEST}" '"allowed_origins": ["${BRIDGE_CHROMIUM_CALLER}"]'
  !insertmacro WriteBridgeManifest "${BRIDGE_FIREFOX_MANIFEST}" '"allowed_extensions": ["${BRIDGE_FIREFOX_CALLER}"]'
  ${If} ${Errors}
    DetailPrint "The bridge's host manifests could not be written."
    SetErrorLevel 2
  ${EndIf}
  !insertmacro RegisterBridge "${CHROME_KEY}" "${BRIDGE_CHROMIUM_MANIFEST}"
  !insertmacro RegisterBridge "${EDGE_KEY}" "${BRIDGE_CHROMIUM_MANIFEST}"
  !insertmacro RegisterBridge "${FIREFOX_KEY}" "${BRIDGE_FIREFOX_MANIFEST}"
!endif
!ifdef EXTENSION_ZIP | EXTENSION_XPI
  SetOutPath "$INSTDIR\${EXTENSION_FOLDER}"
!ifdef EXTENSION_ZIP
  File "/oname=${EXTENSION_ZIP_FILE}" "${EXTENSION_ZIP}"
!endif
!ifdef EXTENSION_XPI
  File "/oname=${EXTENSION_XPI_FILE}" "${EXTENSION_XPI}"
!endif
  SetOutPath "$INSTDIR"
!endif
  WriteUninstaller "$INSTDIR\Uninstall.exe"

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
  Delete "$INSTDIR\${BRIDGE_FILE}"
  Delete "$INSTDIR\${BRIDGE64_FILE}"
  Delete "$INSTDIR\${BRIDGE_CHROMIUM_MANIFEST}"
  Delete "$INSTDIR\${BRIDGE_FIREFOX_MANIFEST}"
  Delete "$INSTDIR\${EXTENSION_FOLDER}\${EXTENSION_ZIP_FILE}"
  Delete "$INSTDIR\${EXTENSION_FOLDER}\${EXTENSION_XPI_FILE}"
  RMDir "$INSTDIR\${EXTENSION_FOLDER}"
  !insertmacro UnregisterBridge "${CHROME_KEY}"
  DeleteRegKey /ifempty HKCU "${CHROME_VENDOR_KEY}"
  !insertmacro UnregisterBridge "${EDGE_KEY}"
  !insertmacro UnregisterBridge "${FIREFOX_KEY}"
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
