# Starts the unzipped package the way a player would, with nothing from the Qt or build
# folders on PATH, and fails if it stops within 15 seconds (a missing DLL, plugin or QML
# module ends it at once with a message). Qt Quick draws in software here: a build machine
# may have no Direct3D device, and what is checked is that the package is complete.
$ErrorActionPreference = 'Stop'
Set-Location (Join-Path $PSScriptRoot '..\..')
$zip = Get-ChildItem dist\kestrane-*-windows-x64.zip | Select-Object -First 1
if (-not $zip) { throw 'No package in dist\: run scripts\windows\package.cmd first' }
$unpacked = Join-Path $env:TEMP ('kestrane-smoke-' + [guid]::NewGuid())
New-Item -ItemType Directory $unpacked | Out-Null
& "$env:SystemRoot\System32\tar.exe" -x -f $zip.FullName -C $unpacked
if ($LASTEXITCODE -ne 0) { throw "Could not unpack $($zip.Name)" }
$exe = Get-ChildItem $unpacked -Recurse -Filter kestrane.exe | Select-Object -First 1
if (-not $exe) { throw "kestrane.exe is not in $($zip.Name)" }

$start = New-Object System.Diagnostics.ProcessStartInfo $exe.FullName
$start.WorkingDirectory = $exe.DirectoryName
$start.UseShellExecute = $false
$start.RedirectStandardError = $true
$start.EnvironmentVariables['PATH'] = "$env:SystemRoot\System32;$env:SystemRoot"
foreach ($name in 'QT_PLUGIN_PATH', 'QML_IMPORT_PATH', 'QML2_IMPORT_PATH', 'QT_QPA_PLATFORM_PLUGIN_PATH', 'QT_QPA_PLATFORM') {
    $start.EnvironmentVariables.Remove($name)
}
$start.EnvironmentVariables['QT_QUICK_BACKEND'] = 'software'
$start.EnvironmentVariables['QT_FORCE_STDERR_LOGGING'] = '1'
$process = [System.Diagnostics.Process]::Start($start)
$errors = $process.StandardError.ReadToEndAsync()
if ($process.WaitForExit(15000)) {
    Write-Host $errors.Result
    throw "kestrane.exe from $($zip.Name) stopped at once (exit code $($process.ExitCode))"
}
try { $process.Kill() } catch [System.InvalidOperationException] { } # it ended just now
$process.WaitForExit()
Remove-Item -Recurse -Force $unpacked
Write-Host "kestrane.exe from $($zip.Name) starts and keeps running"
