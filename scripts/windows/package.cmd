@echo off
rem Makes the portable zip dist\kestrane-<version>-windows-x64.zip from the Release build in build\:
rem kestrane.exe with Qt's DLLs, plugins and QML modules, QCoro, the Visual C++ runtime,
rem assets\, the licences and README.txt. Run after build.cmd, from the same kind of prompt.
setlocal
cd /d "%~dp0..\.."
if not defined QT_ROOT_DIR (
  echo Set QT_ROOT_DIR to the Qt folder first, for example: set QT_ROOT_DIR=C:\Qt\6.8.3\msvc2022_64
  exit /b 1
)
if not defined VCToolsRedistDir (
  echo Run this from an "x64 Native Tools Command Prompt for VS 2022"
  exit /b 1
)
set "DEPS=%CD%\build-deps\install"
set "VERSION="
if exist build\version.txt set /p VERSION=<build\version.txt
if not defined VERSION (
  echo build\version.txt is missing: run scripts\windows\build.cmd first
  exit /b 1
)
set "NAME=kestrane-%VERSION%-windows-x64"
set "STAGE=%CD%\dist\%NAME%"
if exist dist rmdir /s /q dist
mkdir "%STAGE%\licenses"
if errorlevel 1 exit /b 1

copy /y build\kestrane.exe "%STAGE%\" >nul
if errorlevel 1 exit /b 1
rem QCoro first, so that windeployqt finds every DLL the exe loads beside it.
copy /y "%DEPS%\bin\QCoro6Core.dll" "%STAGE%\" >nul
if errorlevel 1 exit /b 1
"%QT_ROOT_DIR%\bin\windeployqt.exe" --release --qmldir src\screens --no-translations --no-compiler-runtime "%STAGE%\kestrane.exe"
if errorlevel 1 exit /b 1
rem The C++ runtime travels beside the exe, so a PC without the redistributable still starts it.
copy /y "%VCToolsRedistDir%x64\Microsoft.VC143.CRT\*.dll" "%STAGE%\" >nul
if errorlevel 1 exit /b 1
xcopy assets "%STAGE%\assets" /e /i /q /y >nul
if errorlevel 1 exit /b 1

copy /y LICENSE "%STAGE%\licenses\Kestrane-LICENSE.txt" >nul
if errorlevel 1 exit /b 1
copy /y packaging\windows\licenses\*.txt "%STAGE%\licenses\" >nul
if errorlevel 1 exit /b 1
copy /y "%DEPS%\licenses\QCoro-LICENSE.txt" "%STAGE%\licenses\" >nul
if errorlevel 1 exit /b 1
copy /y assets\fonts\*.txt "%STAGE%\licenses\" >nul
if errorlevel 1 exit /b 1
copy /y packaging\windows\README.txt "%STAGE%\README.txt" >nul
if errorlevel 1 exit /b 1

rem Windows' own tar writes a standard zip (-a picks the format from the name).
pushd dist
"%SystemRoot%\System32\tar.exe" -a -c -f "%NAME%.zip" "%NAME%"
if errorlevel 1 (
  popd
  exit /b 1
)
popd
echo Packaged dist\%NAME%.zip
