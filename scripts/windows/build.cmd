@echo off
rem Release build of Kestrane in build\ with MSVC and Ninja, then every test.
rem Run from an "x64 Native Tools Command Prompt for VS 2022" with QT_ROOT_DIR set, after deps.cmd.
setlocal
cd /d "%~dp0..\.."
if not defined QT_ROOT_DIR (
  echo Set QT_ROOT_DIR to the Qt folder first, for example: set QT_ROOT_DIR=C:\Qt\6.8.3\msvc2022_64
  exit /b 1
)
set "DEPS=%CD%\build-deps\install"
if not exist "%DEPS%\bin\QCoro6Core.dll" (
  echo QCoro is missing: run scripts\windows\deps.cmd first
  exit /b 1
)
rem Warnings fail this build (/WX), as in every test build; a plain CMake build keeps them as warnings.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=cl -DCMAKE_CXX_COMPILER=cl -DKESTRANE_WERROR=ON "-DCMAKE_PREFIX_PATH=%QT_ROOT_DIR%;%DEPS%"
if errorlevel 1 exit /b 1
cmake --build build
if errorlevel 1 exit /b 1
rem The tests find Qt's and QCoro's DLLs on PATH; the GUI tests draw offscreen.
set "PATH=%QT_ROOT_DIR%\bin;%DEPS%\bin;%PATH%"
set "QT_QPA_PLATFORM=offscreen"
ctest --test-dir build --output-on-failure --timeout 300
if errorlevel 1 exit /b 1
