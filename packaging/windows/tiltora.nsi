; The Tiltora installer for 64-bit Windows: a per-user installation that needs no administrator
; rights. scripts/build-windows.sh stages the program folder and runs
;
;   makensis -DVERSION=0.1.0 -DSTAGE_DIR=<program folder> -DFILES_DIR=<folder of the file lists>
;            -DOUT_FILE=<installer.exe> -DICON_FILE=<icon.ico> packaging/windows/tiltora.nsi
;
; FILES_DIR holds install-files.nsh and uninstall-files.nsh, made from the staged folder, so the
; uninstaller removes exactly what was installed and nothing the user put beside it. The user's
; data folder (%LOCALAPPDATA%\Brennick\Tiltora, with the downloaded model) is left alone. The
; installer adds "Turn Photos Upright with Tiltora" to Explorer's folder menu (HKCU, no
; administrator rights needed); the uninstaller removes it.
; Silent use: Tiltora-Setup-VERSION.exe /S [/D=FOLDER], Uninstall.exe /S.
;
; While Tiltora.exe or tiltora-cli.exe runs (it holds the mutex RUNNING_MUTEX, the name in
; engine/platform.h), neither the installer nor the uninstaller changes anything: interactively
; they ask the user to close the program (Retry / Cancel); silently they exit with status 2.

!ifndef VERSION | STAGE_DIR | FILES_DIR | OUT_FILE | ICON_FILE
    !error "Give VERSION, STAGE_DIR, FILES_DIR, OUT_FILE and ICON_FILE with -D"
!endif

Unicode true
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma

!define APP_NAME "Tiltora"
!define PUBLISHER "Brennick"
!define APP_EXE "Tiltora.exe"
!define UNINSTALL_EXE "Uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_NAME}"
; Explorer's menu of every folder, for this user only: the program opens with that folder filled in.
!define FOLDER_MENU_KEY "Software\Classes\Directory\shell\${APP_NAME}"
!define FOLDER_MENU_TEXT "Turn Photos Upright with ${APP_NAME}"
; SHChangeNotify's SHCNE_ASSOCCHANGED: Explorer reads the menus again.
!define SHCNE_ASSOCCHANGED 0x08000000
!define RUNNING_MUTEX "Local\Brennick.Tiltora.Running"
!define RUNNING_MESSAGE "${APP_NAME} is running. Close every ${APP_NAME} window (and any tiltora-cli in a terminal), then choose Retry."
!define VC_RUNTIME_URL "https://aka.ms/vs/17/release/vc_redist.x64.exe"
!define VC_RUNTIME_MESSAGE "${APP_NAME} needs the Microsoft Visual C++ Redistributable for Visual Studio 2015-2022 (x64), version 14.40 or later, which is not installed on this computer.$\r$\n$\r$\nGet it from Microsoft's download page:$\r$\n${VC_RUNTIME_URL}$\r$\nand run it: ${APP_NAME} starts once it is installed.$\r$\n$\r$\nOpen the download page now?"

Name "${APP_NAME}"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${APP_NAME}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PUBLISHER} ${APP_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${APP_NAME}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${APP_NAME} installer"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "x64.nsh"

!define MUI_ICON "${ICON_FILE}"
!define MUI_UNICON "${ICON_FILE}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${APP_EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${APP_NAME}"

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

!include "${__FILEDIR__}\vc_runtime.nsh"

; Stops the installer or uninstaller, before it changes anything, while the program runs: the
; user is asked to close it and may try again; a silent run ends with exit status 2. Uses $0.
!macro REFUSE_WHILE_RUNNING
    ${Do}
        ; SYNCHRONIZE: opening the mutex only tells that it exists, it takes nothing.
        System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
        ${If} $0 P= 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        ${If} ${Cmd} `MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${RUNNING_MESSAGE}" /SD IDCANCEL IDRETRY`
            ${Continue}
        ${EndIf}
        SetErrorLevel 2
        Quit
    ${Loop}
!macroend

Function .onInit
    ${IfNot} ${RunningX64}
        MessageBox MB_OK|MB_ICONSTOP "${APP_NAME} needs 64-bit Windows." /SD IDOK
        Abort
    ${EndIf}
    SetRegView 64
    !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Section "${APP_NAME}" SecProgram
    SectionIn RO
    SetShellVarContext current
    ; Again just before the files: the program may have been started since the first page.
    !insertmacro REFUSE_WHILE_RUNNING
    !include "${FILES_DIR}\install-files.nsh"
    WriteUninstaller "$INSTDIR\${UNINSTALL_EXE}"

    CreateShortCut "$SMPROGRAMS\${APP_NAME}.lnk" "$INSTDIR\${APP_EXE}" "" "$INSTDIR\${APP_EXE}" 0

    WriteRegStr HKCU "${FOLDER_MENU_KEY}" "" "${FOLDER_MENU_TEXT}"
    WriteRegStr HKCU "${FOLDER_MENU_KEY}" "Icon" "$INSTDIR\${APP_EXE},0"
    WriteRegStr HKCU "${FOLDER_MENU_KEY}\command" "" '"$INSTDIR\${APP_EXE}" "%1"'
    System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${APP_EXE},0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALL_EXE}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALL_EXE}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    SectionGetSize ${SecProgram} $0
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    ; It cannot come with the installer: the user gets it from Microsoft. Installing goes on, so
    ; the program is ready as soon as the runtime is there.
    !insertmacro CHECK_VC_RUNTIME
    ${If} $0 == 0
        DetailPrint "The Microsoft Visual C++ Redistributable (x64) is missing: ${VC_RUNTIME_URL}"
        MessageBox MB_YESNO|MB_ICONEXCLAMATION "${VC_RUNTIME_MESSAGE}" /SD IDNO IDNO vc_done
        ExecShell "open" "${VC_RUNTIME_URL}"
        vc_done:
    ${EndIf}
SectionEnd

Function un.onInit
    SetRegView 64
    !insertmacro REFUSE_WHILE_RUNNING
FunctionEnd

Section "Uninstall"
    SetShellVarContext current
    !insertmacro REFUSE_WHILE_RUNNING
    Delete "$SMPROGRAMS\${APP_NAME}.lnk"
    !include "${FILES_DIR}\uninstall-files.nsh"
    Delete "$INSTDIR\${UNINSTALL_EXE}"
    ; Only when empty: whatever the user put into the folder stays.
    RMDir "$INSTDIR"
    DeleteRegKey HKCU "${FOLDER_MENU_KEY}"
    System::Call 'shell32::SHChangeNotify(i ${SHCNE_ASSOCCHANGED}, i 0, p 0, p 0)'
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
