# Starts the unzipped package the way a player would, with nothing from the Qt or build
# folders on PATH, and passes once its main window, titled "Kestrane", is up. It fails when
# the program ends first or shows its start-up error box instead (a missing DLL, plugin or
# QML module), saying what it wrote, or when no window comes within 60 seconds. Qt Quick
# draws in software here: a build machine may have no Direct3D device, and what is checked
# is that the package is complete.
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
$failure = $null
$deadline = (Get-Date).AddSeconds(60)
while ($true) {
    if ($process.WaitForExit(500)) {
        $failure = "stopped before its window showed (exit code $($process.ExitCode))"
        break
    }
    $process.Refresh()
    $title = $process.MainWindowTitle
    if ($title -eq 'Kestrane') { break }
    if ($title -like '*could not start*') {
        $failure = "could not start (its error box: ""$title"")"
        break
    }
    if ((Get-Date) -gt $deadline) {
        $failure = 'showed no window within 60 seconds'
        break
    }
}
try { $process.Kill() } catch [System.InvalidOperationException] { } # it ended just now
$process.WaitForExit()
$said = $errors.Result
# Qt's warnings about missing modules and plugins, and the program's own start-up error.
$startUpErrors = $said -split "`r?`n" | Where-Object {
    $_ -match 'could not start|is not installed|Cannot load library|Could not load|Could not find the Qt platform plugin|failed to load component'
}
Remove-Item -Recurse -Force $unpacked
if ($failure -or $startUpErrors) {
    Write-Host $said
    if (-not $failure) { $failure = 'reported start-up errors' }
    throw "kestrane.exe from $($zip.Name) $failure"
}
Write-Host "kestrane.exe from $($zip.Name) showed its window ""Kestrane"""
