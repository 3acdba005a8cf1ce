@echo off
rem Builds the libraries that Qt does not bring, at fixed versions, into build-deps\install:
rem GoogleTest (static, on the shared C runtime like the project) and QCoro for Qt 6 (a DLL).
rem Run from an "x64 Native Tools Command Prompt for VS 2022" with QT_ROOT_DIR set.
setlocal
set "GTEST_VERSION=1.15.2"
set "QCORO_VERSION=0.10.0"
cd /d "%~dp0..\.."
if not defined QT_ROOT_DIR (
  echo Set QT_ROOT_DIR to the Qt folder first, for example: set QT_ROOT_DIR=C:\Qt\6.8.3\msvc2022_64
  exit /b 1
)
set "DEPS=%CD%\build-deps\install"
if exist build-deps\src rmdir /s /q build-deps\src

git clone --quiet --depth 1 --branch v%GTEST_VERSION% https://github.com/google/googletest.git build-deps\src\googletest
if errorlevel 1 exit /b 1
cmake -S build-deps\src\googletest -B build-deps\googletest -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=cl -DCMAKE_CXX_COMPILER=cl ^
  "-DCMAKE_INSTALL_PREFIX=%DEPS%" -Dgtest_force_shared_crt=ON -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
if errorlevel 1 exit /b 1
cmake --build build-deps\googletest
if errorlevel 1 exit /b 1
cmake --install build-deps\googletest
if errorlevel 1 exit /b 1

git clone --quiet --depth 1 --branch v%QCORO_VERSION% https://github.com/qcoro/qcoro.git build-deps\src\qcoro
if errorlevel 1 exit /b 1
cmake -S build-deps\src\qcoro -B build-deps\qcoro -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=cl -DCMAKE_CXX_COMPILER=cl ^
  "-DCMAKE_INSTALL_PREFIX=%DEPS%" "-DCMAKE_PREFIX_PATH=%QT_ROOT_DIR%" -DUSE_QT_VERSION=6 -DBUILD_SHARED_LIBS=ON ^
  -DBUILD_TESTING=OFF -DQCORO_BUILD_EXAMPLES=OFF -DQCORO_WITH_QTDBUS=OFF -DQCORO_WITH_QTNETWORK=OFF ^
  -DQCORO_WITH_QTWEBSOCKETS=OFF -DQCORO_WITH_QTQUICK=OFF -DQCORO_WITH_QML=OFF -DQCORO_WITH_QTTEST=OFF
if errorlevel 1 exit /b 1
cmake --build build-deps\qcoro
if errorlevel 1 exit /b 1
cmake --install build-deps\qcoro
if errorlevel 1 exit /b 1
rem QCoro ships inside the zip, so its licence does too.
if not exist "%DEPS%\licenses" mkdir "%DEPS%\licenses"
copy /y build-deps\src\qcoro\LICENSE "%DEPS%\licenses\QCoro-LICENSE.txt" >nul
if errorlevel 1 exit /b 1
echo GoogleTest %GTEST_VERSION% and QCoro %QCORO_VERSION% are in %DEPS%
