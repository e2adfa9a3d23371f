; Finding the Microsoft Visual C++ runtime that ONNX Runtime's DLL needs (the installer cannot
; carry it). Needs LogicLib.nsh. CHECK_VC_RUNTIME sets $0 to 1 when it is there, else to 0, and
; uses $1 and $2.

; ONNX Runtime's DLL is built with Visual Studio 2022 17.10 or later; an older C++ runtime
; (msvcp140.dll before 14.40) lets it crash when it first locks a mutex.
!define VC_RUNTIME_MIN_MINOR 40

; Sets $0 to 1 when the registry records a Visual C++ 2015-2022 runtime for x64 of version
; 14.40 or later in the given registry view (the redistributable has used both over the years).
!macro READ_VC_RUNTIME_KEY VIEW
    ${If} $0 == 0
        SetRegView ${VIEW}
        ReadRegDWORD $1 HKLM "SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x64" "Installed"
        ReadRegDWORD $2 HKLM "SOFTWARE\Microsoft\VisualStudio\14.0\VC\Runtimes\x64" "Minor"
        ${If} $1 = 1
        ${AndIf} $2 >= ${VC_RUNTIME_MIN_MINOR}
            StrCpy $0 1
        ${EndIf}
    ${EndIf}
!macroend

; Sets $0 to 1 when the runtime ONNX Runtime needs is there, else 0: the redistributable's
; registry record, or else the system folder's own copy of the runtime of a recent enough version.
!macro CHECK_VC_RUNTIME
    StrCpy $0 0
    !insertmacro READ_VC_RUNTIME_KEY 64
    !insertmacro READ_VC_RUNTIME_KEY 32
    SetRegView 64
    ${If} $0 == 0
    ${AndIf} ${FileExists} "$SYSDIR\vcruntime140_1.dll"
    ${AndIf} ${FileExists} "$SYSDIR\msvcp140_atomic_wait.dll"
        ClearErrors
        GetDLLVersion "$SYSDIR\msvcp140.dll" $1 $2
        ${IfNot} ${Errors}
            IntOp $1 $1 & 0xFFFF
            ${If} $1 >= ${VC_RUNTIME_MIN_MINOR}
                StrCpy $0 1
            ${EndIf}
        ${EndIf}
    ${EndIf}
!macroend
